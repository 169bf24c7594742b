/*
 * The simulated scanner's replies in the 2.0 command set: lines with their
 * sum characters, the parameter and version lines, scans cut into data lines
 * of 64 characters, and the reading of scan commands with their error codes.
 */
#include "simscanner.h"

#include <cstring>

namespace {

// Counted without the sum character. 64 is no multiple of 3, so a three-character value may start
// on one line and end on the next: the 22nd value has one character on the first line.
const int DATA_LINE_CHARS = 64;
const int STEP_DIGITS = 4;

/* Characters a parameter value may carry: a line end would break the reply. */
std::string printable(const char *text, size_t most)
{
    // Stops at the terminator or after most characters, so a field filled to its end without a
    // terminator is not overrun.
    std::string out;
    for (size_t k = 0; k < most && text[k]; ++k) {
        unsigned char c = (unsigned char)text[k];
        out += c >= 0x20 && c < 0x7f ? (char)c : '_';
    }
    return out;
}

// The sum covers tag, colon and value but not the semicolon, so add_line, which puts the sum
// straight after the payload, would not do here.
void add_parameter(std::string *out, const std::string &tag, const std::string &value)
{
    std::string payload = tag + ":" + value;
    *out += payload + ";" + line_sum(payload) + "\n";
}

// Writes six bits to a character, highest first, each offset by 0x30. With width 2, 1234 is 19 *
// 64 + 18 and becomes 0x43 0x42, "CB".
void encode(std::string *stream, long value, int width)
{
    long most = (1L << (6 * width)) - 1;
    if (value < 0)
        value = 0;
    // Too large a value stays at the limit instead of losing its high bits: in two characters 5600
    // is sent as 4095, where masking alone would give 1504.
    if (value > most)
        value = most;
    for (int k = width - 1; k >= 0; --k)
        *stream += (char)(0x30 + ((value >> (6 * k)) & 0x3f));
}

/* A field of digits only, or -1. */
int number(const std::string &text, size_t at, size_t length)
{
    if (at + length > text.size())
        return -1;
    // The callers ask for four digits at most, so this cannot overflow.
    int v = 0;
    for (size_t k = at; k < at + length; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return -1;
        v = v * 10 + (text[k] - '0');
    }
    return v;
}

} // namespace

char line_sum(const std::string &payload)
{
    // Added as unsigned, so that bytes from 0x80 up count the same whether or not char is signed.
    // "00" adds up to 0x60; its low six bits, 0x20, plus 0x30 give 'P'.
    unsigned int sum = 0;
    for (unsigned char c : payload)
        sum += c;
    return (char)((sum & 0x3f) + 0x30);
}

void add_line(std::string *out, const std::string &payload)
{
    *out += payload + line_sum(payload) + "\n";
}

// The echo goes back without a sum, and an empty line ends the reply: echo "XX" with code "00"
// gives XX, 00P and the empty line.
std::string status_reply(const std::string &echo, const std::string &code)
{
    std::string out = echo + "\n";
    add_line(&out, code);
    return out + "\n";
}

std::string parameter_reply(const std::string &echo, const urg_parameter_t *p)
{
    std::string out = echo + "\n";
    add_line(&out, "00");
    std::string model = printable(p->sensor_type, sizeof p->sensor_type);
    add_parameter(&out, "MODL", model.empty() ? "SIMULATED" : model);
    add_parameter(&out, "DMIN", std::to_string(p->distance_min_));
    add_parameter(&out, "DMAX", std::to_string(p->distance_max_));
    add_parameter(&out, "ARES", std::to_string(p->area_total_));
    add_parameter(&out, "AMIN", std::to_string(p->area_min_));
    add_parameter(&out, "AMAX", std::to_string(p->area_max_));
    add_parameter(&out, "AFRT", std::to_string(p->area_front_));
    add_parameter(&out, "SCAN", std::to_string(p->scan_rpm_));
    return out + "\n";
}

std::string version_reply(const std::string &echo)
{
    std::string out = echo + "\n";
    add_line(&out, "00");
    add_parameter(&out, "VEND", "Vardello");
    add_parameter(&out, "PROD", "simscanner");
    add_parameter(&out, "FIRM", "1.0");
    add_parameter(&out, "PROT", "SCIP 2.0");
    add_parameter(&out, "SERI", "00000000");
    return out + "\n";
}

std::string scan_reply(const std::string &echo, const std::string &code, long stamp, const scanrequest *q,
                       const long *ranges, long distance_min)
{
    std::string out = echo + "\n";
    add_line(&out, code);
    std::string stamped;
    // Cut to the 24 bits that four characters hold, so the stamp starts again from 0 after
    // 16777215; encode alone would keep it at that value.
    encode(&stamped, stamp & 0xffffff, 4);
    add_line(&out, stamped);

    /* A cluster reports the smallest valid range among its steps, or the
     * first step's error code when none is valid. */
    std::string stream;
    // The last cluster may be shorter: steps 44 to 725 by 3 make 228 values, the last from step
    // 725 alone. A cluster of 0 would never advance; parse_scan turns it into 1.
    for (int first = q->first; first <= q->last; first += q->cluster) {
        int end = first + q->cluster - 1 < q->last ? first + q->cluster - 1 : q->last;
        long value = ranges[first];
        bool valid = false;
        // The flag keeps a reading below distance_min from winning as the smallest: with a minimum
        // of 20, the readings 0, 812 and 790 give 790.
        for (int i = first; i <= end; ++i)
            if (ranges[i] >= distance_min && (!valid || ranges[i] < value)) {
                value = ranges[i];
                valid = true;
            }
        encode(&stream, value, q->width);
    }
    for (size_t k = 0; k < stream.size(); k += DATA_LINE_CHARS)
        add_line(&out, stream.substr(k, DATA_LINE_CHARS));
    return out + "\n";
}

// Fields stand at fixed places: two letters, first step, last step, cluster, and for M commands
// one digit of interval and two of times, as in MD0044072501000. The checks run in order, so the
// first failure decides the code.
std::string parse_scan(const std::string &command, const urg_parameter_t *p, scanrequest *q)
{
    std::memset(q, 0, sizeof *q);
    q->continuous = command[0] == 'M';
    q->width = command[1] == 'D' ? 3 : 2;
    size_t length = q->continuous ? 15 : 12;
    if (command.size() != length)
        return "0C";
    q->first = number(command, 2, STEP_DIGITS);
    q->last = number(command, 2 + STEP_DIGITS, STEP_DIGITS);
    q->cluster = number(command, 2 + 2 * STEP_DIGITS, 2);
    if (q->first < 0)
        return "01";
    if (q->last < 0)
        return "02";
    if (q->cluster < 0)
        return "03";
    if (q->continuous) {
        q->interval = number(command, 12, 1);
        q->times = number(command, 13, 2);
        if (q->interval < 0 || q->times < 0)
            return "03";
    }
    // Together with the next check and first being no less than 0, this keeps scan_reply's indexes
    // within ranges[0..area_max_].
    if (q->last > p->area_max_)
        return "04";
    if (q->last < q->first)
        return "05";
    if (q->cluster == 0)
        q->cluster = 1;
    return "00";
}
