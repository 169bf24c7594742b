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

const double DEFAULT_START = 1.0; /* s: bag times must be positive */
const double LAST_BAG_TIME = 4294967295.0; /* s: a bag time's seconds are 32 bits */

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
    const optiondef defs[] = {{"topic", 0, &topic}, {"frame-id", 0, &frameid}, {"start", 0, &starttext}, FORCE_OPTION};
    char *files[2];
    int args = parseargs(argc, argv, defs, 4, files, 2,
                         "  --topic TOPIC         the messages' topic (default /scan)\n"
                         "  --frame-id ID         their header's frame_id (default laser)\n"
                         "  --start SECONDS       the first message's time, from 1 ns; the others follow at\n"
                         "                        the scanner's rate (default 1)\n"
                         "  --force               replace OUT.bag if it is there (never the input)");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    double start = DEFAULT_START;
    if (starttext && !parsestart(starttext, LAST_BAG_TIME, &start))
        return 1;
    /* The bag library takes no time before its TIME_MIN, 1 ns. */
    if (start < 1e-9) {
        complain("--start: '%s' is before 1 ns, the earliest time a ROS 1 bag holds", starttext);
        return 1;
    }
    recording r;
    messagefields fields;
    output o;
    if (openconversion(files[0], files[1], topic, &r, &fields, &o))
        return 1;
    /* The bag library writes the file by its name. */
    fclose(o.file);
    o.file = nullptr;

    sensor_msgs::LaserScan scan;
    scan.header.frame_id = frameid;
    putfields(&scan, fields);
    double period = fields.period;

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
            recordedranges(scan.ranges.data());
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

scanfields fieldsof(const sensor_msgs::LaserScan &s)
{
    return {s.ranges.size(), s.angle_min, s.angle_increment, s.scan_time, s.range_min, s.range_max};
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
                if (!scannerfrom(fieldsof(first), bagname)) {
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
    const char *topic;
    char *files[2];
    int args = parsefromargs(argc, argv, &topic, files);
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
