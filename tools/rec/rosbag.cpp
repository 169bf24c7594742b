/*
 * to-rosbag and from-rosbag: recordings to and from ROS bags of
 * sensor_msgs/LaserScan messages, through Debian's ROS 1 bag library. Built
 * only when that library and the message definitions are found; the bag
 * library reports its failures by exceptions, which stop at this file.
 */
#include "rec.h"
#include "bagcheck.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <rosbag/bag.h>
#include <rosbag/view.h>
#include <sensor_msgs/LaserScan.h>

namespace {

const double FULL_TURN = 2 * M_PI;
const char *const DEFAULT_TOPIC = "/scan";
const char *const DEFAULT_FRAME_ID = "laser";
const double DEFAULT_START = 1.0; /* s: bag times must be positive */
const double LAST_BAG_TIME = 4294967295.0; /* s: a bag time's seconds are 32 bits */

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

/* Whether a library that failed could have had the few descriptors it
 * opens at once: it reports their lack as something else. */
bool descriptorsleft(void)
{
    int a = dup(STDERR_FILENO), b = a >= 0 ? dup(STDERR_FILENO) : -1;
    int saved = errno;
    if (a >= 0)
        close(a);
    if (b >= 0)
        close(b);
    return b >= 0 || (saved != EMFILE && saved != ENFILE);
}

/* The library's own words seldom name the cause (a full disk is "Error
 * writing to file", a file-size limit "Error seeking", a lack of descriptors
 * "package not found"): the system's error goes first when there is one. */
void complainbag(const char *name, const char *what, int error, const std::exception &e)
{
    if (!descriptorsleft())
        error = EMFILE;
    if (error != 0)
        complain("%s: %s: %s (the bag library said: %s)", name, what, strerror(error), e.what());
    else
        complain("%s: %s: %s", name, what, e.what());
}

} // namespace

int bagfromrecording(int argc, char **argv)
{
    const char *topic = DEFAULT_TOPIC, *frameid = DEFAULT_FRAME_ID, *starttext = nullptr;
    const optiondef defs[] = {{"topic", 0, &topic}, {"frame-id", 0, &frameid}, {"start", 0, &starttext}};
    char *files[2];
    int args = parseargs(argc, argv, defs, 3, files, 2,
                         "to-rosbag FILE OUT.bag [--topic /scan] [--frame-id laser] [--start SECONDS]");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    double start = DEFAULT_START;
    if (starttext && !parsedouble("--start", starttext, 0, LAST_BAG_TIME, &start))
        return 1;
    if (topic[0] == '\0') {
        complain("--topic: a topic needs a name");
        return 1;
    }
    recording r;
    if (openrecording(&r, files[0], true))
        return 1;
    /* The step angles come from the copy inside the connection record, as
     * the viewer draws them; the step range from the parameter record. */
    const urg_parameter_t &angles = urg.parameters_;
    if (params.scan_rpm_ <= 0 || angles.area_total_ <= 0) {
        complain("%s: scan_rpm_ %d and area_total_ %d give no scan rate to stamp the scans at", files[0],
                 params.scan_rpm_, angles.area_total_);
        closerecording(&r);
        return 1;
    }
    output o;
    if (openoutput(&o, files[1], files[0])) {
        closerecording(&r);
        return 1;
    }
    /* The bag library writes the file by its name. */
    fclose(o.file);
    o.file = nullptr;

    sensor_msgs::LaserScan scan;
    scan.header.frame_id = frameid;
    /* In double: the records' ints may be anything the viewer still takes. */
    double step = FULL_TURN / angles.area_total_;
    scan.angle_min = (float)(((double)params.area_min_ - angles.area_front_) * step);
    scan.angle_max = (float)(((double)params.area_max_ - angles.area_front_) * step);
    scan.angle_increment = (float)step;
    double period = 60.0 / params.scan_rpm_;
    scan.scan_time = (float)period;
    scan.time_increment = (float)(period / angles.area_total_);
    scan.range_min = metres(params.distance_min_);
    scan.range_max = metres(params.distance_max_);
    scan.ranges.resize((size_t)(params.area_max_ - params.area_min_ + 1));

    bool ok = true;
    int result = FRAME_READ;
    /* The bag outlives the catch: its destructor writes the index again. */
    std::unique_ptr<rosbag::Bag> bag;
    try {
        errno = 0;
        bag = std::make_unique<rosbag::Bag>();
        bag->open(o.temp.empty() ? o.name : o.temp, rosbag::bagmode::Write);
        while (ok && (result = nextframe(&r)) == FRAME_READ) {
            int k = r.frames - 1;
            double t = start + k * period;
            if (t > LAST_BAG_TIME) {
                complain("%s: frame %d would be stamped %.0f s, beyond what a bag can hold", files[0], k, t);
                ok = false;
                break;
            }
            scan.header.seq = (uint32_t)k;
            scan.header.stamp = ros::Time(t);
            /* As recorded: zero and error readings stay, below range_min. */
            for (int i = params.area_min_; i <= params.area_max_; ++i)
                scan.ranges[(size_t)(i - params.area_min_)] = metres(data[i]);
            errno = 0;
            bag->write(topic, scan.header.stamp, scan);
        }
        bag->close();
    } catch (const std::exception &e) {
        int error = errno;
        complainbag(files[1], "cannot write the bag", error, e);
        closeoutput(&o, false);
        closerecording(&r);
        /* A bag that failed to write fails again in its destructor, which
         * may not throw: the run ends here, its output removed. */
        _exit(1);
    }
    clearprogress();
    if (ok && endofreading(&r, result, nullptr) != 0)
        ok = false;
    closerecording(&r);
    return closeoutput(&o, ok) || !ok ? 1 : 0;
}

