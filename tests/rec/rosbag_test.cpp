/*
 * to-rosbag and from-rosbag: a recording survives the trip through a bag
 * reading for reading; a bag written with Debian's own Python rosbag becomes
 * the recording it describes, byte for byte; rosbag itself reads the bags
 * written here; the errors name what is wrong and leave no output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/wait.h>

#include "Vardello.h"
#include "rectool.h"

namespace {

/* vardello-rec alone, without the bridge beside it or where the package puts
 * it, as on a machine with only the tools package. */
TEST(Rosbag, WithoutTheBridgeTheSubcommandsSayHowToGetIt)
{
    std::string dir = scratchdir(), alone = dir + "/bin/vardello-rec";
    std::filesystem::create_directories(dir + "/bin");
    ASSERT_TRUE(std::filesystem::copy_file(VARDELLO_REC_BIN, alone));
    for (const char *sub : {"to-rosbag", "from-rosbag"}) {
        outcome r = runshell("exec '" + alone + "' " + sub + " '" VARDELLO_SAMPLE "' '" + dir + "/out'");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("vardello-rec: ") + sub +
                             " needs the ROS bag bridge, vardello-rosbag, which is not installed: install the Debian "
                             "package vardello-rosbag, or install librosbag-dev and libsensor-msgs-dev (scripts/deps "
                             "test does) and build it again\n");
        EXPECT_FALSE(exists(dir + "/out"));
    }
}

#ifdef REC_HAS_ROSBAG

std::string shell(const std::string &command, int *status = nullptr)
{
    outcome o = runshell(command + " 2>&1", 120);
    if (status)
        *status = o.status;
    else
        EXPECT_EQ(o.status, 0) << command << "\n" << o.out;
    return o.out;
}


TEST(Rosbag, ARecordingComesBackReadingForReading)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", bag = dir + "/scans.bag", out = dir + "/back.rec";
    std::vector<frame> frames = oddframes(4242);
    writefile(in, recording(urg240, frames));
    outcome there = rec({"to-rosbag", in, bag, "--topic", "/front/scan", "--frame-id", "front_laser", "--start", "2.5"});
    EXPECT_EQ(there.status, 0);
    EXPECT_EQ(there.err, "");
    outcome back = rec({"from-rosbag", bag, out, "--topic", "/front/scan"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.err, "");

    measured a = loadmeasured(in), b = loadmeasured(out);
    EXPECT_EQ(b.params.area_total_, a.params.area_total_);
    EXPECT_EQ(b.params.area_max_ - b.params.area_min_, a.params.area_max_ - a.params.area_min_);
    EXPECT_EQ(b.params.area_front_ - b.params.area_min_, a.params.area_front_ - a.params.area_min_);
    EXPECT_EQ(b.params.distance_min_, a.params.distance_min_);
    EXPECT_EQ(b.params.distance_max_, a.params.distance_max_);
    EXPECT_EQ(b.params.scan_rpm_, a.params.scan_rpm_);
    EXPECT_EQ(b.degrees, a.degrees);
    ASSERT_EQ(b.readings.size(), frames.size());
    EXPECT_EQ(b.readings, a.readings);

    std::string info = shell("rosbag info '" + bag + "'");
    EXPECT_NE(info.find("messages:    5\n"), std::string::npos) << info;
    EXPECT_NE(info.find("/front/scan   5 msgs    : sensor_msgs/LaserScan"), std::string::npos) << info;
    /* What a ROS consumer reads from the first and the last message. */
    std::string fields = shell("/usr/bin/python3 -c \"import rosbag, sys\n"
                               "ms = list(rosbag.Bag(sys.argv[1]).read_messages())\n"
                               "for topic, m, t in (ms[0], ms[-1]):\n"
                               "    print(topic, m.header.frame_id, m.header.seq, t.to_sec(), m.header.stamp.to_sec(),"
                               " len(m.ranges), '%.7f %.7f %.9f %.6f %.9f %.3f %.3f' % (m.angle_min, m.angle_max,"
                               " m.angle_increment, m.scan_time, m.time_increment, m.range_min, m.range_max),"
                               " round(m.ranges[0] * 1000), round(m.ranges[50] * 1000))\" '" +
                               bag + "'");
    auto rad = [](int step) { return (step - 384) * 2 * M_PI / 1024; };
    char expected[600];
    snprintf(expected, sizeof expected,
             "/front/scan front_laser 0 2.5 2.5 682 %.7f %.7f %.9f 0.100000 %.9f 0.020 5.600 %ld %ld\n"
             "/front/scan front_laser 4 2.9 2.9 682 %.7f %.7f %.9f 0.100000 %.9f 0.020 5.600 %ld %ld\n",
             (float)rad(44), (float)rad(725), (float)(2 * M_PI / 1024), (float)(0.1 / 1024), frames[0].ranges[44],
             frames[0].ranges[94], (float)rad(44), (float)rad(725), (float)(2 * M_PI / 1024), (float)(0.1 / 1024),
             frames[4].ranges[44], frames[4].ranges[94]);
    EXPECT_EQ(fields, expected);
}

