/*
 * The scan source: one scan per frame into data, live from the sensor or from
 * a recording, and the reading of a recording's header. A recording is text
 * size lines and raw little-endian blocks; src/recording writes them.
 */
#include "Vardello.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

/* The connection record image exactly as a recording held it, so that a
 * replay recorded again carries it byte for byte. */
unsigned char loadedimage[URG_T_IMAGE_SIZE];
bool imageloaded = false;

/* One frame's raw block, kept between frames so that a short or damaged
 * block never reaches data. */
unsigned char *framebuffer = nullptr;

enum { NUMBER_NONE = 0, NUMBER_READ = 1, NUMBER_END = EOF };

bool iswhite(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Reads a decimal integer after any white space. With endsline, the newline
 * right after it is consumed too, and nothing more, since a raw block may
 * start with a white-space byte. A number that does not fit counts as none. */
int readnumber(FILE *f, int *value, bool endsline)
{
    int c;
    do
        c = getc_unlocked(f);
    while (iswhite(c));
    if (c == EOF)
        return NUMBER_END;
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = getc_unlocked(f);
    }
    long long v = 0;
    int digits = 0;
    bool toolarge = false;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        if (v > 2147483648LL) {
            toolarge = true;
            v = 2147483648LL;
        }
        ++digits;
        c = getc_unlocked(f);
    }
    if (digits == 0) {
        if (c == EOF)
            return NUMBER_END;
        ungetc(c, f);
        return NUMBER_NONE;
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL || v < -2147483648LL)
        toolarge = true;
    /* A number that runs into the end of the file is still a number; the end
     * is met by the next read. */
    if (c != EOF && !(endsline && c == '\n'))
        ungetc(c, f);
    if (toolarge)
        return NUMBER_NONE;
    *value = (int)v;
    return NUMBER_READ;
}

/* Whether every frame can be processed over area_min_..area_max_ as indices
 * into arrays of data_max entries, with a bounded field-of-view drawing. */
bool usablesource(void)
{
    if (data_max <= params.area_max_ || params.area_min_ < 0 || params.area_min_ > params.area_max_)
        return false;
    if (params.area_max_ - params.area_min_ >= STEP_LIMIT || urg.parameters_.area_total_ <= 0)
        return false;
    if (params.distance_max_ > DISTANCE_MAX_LIMIT)
        return false;
    int first = urg_index2deg(&urg, params.area_min_);
    int last = urg_index2deg(&urg, params.area_max_);
    return first >= -ANGLE_LIMIT && first <= ANGLE_LIMIT && last >= -ANGLE_LIMIT && last <= ANGLE_LIMIT;
}

int32_t get32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

/* What every connection does once the line is open. */
int takeparameters(void)
{
    if (urg_parameters(&urg, &params) < 0) {
        urg_disconnect(&urg);
        return URG_FAILED;
    }
    data_max = urg_dataMax(&urg);
    if (!usablesource()) {
        snprintf(urg.serial_.error_string_, sizeof urg.serial_.error_string_, "unusable parameters");
        urg_disconnect(&urg);
        return URG_FAILED;
    }
    return URG_CONNECTED;
}

} // namespace

int initURG(const char *port)
{
    if (urg_connect(&urg, port, SENSOR_BAUD) < 0)
        return URG_FAILED;
    return takeparameters();
}

int initURGtcp(const char *host, int port)
{
    if (urg_connectTcp(&urg, host, port) < 0)
        return URG_FAILED;
    return takeparameters();
}

int readheader(FILE *infile)
{
    int urgsize = 0, paramssize = 0;
    if (readnumber(infile, &urgsize, true) != NUMBER_READ || urgsize != URG_T_IMAGE_SIZE)
        return FORMAT_START;
    if (fread(loadedimage, 1, URG_T_IMAGE_SIZE, infile) != URG_T_IMAGE_SIZE)
        return FORMAT_PARAMETERS; /* the size line that should follow is missing */
    if (readnumber(infile, &paramssize, true) != NUMBER_READ || paramssize != URG_PARAMETER_IMAGE_SIZE)
        return FORMAT_PARAMETERS;
    unsigned char paramsimage[URG_PARAMETER_IMAGE_SIZE];
    if (fread(paramsimage, 1, URG_PARAMETER_IMAGE_SIZE, infile) != URG_PARAMETER_IMAGE_SIZE)
        return FORMAT_UNUSABLE;
    urg_unpackConnection(&urg, loadedimage);
    urg_unpackParameters(&params, paramsimage);
    imageloaded = true;
    int count = 0;
    if (readnumber(infile, &count, true) != NUMBER_READ)
        count = 0;
    data_max = count;
    return usablesource() ? HEADER_ACCEPTED : FORMAT_UNUSABLE;
}

void urgimage(unsigned char image[URG_T_IMAGE_SIZE])
{
    if (imageloaded)
        std::memcpy(image, loadedimage, URG_T_IMAGE_SIZE);
    else
        urg_packConnection(&urg, image);
}

int getscan(FILE *infile)
{
    if (!infile) {
        if (urg_requestData(&urg, URG_GD, URG_FIRST, URG_LAST) < 0)
            return SCAN_NONE;
        if (urg_receiveData(&urg, data, data_max) < 0)
            return SCAN_NONE;
        return SCAN_READY;
    }

    usleep(REPLAY_PAUSE_US);
    return readframe(infile);
}

void widenranges(const unsigned char *bytes, long *ranges, int n)
{
    /* Apart from each other, so that the widening runs several ranges at a time. */
    const unsigned char *__restrict in = bytes;
    long *__restrict out = ranges;
    for (int k = 0; k < n; ++k)
        out[k] = get32(in + 4 * (size_t)k);
}

int readframe(FILE *infile)
{
    if (feof(infile))
        return SCAN_ENDED;
    int pose[3];
    for (int k = 0; k < 3; ++k) {
        int r = readnumber(infile, &pose[k], k == 2);
        if (r == NUMBER_END)
            return SCAN_ENDED;
        if (r == NUMBER_NONE) {
            fprintf(stderr, "Input file has an incorrect format (3)\n");
            return SCAN_NONE;
        }
    }
    int count = 0;
    int r = readnumber(infile, &count, true);
    /* A count that runs into the end of the file may be a longer one cut
     * short: a cut tail like any other, not a wrong count. */
    if (r == NUMBER_END || (r == NUMBER_READ && feof(infile)))
        return SCAN_ENDED;
    if (r == NUMBER_NONE || count != data_max) {
        fprintf(stderr, "Input file has an incorrect format (3)\n");
        return SCAN_NONE;
    }
    size_t bytes = (size_t)data_max * 4;
    if (!framebuffer) {
        framebuffer = (unsigned char *)malloc(bytes ? bytes : 1);
        if (!framebuffer) {
            perror("malloc (frame)");
            return SCAN_NONE;
        }
    }
    if (fread(framebuffer, 1, bytes, infile) != bytes)
        return SCAN_ENDED;
    widenranges(framebuffer, data, data_max);
    currentx = pose[0];
    currenty = pose[1];
    currentphi = pose[2];
    return SCAN_READY;
}

void closescan(void)
{
    free(framebuffer);
    framebuffer = nullptr;
    imageloaded = false;
}