namespace {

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

/* The scanner the first message describes, as the viewer's records; false
 * after a message naming the field that no recording can hold. Every
 * conversion to a whole number is range-checked first. */
bool scannerof(const sensor_msgs::LaserScan &s, const char *bagname)
{
    size_t n = s.ranges.size();
    double increment = s.angle_increment, anglemin = s.angle_min, scantime = s.scan_time;
    if (n < 1 || n > STEP_LIMIT) {
        complain("%s: message 0 has %zu beams; a recording takes 1 to %d", bagname, n, (int)STEP_LIMIT);
        return false;
    }
    if (!(increment > 0) || !std::isfinite(increment) || FULL_TURN / increment > INT_MAX) {
        complain("%s: message 0's angle_increment %g gives no step angles", bagname, increment);
        return false;
    }
    double front = -anglemin / increment;
    if (!std::isfinite(front) || std::fabs(front) > INT_MAX) {
        complain("%s: message 0's angle_min %g is beyond a full turn", bagname, anglemin);
        return false;
    }
    double rpm = std::isfinite(scantime) && scantime > 0 ? 60.0 / scantime : 0;
    if (rpm > INT_MAX) {
        complain("%s: message 0's scan_time %g s is %g rpm, more than a recording can hold", bagname, scantime, rpm);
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
        complain("note: %s: range_max %g m is beyond the viewer's %g m; the recording says %g m", bagname,
                 (double)s.range_max, limit / 1000, limit / 1000);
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
        complain("%s: message 0's angle_min %g puts the first beam at %d degrees, beyond a full turn", bagname,
                 anglemin, first);
    else
        complain("%s: message 0's angle_increment %g puts beam %zu at %d degrees, beyond a full turn", bagname,
                 increment, n - 1, last);
    return false;
}

std::string topicsof(rosbag::Bag &bag)
{
    rosbag::View all(bag);
    std::set<std::string> topics;
    for (const rosbag::ConnectionInfo *c : all.getConnections())
        topics.insert(c->topic + " (" + c->datatype + ")");
    std::string list;
    for (const std::string &t : topics)
        list += (list.empty() ? "" : ", ") + t;
    return list.empty() ? "none" : list;
}

} // namespace

namespace {

/* The bag's messages on topic into the recording out, through the bag
 * library: the exit status. */
int frombag(const char *bagname, const char *topic, FILE *out, const char *outname)
{
    bool ok = true;
    std::vector<long> scan;
    try {
        rosbag::Bag bag;
        try {
            bag.open(bagname, rosbag::bagmode::Read);
        } catch (const std::exception &e) {
            complain("%s: not a bag that can be read: %s", bagname, e.what());
            return 1;
        }
        rosbag::View view(bag, rosbag::TopicQuery(topic));
        bool found = false;
        for (const rosbag::ConnectionInfo *c : view.getConnections()) {
            found = true;
            if (c->datatype != "sensor_msgs/LaserScan") {
                complain("%s: topic %s holds %s, not sensor_msgs/LaserScan", bagname, topic, c->datatype.c_str());
                return 1;
            }
        }
        if (!found || view.size() == 0) {
            complain("%s: no messages on topic %s; its topics: %s", bagname, topic, topicsof(bag).c_str());
            return 1;
        }
        /* Progress counts messages. */
        recording shown{};
        shown.name = bagname;
        shown.size = (long long)view.size();
        shown.progress = isatty(STDERR_FILENO);
        shown.lastshown = -1;
        sensor_msgs::LaserScan first;
        long long index = 0;
        for (const rosbag::MessageInstance &m : view) {
            sensor_msgs::LaserScan::ConstPtr s = m.instantiate<sensor_msgs::LaserScan>();
            if (!s) {
                complain("%s: message %lld on %s is not a sensor_msgs/LaserScan", bagname, index, topic);
                ok = false;
                break;
            }
            if (index == 0) {
                first = *s;
                if (!scannerof(first, bagname)) {
                    ok = false;
                    break;
                }
                scan.assign(first.ranges.size(), 0);
                data = scan.data();
                currentx = currenty = currentphi = 0;
                if (recordheader(out) != 0) {
                    complain("%s: cannot write", outname);
                    ok = false;
                    break;
                }
            } else if (s->ranges.size() != first.ranges.size()) {
                complain("%s: message %lld on %s has %zu beams, the first %zu", bagname, index, topic, s->ranges.size(),
                         first.ranges.size());
                ok = false;
                break;
            } else if (s->angle_min != first.angle_min || s->angle_max != first.angle_max ||
                       s->angle_increment != first.angle_increment) {
                complain("%s: message %lld on %s has other angles than the first (angle_min %g, angle_max %g, "
                         "angle_increment %g against %g, %g, %g)",
                         bagname, index, topic, (double)s->angle_min, (double)s->angle_max,
                         (double)s->angle_increment, (double)first.angle_min, (double)first.angle_max,
                         (double)first.angle_increment);
                ok = false;
                break;
            }
            for (size_t i = 0; i < s->ranges.size(); ++i)
                scan[i] = millimetres(s->ranges[i]);
            if (recordframe(out) != 0) {
                complain("%s: cannot write", outname);
                ok = false;
                break;
            }
            ++index;
            shown.frames = (int)index;
            shown.frameat = index;
            noteprogress(&shown);
        }
        clearprogress();
    } catch (const std::exception &e) {
        clearprogress();
        complain("%s: cannot be read: %s", bagname, e.what());
        ok = false;
    }
    data = nullptr;
    if (ok && (fflush(out) != 0 || ferror(out))) {
        complain("%s: cannot write: %s", outname, strerror(errno));
        ok = false;
    }
    return ok ? 0 : 1;
}

/* Whether the file is a bag whose structure the library can be given,
 * after a message when it is not. */
bool structurechecked(const char *bagname, const char *topic)
{
    int fd = open(bagname, O_RDONLY | O_NONBLOCK | O_CLOEXEC); /* no wait on a FIFO */
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd < 0)
            complain("%s: not a bag that can be read: cannot open: %s", bagname, strerror(errno));
        else
            complain("%s: not a bag that can be read: not a regular file", bagname);
        if (fd >= 0)
            close(fd);
        return false;
    }
    size_t size = (size_t)st.st_size;
    void *map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    close(fd);
    if (size && map == MAP_FAILED) {
        complain("%s: not a bag that can be read: %s", bagname, strerror(errno));
        return false;
    }
    char reason[BAGCHECK_REASON];
    int kind = checkbag((const unsigned char *)map, size, topic, reason);
    if (size)
        munmap(map, size);
    if (kind == BAG_NOT)
        complain("%s: not a bag that can be read: %s", bagname, reason);
    else if (kind != BAG_WHOLE)
        complain("%s: damaged bag: %s", bagname, reason);
    return kind == BAG_WHOLE;
}

} // namespace