/* The angles a ROS consumer reads from a bag's first message. */
std::string bagangles(const std::string &bag)
{
    // read_messages yields topic, message and time, so [1] picks the message. The step time is
    // printed too, since it depends on the steps in a turn just as the increment does.
    return shell("/usr/bin/python3 -c \"import rosbag, sys\n"
                 "m = next(rosbag.Bag(sys.argv[1]).read_messages())[1]\n"
                 "print('%.7f %.7f %.9f %.9f' % (m.angle_min, m.angle_max, m.angle_increment, m.time_increment))\" '" +
                 bag + "'");
}

TEST(Rosbag, TheAnglesAreTheViewersFromTheConnectionRecord)
{
    /* The parameter record says 1024 steps a turn, step 384 ahead, with its
     * top bit flipped; the copy inside the connection record, which the
     * viewer and csv draw by, says 1440 and 300. */
    std::string dir = scratchdir(), in = dir + "/two.rec", bag = dir + "/two.bag";
    std::string bytes = recording(urg240, oddframes(4242));
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            bytes[at + k] = (char)(v >> (8 * k));
    };
    const size_t connection = 5 + URG_T_PARAMETERS_OFFSET, parameters = 5 + 1512 + 1 + 4;
    put32(connection + 88, 1440);
    put32(connection + 100, 300);
    put32(parameters + 100, 384u | 0x80000000u);
    writefile(in, bytes);
    outcome csv = rec({"csv", in, "--frames", "0"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(lines(csv.out)[1].substr(0, 9), "0,44,-64,");
    outcome r = rec({"to-rosbag", in, bag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto rad = [](int step) { return (step - 300) * 2 * M_PI / 1440; };
    char expected[200];
    snprintf(expected, sizeof expected, "%.7f %.7f %.9f %.9f\n", (float)rad(44), (float)rad(725),
             (float)(2 * M_PI / 1440), (float)(0.1 / 1440));
    EXPECT_EQ(bagangles(bag), expected);
    EXPECT_NEAR(rad(44) * 180 / M_PI, -64, 1e-9);
}

/* Runs vardello-rec through the shell, for a limit set with ulimit first,
 * with no descriptor but the standard three that a test runner left open. */
outcome limited(const std::string &limit, const std::vector<std::string> &args)
{
    // limit is put in as shell text, so "true" serves as no limit, while the arguments are quoted.
    // The descriptors are closed first so that a small ulimit -n leaves the same room in any test
    // runner, and exec makes the status the tool's own.
    std::string command = "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-; " + limit + "; exec \"$REC\"";
    for (const std::string &a : args)
        command += " " + quote(a);
    return runshell(command);
}

TEST(Rosbag, AFailedBagIsAMessageAndNoPartialFile)
{
    std::string dir = scratchdir(), in = dir + "/in.rec";
    // Forty scans make a bag that outgrows the larger file size limit too, so that row fails after
    // part of the messages has been written.
    writefile(in, simulated(40, 3));
    struct {
        const char *name;
        std::string limit, out, err;
    } rows[] = {
        {"FullDevice", "true", "/dev/full",
         "vardello-rec: /dev/full: cannot write the bag: No space left on device (the bag library said: Error writing "
         "to file: "},
        /* Inside the header record, and inside the messages. */
        {"FileSizeLimitAtOnce", "ulimit -f 1", dir + "/small.bag",
         "vardello-rec: DIR/small.bag: cannot write the bag: File too large (the bag library said: "},
        {"FileSizeLimitLater", "ulimit -f 40", dir + "/later.bag",
         "vardello-rec: DIR/later.bag: cannot write the bag: File too large (the bag library said: "},
        {"FewDescriptors", "ulimit -n 5", dir + "/few.bag",
         "vardello-rec: DIR/few.bag: cannot write the bag: Too many open files (the bag library said: "},
    };
    for (auto &row : rows) {
        outcome r = limited(row.limit, {"to-rosbag", in, row.out});
        std::string err = row.err;
        // The scratch directory is known only at run time, so the table says DIR. The search
        // starts again from the front after each replacement, so the directory's own name must not
        // contain DIR.
        for (size_t at; (at = err.find("DIR")) != std::string::npos;)
            err.replace(at, 3, dir);
        EXPECT_EQ(r.status, 1) << row.name;
        // Only the start is compared, because the rest of the line is the bag library's own
        // wording. The newline count below still holds it to a single line.
        EXPECT_EQ(r.err.substr(0, err.size()), err) << row.name;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << row.name << ": " << r.err;
    }
    // Listing the whole directory also catches a temporary file left under another name, which a
    // check for each output path would miss.
    EXPECT_EQ(shell("ls '" + dir + "'"), "in.rec\n");
}

/* Writes a bag with Debian's Python rosbag: three scans on /scan and odometry
 * text on /odom between them; what, if given, changes the third scan, every
 * each scan. */
void pythonbag(const std::string &path, const std::string &what = "", const std::string &every = "")
{
    // every and what are pasted in as one line each, so several statements need semicolons. every
    // comes first and runs for each scan; what runs under k == 2. An empty one becomes pass, since
    // Python needs a body there. The last beam is at pi / 2, but angle_max is 0.01 above it, so a
    // converter cannot count on the two being equal.
    std::string script = "import math, rosbag, rospy, sys\n"
                         "from sensor_msgs.msg import LaserScan\n"
                         "from std_msgs.msg import String\n"
                         "bag = rosbag.Bag(sys.argv[1], 'w')\n"
                         "for k in range(3):\n"
                         "    s = LaserScan()\n"
                         "    s.header.frame_id = 'laser'\n"
                         "    s.header.stamp = rospy.Time(10 + 0.1 * k)\n"
                         "    s.angle_min = -math.pi / 2\n"
                         "    s.angle_increment = math.pi / 4\n"
                         "    s.angle_max = math.pi / 2 + 0.01\n"
                         "    s.scan_time = 0.1\n"
                         "    s.range_min = 0.02\n"
                         "    s.range_max = 30.0\n"
                         "    s.ranges = [1.0 + k, float('inf'), 0.0005, float('nan'), -1.0]\n"
                         "    " + (every.empty() ? "pass" : every) + "\n"
                         "    if k == 2:\n"
                         "        " + (what.empty() ? "pass" : what) + "\n"
                         "    bag.write('/scan', s, s.header.stamp)\n"
                         "    bag.write('/odom', String(data='pose %d' % k), rospy.Time(10.05 + 0.1 * k))\n"
                         "bag.close()\n";
    writefile(path + ".py", script);
    // No status is asked for, so a script that fails, for instance on a bad every, fails the test
    // with Python's own message.
    shell("/usr/bin/python3 '" + path + ".py' '" + path + "'");
}

TEST(Rosbag, APythonBagBecomesTheRecordingItDescribes)
{
    std::string dir = scratchdir(), bag = dir + "/py.bag", out = dir + "/py.rec";
    pythonbag(bag);
    // No --topic is given although the bag also has /odom, so the one topic with scans has to be
    // found.
    outcome r = rec({"from-rosbag", bag, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    /* Five beams 45 degrees apart from -90: 8 steps a turn, step 2 ahead;
     * 0.1 s a scan is 600 rpm. */
    const scanner fromros = {"ROS LaserScan", 20, 30000, 8, 0, 4, 2, 600, 5};
    // Metres become whole millimetres: 1.0 + k gives 1000 + 1000 * k, and 0.0005, half a
    // millimetre, rounds up to 1. Infinity, not-a-number and the negative range become 0, no
    // return.
    std::vector<frame> frames;
    for (long k = 0; k < 3; ++k)
        frames.push_back({0, 0, 0, {1000 + 1000 * k, 0, 1, 0, 0}});
    // The whole file is compared, so the header, the poses of zero and the bytes around the
    // readings have to match too.
    EXPECT_EQ(readfile(out), recording(fromros, frames));
}

TEST(Rosbag, ScansNoRecordingCanHoldAreRefusedByTheirField)
{
    /* Each would have made a recording that check and the viewer refuse, or
     * an undefined conversion to a whole number. */
    std::string dir = scratchdir(), out = dir + "/out.rec";
    // The degrees in the messages come from whole steps. 100 rad is 5729.6 degrees, or 127.3 steps
    // of 45, and 127 * 45 = 5715. An increment of 10 rad rounds to one step a turn, so beam 4 is
    // at 4 * 360 = 1440. The speed is 60 / scan_time: 1e-9 s gives 6e+10 rpm.
    struct {
        const char *name, *every, *err;
    } rows[] = {
        {"FarAngleMin", "s.angle_min = 100",
         "message 0's angle_min 100 puts the first beam at 5715 degrees, beyond a full turn"},
        {"FarNegativeAngleMin", "s.angle_min = -100",
         "message 0's angle_min -100 puts the first beam at -5715 degrees, beyond a full turn"},
        {"MillionAngleMin", "s.angle_min = 1e6",
         "message 0's angle_min 1e+06 puts the first beam at 57295800 degrees, beyond a full turn"},
        {"HugeAngleMin", "s.angle_min = 1e12", "message 0's angle_min 1e+12 is beyond a full turn"},
        {"FloatLimitAngleMin", "s.angle_min = 1e30", "message 0's angle_min 1e+30 is beyond a full turn"},
        {"WideIncrement", "s.angle_increment = 10",
         "message 0's angle_increment 10 puts beam 4 at 1440 degrees, beyond a full turn"},
        {"InfiniteIncrement", "s.angle_increment = float('inf')",
         "message 0's angle_increment inf gives no step angles"},
        {"NanoScanTime", "s.scan_time = 1e-9",
         "message 0's scan_time 1e-09 s is 6e+10 rpm, more than a recording can hold"},
        {"TinyScanTime", "s.scan_time = 1e-30",
         "message 0's scan_time 1e-30 s is 6e+31 rpm, more than a recording can hold"},
    };
    for (auto &row : rows) {
        std::string bag = dir + "/" + row.name + ".bag";
        // The change goes in as every, so all three scans agree and the refusal is for the value
        // itself, in message 0, not for a scan that differs from the first.
        pythonbag(bag, "", row.every);
        outcome r = rec({"from-rosbag", bag, out});
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.err, "vardello-rec: " + bag + ": " + row.err + "\n") << row.name;
        EXPECT_FALSE(exists(out)) << row.name;
    }
    /* One beam may be as wide as it likes: the viewer takes it. */
    std::string bag = dir + "/one.bag";
    // The same increment of 10 was refused above with five beams. With one beam there is no later
    // beam to go past a full turn.
    pythonbag(bag, "", "s.ranges = s.ranges[:1]; s.angle_increment = 10");
    outcome r = rec({"from-rosbag", bag, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rec({"check", out}).status, 0);
}

// Reads four bytes, lowest first, by going from the highest down. The cast to unsigned char
// matters: where char is signed, a byte of 0x80 or more would otherwise be extended and set the
// higher bits.
uint32_t get32(const std::string &b, size_t at)
{
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = v << 8 | (unsigned char)b[at + k];
    return v;
}

// The counterpart of get32: it replaces four bytes in place, so the offsets worked out on the
// undamaged bag stay valid.
void put32(std::string *b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        (*b)[at + k] = (char)(v >> (8 * k));
}

/* Where each record of the file starts, after the version line. */
std::vector<size_t> toprecords(const std::string &b)
{
    std::vector<size_t> at;
    // The version line "#ROSBAG V2.0" and its newline take 13 bytes. Each record is a header
    // length, the header, a data length and the data, so the next one starts after both. The
    // lengths are followed as they stand, so this is for an undamaged bag.
    for (size_t p = 13; p + 4 <= b.size();) {
        at.push_back(p);
        size_t data = p + 4 + get32(b, p);
        p = data + 4 + get32(b, data);
    }
    return at;
}

TEST(Rosbag, ADamagedBagIsRefusedWithoutACrash)
{
    std::string dir = scratchdir(), good = dir + "/good.bag", out = dir + "/out.rec";
    pythonbag(good);
    const std::string bag = readfile(good);
    std::vector<size_t> top = toprecords(bag);
    // The offsets below use the second and third records, so the test ends here if the walk found
    // fewer.
    ASSERT_GE(top.size(), 3u);
    // The bag header is record 0 and the chunk record 1. chunkdata is where the chunk's data
    // length is stored; the data itself begins four bytes later.
    const size_t chunk = top[1], chunkdata = chunk + 4 + get32(bag, chunk);
    // A field is a four-byte length and then name=value. Setting byte time - 3, the second byte of
    // that length, to 0x04 makes the field at least 1024 bytes long. indexpos skips the ten
    // characters of index_pos= to reach the value.
    const size_t time = bag.find("time="), indexpos = bag.find("index_pos=") + 10;
    // A serialised scan has the frame id as a length of 5 and the text, then seven 32-bit floats,
    // then the number of ranges. The search string gives its size, 9, because it contains zero
    // bytes.
    const size_t ranges = bag.find(std::string("\x05\0\0\0laser", 9)) + 9 + 7 * 4;
    ASSERT_NE(bag.find("time="), std::string::npos);
    // The script wrote five ranges, so reading 5 here confirms that the offset is right before it
    // is used to do damage.
    ASSERT_EQ(get32(bag, ranges), 5u);
    // Some of the numbers: cutting at 15 leaves two of the four bytes of the first length. The
    // field at 17 given the whole header's length ends four bytes past that header. Index position
    // 20 is inside the record that starts at 13. 0x40000000 ranges of four bytes are 2^32 bytes,
    // which is 0 in 32-bit arithmetic.
    struct {
        const char *name;
        std::function<void(std::string *)> damage;
    } rows[] = {
        /* The outside attack's: the library read past its buffer. */
        {"TimeFieldLength", [&](std::string *b) { (*b)[time - 3] = 0x04; }},
        {"CutInTheFirstLength", [&](std::string *b) { b->resize(15); }},
        {"CutInTheBagHeader", [&](std::string *b) { b->resize(60); }},
        {"CutInTheChunk", [&](std::string *b) { b->resize(chunkdata + 40); }},
        {"CutBeforeTheIndex", [&](std::string *b) { b->resize(b->size() - 10); }},
        {"HugeHeaderLength", [&](std::string *b) { put32(b, 13, 0xffffffffu); }},
        {"HugeDataLength", [&](std::string *b) { put32(b, top[2] + 4 + get32(bag, top[2]), 0x7fffffffu); }},
        {"FieldPastItsHeader", [&](std::string *b) { put32(b, 17, get32(bag, 13)); }},
        {"ChunkPastTheFile", [&](std::string *b) { put32(b, chunkdata, 0x10000000u); }},
        {"IndexPosInsideARecord", [&](std::string *b) { put32(b, indexpos, 20); }},
        {"RangesPastTheMessage", [&](std::string *b) { put32(b, ranges, 0x40000000u); }},
    };
    for (auto &row : rows) {
        // Each row damages its own copy, so bag stays whole and the offsets captured by the
        // lambdas fit every row.
        std::string damaged = bag, name = dir + "/" + row.name + ".bag";
        row.damage(&damaged);
        writefile(name, damaged);
        outcome r = rec({"from-rosbag", name, out});
        // Only the part common to all rows is compared; what follows differs with the kind of
        // damage.
        std::string start = "vardello-rec: " + name + ": damaged bag: ";
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.err.substr(0, start.size()), start) << row.name;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << row.name << ": " << r.err;
        EXPECT_FALSE(exists(out)) << row.name;
    }
    // The undamaged bag still converts, so the refusals above are due to the damage and not to the
    // fixture.
    EXPECT_EQ(rec({"from-rosbag", good, out}).status, 0);
}

/* Where the value of a header field begins in the record at p, or npos. */
size_t fieldat(const std::string &b, size_t p, const std::string &name)
{
    size_t end = p + 4 + get32(b, p);
    for (size_t q = p + 4; q + 4 <= end;) {
        uint32_t n = get32(b, q);
        if (b.compare(q + 4, name.size() + 1, name + "=") == 0)
            return q + 4 + name.size() + 1;
        q += 4 + n;
    }
    return std::string::npos;
}

/* Structure the bag library would take on trust, each refused by the check
 * before it, with the place. */
TEST(Rosbag, WhatTheLibraryWouldTrustIsRefusedByTheStructureCheck)
{
    std::string dir = scratchdir(), good = dir + "/good.bag", trailing = dir + "/trailing.bag", out = dir + "/out.rec";
    pythonbag(good);
    pythonbag(trailing, "import io; b = io.BytesIO(); s.serialize(b); bag.write('/scan', (s._type, b.getvalue() + "
                        "b'\\0\\0\\0\\0', s._md5sum, None, LaserScan), s.header.stamp, raw=True)");
    const std::string bag = readfile(good);
    std::vector<size_t> top = toprecords(bag), indexes;
    size_t chunk = std::string::npos;
    for (size_t p : top) {
        char op = bag[fieldat(bag, p, "op")];
        if (op == 4)
            indexes.push_back(p);
        if (op == 5 && chunk == std::string::npos)
            chunk = p;
    }
    ASSERT_EQ(indexes.size(), 2u);
    ASSERT_NE(chunk, std::string::npos);
    auto recordend = [&](size_t p) {
        size_t data = p + 4 + get32(bag, p);
        return data + 4 + get32(bag, data);
    };
    struct {
        const char *name;
        std::string file;
        std::function<void(std::string *)> damage;
        std::string err, tail; /* how the message starts and ends */
    } rows[] = {
        {"IndexOfFewerEntriesThanItsData", good,
         [&](std::string *b) { put32(b, fieldat(bag, indexes[0], "count"), get32(bag, fieldat(bag, indexes[0], "count")) - 1); },
         "the index at byte " + std::to_string(indexes[0]) + " says 2 entries in 36 bytes", "\n"},
        {"ChunkInfoOfMoreIndexesThanTheChunkHas", good,
         [&](std::string *b) {
             size_t from = indexes[1], to = recordend(indexes[1]), pos = fieldat(bag, top[0], "index_pos");
             put32(b, pos, get32(bag, pos) - (uint32_t)(to - from));
             b->erase(from, to - from);
         },
         "the chunk at byte " + std::to_string(chunk) + " has fewer indexes than its info says", "\n"},
        {"ChunkSizeBelowItsData", good,
         [&](std::string *b) { put32(b, fieldat(bag, chunk, "size"), get32(bag, fieldat(bag, chunk, "size")) - 1); },
         "the chunk at byte " + std::to_string(chunk) + " says ",
         " bytes and holds " + std::to_string(get32(bag, chunk + 4 + get32(bag, chunk))) + "\n"},
        {"ScanWithTrailingBytes", trailing, [](std::string *) {}, "the message at byte ",
         " is no whole sensor_msgs/LaserScan\n"},
    };
    for (auto &row : rows) {
        std::string damaged = readfile(row.file), name = dir + "/" + row.name + ".bag";
        row.damage(&damaged);
        writefile(name, damaged);
        outcome r = rec({"from-rosbag", name, out});
        std::string start = "vardello-rec: " + name + ": damaged bag: " + row.err;
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.err.substr(0, start.size()), start) << row.name;
        EXPECT_TRUE(r.err.size() > row.tail.size() &&
                    r.err.compare(r.err.size() - row.tail.size(), row.tail.size(), row.tail) == 0)
            << row.name << ": " << r.err;
        EXPECT_FALSE(exists(out)) << row.name;
    }
    EXPECT_EQ(rec({"from-rosbag", good, out}).status, 0);
}

TEST(Rosbag, ErrorsNameWhatIsWrongAndLeaveNoOutput)
{
    std::string dir = scratchdir(), rec240 = dir + "/in.rec", norate = dir + "/norate.rec", out = dir + "/out";
    writefile(rec240, recording(urg240, oddframes(4242)));
    scanner still = urg240;
    still.scan_rpm = 0;
    writefile(norate, recording(still, oddframes(4242)));
    pythonbag(dir + "/good.bag");
    pythonbag(dir + "/beams.bag", "s.ranges = s.ranges[:4]");
    pythonbag(dir + "/angles.bag", "s.angle_min = -math.pi / 3");
    writefile(dir + "/text.bag", "not a bag\n");
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"MissingTopic", {"from-rosbag", dir + "/good.bag", out, "--topic", "/laser"},
         "vardello-rec: DIR/good.bag: no messages on topic /laser; its topics: /odom (std_msgs/String), /scan "
         "(sensor_msgs/LaserScan)\n"},
        {"NotScans", {"from-rosbag", dir + "/good.bag", out, "--topic", "/odom"},
         "vardello-rec: DIR/good.bag: topic /odom holds std_msgs/String, not sensor_msgs/LaserScan\n"},
        {"OtherBeamCount", {"from-rosbag", dir + "/beams.bag", out},
         "vardello-rec: DIR/beams.bag: message 2 on /scan has 4 beams, the first 5\n"},
        {"OtherAngles", {"from-rosbag", dir + "/angles.bag", out},
         "vardello-rec: DIR/angles.bag: message 2 on /scan has other angles than the first (angle_min -1.0472, "
         "angle_max 1.5808, angle_increment 0.785398 against -1.5708, 1.5808, 0.785398)\n"},
        {"NotABag", {"from-rosbag", dir + "/text.bag", out},
         "vardello-rec: DIR/text.bag: not a bag that can be read: it does not start with the version line #ROSBAG "
         "V2.0\n"},
        {"NoBag", {"from-rosbag", dir + "/none.bag", out},
         "vardello-rec: DIR/none.bag: not a bag that can be read: cannot open: No such file or directory\n"},
        {"NoRate", {"to-rosbag", norate, out},
         "vardello-rec: DIR/norate.rec: scan_rpm_ 0 and area_total_ 1024 give no scan rate to stamp the scans at\n"},
        {"NegativeStart", {"to-rosbag", rec240, out, "--start", "-1e-10"},
         "vardello-rec: --start: '-1e-10' is not a number from 0 to 4294967295\n"},
        {"StartBeforeTheFirstBagTime", {"to-rosbag", rec240, out, "--start", "1e-10"},
         "vardello-rec: --start: '1e-10' is before 1 ns, the earliest time a ROS 1 bag holds\n"},
        {"OntoItsInput", {"to-rosbag", rec240, rec240}, "vardello-rec: DIR/in.rec: will not overwrite the input file\n"},
        {"NotARecording", {"to-rosbag", dir + "/good.bag", out},
         "vardello-rec: DIR/good.bag: the header is refused at byte 0: it "
         "does not start with the connection record's size, 1512\n"},
    };
    for (auto &row : rows) {
        outcome r = rec(row.args);
        std::string err = row.err;
        for (size_t at; (at = err.find("DIR")) != std::string::npos;)
            err.replace(at, 3, dir);
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.err, err) << row.name;
        EXPECT_FALSE(exists(out)) << row.name;
    }
    EXPECT_EQ(rec({"check", rec240}).status, 0);
    /* The earliest a bag holds. */
    outcome first = rec({"to-rosbag", rec240, out, "--start", "1e-9"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(rec({"from-rosbag", out, dir + "/back.rec"}).status, 0);
}

#endif

} // namespace
