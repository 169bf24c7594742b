/*
 * A scan message's fields as a recording's scanner, for every bridge to
 * another format (ROS bags, MCAP): the same parameter record, the same
 * range checks before any conversion to a whole number, and the viewer's own
 * acceptance of the header that results.
 */
#include "rec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const double FULL_TURN = 2 * M_PI;

/* Whether the viewer's reader takes the header that urg, params and
 * data_max make: written to memory and read back, the one acceptance. */
bool viewertakes(void)
{
    /* Reading back unpacks the records again, not quite into themselves. */
    urg_t kept = urg;
    urg_parameter_t parameters = params;
    int steps = data_max;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    if (!f)
        return false;
    bool written = recordheader(f) == 0;
    fclose(f);
    FILE *back = written ? fmemopen(buffer, size, "rb") : nullptr;
    bool taken = back && readheader(back) == 0;
    if (back)
        fclose(back);
    free(buffer);
    /* The new recording's image is packed from urg, not this copy. */
    closescan();
    urg = kept;
    params = parameters;
    data_max = steps;
    return taken;
}

} // namespace

int parsefromargs(int argc, char **argv, const char **topic, char *files[2])
{
    *topic = DEFAULT_TOPIC;
    const optiondef defs[] = {{"topic", 0, topic}, FORCE_OPTION};
    return parseargs(argc, argv, defs, 2, files, 2,
                     "  --topic TOPIC         the topic of the LaserScan messages (default /scan)\n"
                     "  --force               replace OUT if it is there (never the input)");
}

bool parsestart(const char *text, double last, double *start)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > last) {
        complain("--start: '%s' is not a number from 0 to %s", text, numbertext(last).c_str());
        return false;
    }
    *start = v;
    return true;
}

/* The nearest whole number, halves away from zero. */
long long nearest(double v)
{
    return (long long)std::floor(v + 0.5);
}

/* A reading of the recording in metres, and the millimetres a range in
 * metres comes back to: the float nearest to mm / 1000 returns to the same
 * mm for every range a scanner gives. */
float metres(long mm)
{
    return (float)((double)mm / 1000.0);
}

/* inf, NaN and negative ranges are no return (0), and so is a range beyond
 * what a recording's 32 bits can hold. */
long millimetres(float m)
{
    if (!std::isfinite(m) || m < 0)
        return 0;
    double mm = (double)m * 1000.0 + 0.5;
    return mm < 2147483648.0 ? (long)mm : 0;
}

/* The scanner the first message describes, as the viewer's records; false
 * after a message naming the field that no recording can hold. Every
 * conversion to a whole number is range-checked first. */
bool scannerfrom(const scanfields &s, const char *name)
{
    size_t n = s.beams;
    double increment = s.angle_increment, anglemin = s.angle_min, scantime = s.scan_time;
    if (n < 1 || n > STEP_LIMIT) {
        complain("%s: message 0 has %zu beams; a recording takes 1 to %d", name, n, (int)STEP_LIMIT);
        return false;
    }
    if (!(increment > 0) || !std::isfinite(increment) || FULL_TURN / increment > INT_MAX) {
        complain("%s: message 0's angle_increment %g gives no step angles", name, increment);
        return false;
    }
    double front = -anglemin / increment;
    if (!std::isfinite(front) || std::fabs(front) > INT_MAX) {
        complain("%s: message 0's angle_min %g is beyond a full turn", name, anglemin);
        return false;
    }
    double rpm = std::isfinite(scantime) && scantime > 0 ? 60.0 / scantime : 0;
    if (rpm > INT_MAX) {
        complain("%s: message 0's scan_time %g s is %g rpm, more than a recording can hold", name, scantime, rpm);
        return false;
    }
    std::memset(&urg, 0, sizeof urg);
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, "ROS LaserScan");
    /* Beyond what the viewer takes as its largest range, its limit. */
    double limit = DISTANCE_MAX_LIMIT;
    double lowest = std::isfinite(s.range_min) && s.range_min > 0 ? s.range_min * 1000.0 : 0;
    double highest = std::isfinite(s.range_max) && s.range_max > 0 ? s.range_max * 1000.0 : limit;
    if (highest > limit) {
        complain("note: %s: range_max %g m is beyond the viewer's %g m; the recording says %g m", name,
                 s.range_max, limit / 1000, limit / 1000);
        highest = limit;
    }
    params.distance_min_ = (long)nearest(std::min(lowest, limit));
    params.distance_max_ = (long)nearest(highest);
    params.area_total_ = (int)nearest(FULL_TURN / increment);
    params.area_min_ = 0;
    params.area_max_ = (int)n - 1;
    params.area_front_ = (int)nearest(front);
    params.scan_rpm_ = (int)nearest(rpm);
    urg.parameters_ = params;
    urg.serial_.fd_ = -1;
    data_max = (int)n;
    if (viewertakes())
        return true;
    /* Only the step angles are left that the viewer may refuse. */
    int first = urg_index2deg(&urg, 0), last = urg_index2deg(&urg, (int)n - 1);
    if (first < -ANGLE_LIMIT || first > ANGLE_LIMIT)
        complain("%s: message 0's angle_min %g puts the first beam at %d degrees, beyond a full turn", name,
                 anglemin, first);
    else
        complain("%s: message 0's angle_increment %g puts beam %zu at %d degrees, beyond a full turn", name,
                 increment, n - 1, last);
    return false;
}

bool fieldsofrecording(const char *name, messagefields *f)
{
    /* The step angles come from the copy inside the connection record, as
     * the viewer draws them; the step range from the parameter record. */
    const urg_parameter_t &angles = urg.parameters_;
    if (params.scan_rpm_ <= 0 || angles.area_total_ <= 0) {
        complain("%s: scan_rpm_ %d and area_total_ %d give no scan rate to stamp the scans at", name,
                 params.scan_rpm_, angles.area_total_);
        return false;
    }
    /* In double: the records' ints may be anything the viewer still takes. */
    double step = FULL_TURN / angles.area_total_;
    f->angle_min = (float)(((double)params.area_min_ - angles.area_front_) * step);
    f->angle_max = (float)(((double)params.area_max_ - angles.area_front_) * step);
    f->angle_increment = (float)step;
    f->period = 60.0 / params.scan_rpm_;
    f->scan_time = (float)f->period;
    f->time_increment = (float)(f->period / angles.area_total_);
    f->range_min = metres(params.distance_min_);
    f->range_max = metres(params.distance_max_);
    f->beams = (size_t)(params.area_max_ - params.area_min_ + 1);
    return true;
}

int openconversion(const char *in, const char *out, const char *topic, recording *r, messagefields *f, output *o)
{
    if (topic[0] == '\0') {
        complain("--topic: a topic needs a name");
        return 1;
    }
    if (openrecording(r, in, true))
        return 1;
    if (!fieldsofrecording(in, f) || openoutput(o, out, in)) {
        closerecording(r);
        return 1;
    }
    return 0;
}

void recordedranges(float *ranges)
{
    for (int i = params.area_min_; i <= params.area_max_; ++i)
        ranges[i - params.area_min_] = metres(data[i]);
}
