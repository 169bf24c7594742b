/*
 * The sensor library layer: serial port handling, step angles, and the
 * record images. The images are written and read field by field so that
 * neither the host's struct layout nor the width of long leaks into a file.
 */
#include "urg_sensor.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Stores the low 32 bits of value, least significant byte first, so 1512 (0x5E8) becomes E8 05 00
// 00. Bits above 31 of a 64-bit long are dropped.
void put32(unsigned char *image, int offset, long value)
{
    // Unsigned, so that a negative value shifts as its two's complement pattern: -1 is stored as
    // four FF bytes.
    unsigned long v = (unsigned long)value;
    for (int k = 0; k < 4; ++k)
        image[offset + k] = (unsigned char)(v >> (8 * k));
}

int get32(const unsigned char *image, int offset)
{
    unsigned long v = 0;
    for (int k = 0; k < 4; ++k)
        v |= (unsigned long)image[offset + k] << (8 * k);
    // Narrowing to 32 bits before the signed conversion brings the sign back: four FF bytes give
    // -1, not 4294967295 where long has 64 bits.
    return (int)(unsigned int)v;
}

/* termios as the 60-byte Linux image: four flag words, line, 32 control
 * characters, 3 bytes padding, input and output speed. */
void pack_termios(const struct termios *t, unsigned char *image)
{
    put32(image, 0, (long)t->c_iflag);
    put32(image, 4, (long)t->c_oflag);
    put32(image, 8, (long)t->c_cflag);
    put32(image, 12, (long)t->c_lflag);
    image[16] = (unsigned char)t->c_line;
    // Always fills bytes 17 to 48, whatever NCCS is on the host. The padding at 49 to 51 is not
    // written here; the caller must have zeroed it.
    for (int k = 0; k < 32; ++k)
        image[17 + k] = k < NCCS ? (unsigned char)t->c_cc[k] : 0;
    put32(image, 52, (long)cfgetispeed(t));
    put32(image, 56, (long)cfgetospeed(t));
}

void unpack_termios(struct termios *t, const unsigned char *image)
{
    std::memset(t, 0, sizeof *t);
    t->c_iflag = (tcflag_t)get32(image, 0);
    t->c_oflag = (tcflag_t)get32(image, 4);
    t->c_cflag = (tcflag_t)get32(image, 8);
    t->c_lflag = (tcflag_t)get32(image, 12);
    t->c_line = (cc_t)image[16];
    for (int k = 0; k < 32 && k < NCCS; ++k)
        t->c_cc[k] = (cc_t)image[17 + k];
    // The speeds go in after the flags, because on Linux they also occupy bits of c_cflag, which a
    // later assignment would overwrite.
    cfsetispeed(t, (speed_t)get32(image, 52));
    cfsetospeed(t, (speed_t)get32(image, 56));
}

// Fills all 108 bytes: 80 of text, then seven 32-bit slots. The offsets must stay in step with
// unpack_parameters_at, and a change would make existing recordings unreadable.
void pack_parameters_at(const urg_parameter_t *p, unsigned char *image)
{
    std::memcpy(image, p->sensor_type, 80);
    put32(image, 80, p->distance_min_);
    put32(image, 84, p->distance_max_);
    put32(image, 88, p->area_total_);
    put32(image, 92, p->area_min_);
    put32(image, 96, p->area_max_);
    put32(image, 100, p->area_front_);
    put32(image, 104, p->scan_rpm_);
}

void unpack_parameters_at(urg_parameter_t *p, const unsigned char *image)
{
    std::memcpy(p->sensor_type, image, 80);
    p->distance_min_ = get32(image, 80);
    p->distance_max_ = get32(image, 84);
    p->area_total_ = get32(image, 88);
    p->area_min_ = get32(image, 92);
    p->area_max_ = get32(image, 96);
    p->area_front_ = get32(image, 100);
    p->scan_rpm_ = get32(image, 104);
}

} // namespace

// The array bound is not enforced, since the parameter is really a pointer: the caller must
// provide the full 108 bytes.
void urg_packParameters(const urg_parameter_t *p, unsigned char image[URG_PARAMETER_IMAGE_SIZE])
{
    pack_parameters_at(p, image);
}

void urg_unpackParameters(urg_parameter_t *p, const unsigned char image[URG_PARAMETER_IMAGE_SIZE])
{
    unpack_parameters_at(p, image);
}

