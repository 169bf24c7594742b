/*
 * to-rosbag and from-rosbag: recordings to and from ROS bags of
 * sensor_msgs/LaserScan messages, through Debian's ROS 1 bag library. Built
 * only when that library and the message definitions are found; the bag
 * library reports its failures by exceptions, which stop at this file.
 */
#include "rec.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <set>
#include <string>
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

} // namespace

int rectorosbag(int argc, char **argv)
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
    if (params.scan_rpm_ <= 0 || params.area_total_ <= 0) {
        complain("%s: scan_rpm_ %d and area_total_ %d give no scan rate to stamp the scans at", files[0],
                 params.scan_rpm_, params.area_total_);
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
    double step = FULL_TURN / params.area_total_;
    scan.angle_min = (float)((params.area_min_ - params.area_front_) * step);
    scan.angle_max = (float)((params.area_max_ - params.area_front_) * step);
    scan.angle_increment = (float)step;
    double period = 60.0 / params.scan_rpm_;
    scan.scan_time = (float)period;
    scan.time_increment = (float)(period / params.area_total_);
    scan.range_min = metres(params.distance_min_);
    scan.range_max = metres(params.distance_max_);
    scan.ranges.resize((size_t)(params.area_max_ - params.area_min_ + 1));

    bool ok = true;
    int result = FRAME_READ;
    try {
        rosbag::Bag bag;
        bag.open(o.temp.empty() ? o.name : o.temp, rosbag::bagmode::Write);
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
            bag.write(topic, scan.header.stamp, scan);
        }
        bag.close();
    } catch (const std::exception &e) {
        clearprogress();
        complain("%s: cannot write the bag: %s", files[1], e.what());
        ok = false;
    }
    clearprogress();
    if (ok && endofreading(&r, result, nullptr) != 0)
        ok = false;
    closerecording(&r);
    return closeoutput(&o, ok) || !ok ? 1 : 0;
}

namespace {

/* The scanner the first message describes, as the viewer's records. */
bool scannerof(const sensor_msgs::LaserScan &s, const char *bagname)
{
    size_t n = s.ranges.size();
    double increment = s.angle_increment;
    if (n < 1 || n > STEP_LIMIT) {
        complain("%s: message 0 has %zu beams; a recording takes 1 to %d", bagname, n, (int)STEP_LIMIT);
        return false;
    }
    if (!(increment > 0) || !std::isfinite(s.angle_min) || FULL_TURN / increment > INT_MAX) {
        complain("%s: message 0's angle_increment %g and angle_min %g give no step angles", bagname, increment,
                 (double)s.angle_min);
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
    params.area_front_ = (int)nearest(-s.angle_min / increment);
    params.scan_rpm_ = s.scan_time > 0 && std::isfinite(s.scan_time) ? (int)nearest(60.0 / s.scan_time) : 0;
    urg.parameters_ = params;
    urg.serial_.fd_ = -1;
    data_max = (int)n;
    return true;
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

int recfromrosbag(int argc, char **argv)
{
    const char *topic = DEFAULT_TOPIC;
    const optiondef defs[] = {{"topic", 0, &topic}};
    char *files[2];
    int args = parseargs(argc, argv, defs, 1, files, 2, "from-rosbag IN.bag OUT [--topic /scan]");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    const char *bagname = files[0];
    output o;
    o.file = nullptr;
    bool opened = false, ok = true;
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
        if (openoutput(&o, files[1], bagname))
            return 1;
        opened = true;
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
                if (recordheader(o.file) != 0) {
                    complain("%s: cannot write", files[1]);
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
            if (recordframe(o.file) != 0) {
                complain("%s: cannot write", files[1]);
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
    if (!opened)
        return 1;
    return closeoutput(&o, ok) || !ok ? 1 : 0;
}