int recordingfrombag(int argc, char **argv)
{
    const char *topic = DEFAULT_TOPIC;
    const optiondef defs[] = {{"topic", 0, &topic}};
    char *files[2];
    int args = parseargs(argc, argv, defs, 1, files, 2, "from-rosbag IN.bag OUT [--topic /scan]");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    const char *bagname = files[0];
    if (!structurechecked(bagname, topic))
        return 1;
    output o;
    if (openoutput(&o, files[1], bagname))
        return 1;
    /* The library cannot be trusted with every bag the check passes (a
     * compressed chunk's insides, say): it runs in a child whose crash is
     * the bag's damage, and this process keeps the output to remove. */
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
        _exit(frombag(bagname, topic, o.file, files[1]));
    int status = 1, how = 0;
    if (child < 0)
        complain("%s: cannot start the bag reader: %s", bagname, strerror(errno));
    else if (waitpid(child, &how, 0) != child)
        complain("%s: lost the bag reader: %s", bagname, strerror(errno));
    else if (WIFSIGNALED(how))
        complain("%s: damaged bag: the bag library died of signal %d (%s) reading it", bagname, WTERMSIG(how),
                 strsignal(WTERMSIG(how)));
    else
        status = WEXITSTATUS(how);
    return closeoutput(&o, status == 0) || status != 0 ? 1 : 0;
}