void urg_packConnection(const urg_t *urg, unsigned char image[URG_T_IMAGE_SIZE])
{
    // Zeroes the bytes no field covers, such as the termios padding and the gaps at 1366 and 1507,
    // so equal records give equal images.
    std::memset(image, 0, URG_T_IMAGE_SIZE);
    const urg_serial_t *s = &urg->serial_;
    put32(image, 0, s->errno_);
    std::memcpy(image + 4, s->error_string_, 256);
    put32(image, 260, s->fd_);
    pack_termios(&s->sio_, image + 264);
    /* A pointer means nothing in a file: its 32-bit slot stays 0. */
    put32(image, 328, s->ring_.buffer_size);
    put32(image, 332, s->ring_.first);
    put32(image, 336, s->ring_.last);
    std::memcpy(image + 340, s->buffer_, 1024);
    image[1364] = (unsigned char)s->has_last_ch_;
    image[1365] = (unsigned char)s->last_ch_;
    put32(image, 1368, urg->errno_);
    pack_parameters_at(&urg->parameters_, image + URG_T_PARAMETERS_OFFSET);
    put32(image, 1480, urg->skip_lines_);
    put32(image, 1484, urg->skip_frames_);
    put32(image, 1488, urg->capture_times_);
    put32(image, 1492, urg->is_laser_on_);
    // Fits its slot: read_scan builds the stamp from four 6-bit characters, 24 bits in all.
    put32(image, 1496, urg->last_timestamp_);
    put32(image, 1500, urg->remain_times_);
    std::memcpy(image + 1504, urg->remain_data_, 3);
    put32(image, 1508, urg->remain_byte_);
}

// Overwrites the whole record, descriptor included, without closing anything, so a connected
// record must go through urg_disconnect first. Afterwards the operations that need a port fail
// with "not connected".
void urg_unpackConnection(urg_t *urg, const unsigned char image[URG_T_IMAGE_SIZE])
{
    std::memset(urg, 0, sizeof *urg);
    urg_serial_t *s = &urg->serial_;
    s->errno_ = get32(image, 0);
    std::memcpy(s->error_string_, image + 4, 256);
    /* A loaded record has no device behind it, whatever the image says. */
    s->fd_ = -1;
    unpack_termios(&s->sio_, image + 264);
    // The size and positions below are restored as plain numbers only; with no buffer behind them
    // they must not be used for access.
    s->ring_.buffer = nullptr;
    s->ring_.buffer_size = get32(image, 328);
    s->ring_.first = get32(image, 332);
    s->ring_.last = get32(image, 336);
    std::memcpy(s->buffer_, image + 340, 1024);
    s->has_last_ch_ = (char)image[1364];
    s->last_ch_ = (char)image[1365];
    urg->errno_ = get32(image, 1368);
    unpack_parameters_at(&urg->parameters_, image + URG_T_PARAMETERS_OFFSET);
    urg->skip_lines_ = get32(image, 1480);
    urg->skip_frames_ = get32(image, 1484);
    urg->capture_times_ = get32(image, 1488);
    int laser = get32(image, 1492);
    // Any number other than 0 or 1, say 7, becomes UrgLaserUnknown, so the enum never holds a
    // value outside its list.
    urg->is_laser_on_ = (laser == UrgLaserOff || laser == UrgLaserOn) ? (urg_laser_state_t)laser
                                                                        : UrgLaserUnknown;
    urg->last_timestamp_ = get32(image, 1496);
    urg->remain_times_ = get32(image, 1500);
    std::memcpy(urg->remain_data_, image + 1504, 3);
    urg->remain_byte_ = get32(image, 1508);
}

// Whole degrees from straight ahead, negative for steps below area_front_. With 1024 steps a turn
// and front step 384, step 0 gives -384 * 360 / 1024 = -135. A record without a positive step
// count gives 0, which also avoids dividing by zero.
int urg_index2deg(const urg_t *urg, int index)
{
    const urg_parameter_t *p = &urg->parameters_;
    if (p->area_total_ <= 0)
        return 0;
    // Working in double keeps the subtraction and the product from overflowing int. floor(x + 0.5)
    // rounds the same way on both sides of zero, where a plain cast would pull negative angles
    // towards it.
    double deg = std::floor(((double)index - p->area_front_) * 360.0 / p->area_total_ + 0.5);
    /* A damaged record must not turn into an out-of-range conversion. */
    if (deg > INT_MAX)
        return INT_MAX;
    if (deg < INT_MIN)
        return INT_MIN;
    return (int)deg;
}

// The length a data array needs for a scan up to area_max_, not the number of measured steps:
// read_scan stores each value at its absolute step, so a last step of 725 needs 726 elements, and
// those below the first step stay untouched.
int urg_dataMax(const urg_t *urg)
{
    return urg->parameters_.area_max_ + 1;
}
