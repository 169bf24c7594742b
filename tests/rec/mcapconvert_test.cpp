/*
 * to-mcap and from-mcap, held to independent peers: the MCAP format's
 * reference reader and writer and ROS 2's CDR decoder from npm
 * (tests/mcap/peer.js) read every file written here and write the files read
 * here; a recording survives the round trip; damaged files are refused with
 * the place of the damage and leave no output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <sstream>

#include <zstd.h>

#include "Vardello.h"
#include "mcap.h"
#include "rectool.h"

namespace {

std::string peer(const std::string &args, int *status)
{
    outcome o = runshell("node '" MCAP_PEER "' " + args + " 2>&1", 120);
    *status = o.status;
    return o.out;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}


double number(const std::string &s)
{
    return strtod(s.c_str(), nullptr);
}

struct peerread {
    const char *name;
    bool odd; /* the odd readings, or else the sample */
    const char *compression;
};

void PrintTo(const peerread &p, std::ostream *os)
{
    *os << p.name;
}

class McapPeerReads : public ::testing::TestWithParam<peerread> {};

/* Every message as the reference reader gives it, through the indexes with
 * CRCs checked and through its stream, decoded by ROS 2's CDR reader: the
 * stamps, the angles of the step geometry and every range as recorded. */
TEST_P(McapPeerReads, EveryMessageThroughBothReaders)
{
    const peerread &p = GetParam();
    std::string dir = scratchdir(), in = p.odd ? dir + "/in.rec" : VARDELLO_SAMPLE, out = dir + "/scans.mcap";
    if (p.odd)
        writefile(in, recording(urg240, oddframes(0)));
    std::vector<std::string> args = {"to-mcap", in, out, "--start", "5.5", "--topic", "/front/scan",
                                     "--frame-id", "front_laser"};
    if (strcmp(p.compression, "default") != 0)
        args.insert(args.end(), {"--compression", p.compression});
    outcome r = rec(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    int status;
    std::string text = peer("read '" + out + "'", &status);
    ASSERT_EQ(status, 0) << text;
    std::vector<std::string> got = lines(text);
    measured l = loadmeasured(in);
    size_t n = l.readings.size();
    ASSERT_EQ(got.size(), 1 + 2 * n);
    /* The sample's 1.1 MB of messages fill two chunks. */
    char summary[300];
    snprintf(summary, sizeof summary,
             "summary messages=%zu chunks=%d statistics-chunks=%d compression=%s "
             "schema=sensor_msgs/msg/LaserScan/ros2msg channel=/front/scan/cdr profile=ros2",
             n, p.odd ? 1 : 2, p.odd ? 1 : 2, strcmp(p.compression, "default") ? p.compression : "zstd");
    EXPECT_EQ(got[0], summary);

    const urg_parameter_t &a = l.sensor, &q = l.params;
    double step = 2 * M_PI / a.area_total_, period = 60.0 / q.scan_rpm_;
    const float fields[] = {(float)((q.area_min_ - a.area_front_) * step), (float)((q.area_max_ - a.area_front_) * step),
                            (float)step,
                            (float)(period / a.area_total_),
                            (float)period,
                            (float)(q.distance_min_ / 1000.0),
                            (float)(q.distance_max_ / 1000.0)};
    for (size_t k = 0; k < 2 * n; ++k) {
        size_t m = k % n;
        std::vector<std::string> w = words(got[1 + k]);
        const std::vector<long> &ranges = l.readings[m];
        ASSERT_EQ(w.size(), 14 + ranges.size() + 1) << got[1 + k].substr(0, 200);
        EXPECT_EQ(w[0], k < n ? "indexed" : "stream");
        long long ns = std::llround((5.5 + (double)m * period) * 1e9);
        EXPECT_EQ(w[1], std::to_string(ns));
        EXPECT_EQ(w[2], std::to_string(m));
        EXPECT_EQ(w[3], std::to_string(ns / 1000000000));
        EXPECT_EQ(w[4], std::to_string(ns % 1000000000));
        EXPECT_EQ(w[5], "\"front_laser\"");
        for (int f = 0; f < 7; ++f)
            EXPECT_EQ(number(w[6 + f]), (double)fields[f]) << "field " << f << " of message " << m;
        EXPECT_EQ(w[13], std::to_string(ranges.size()));
        for (size_t i = 0; i < ranges.size(); ++i)
            ASSERT_EQ(number(w[14 + i]), (double)(float)(ranges[i] / 1000.0)) << "message " << m << " beam " << i;
        EXPECT_EQ(w.back(), "0"); /* no intensities */
    }
}

INSTANTIATE_TEST_SUITE_P(Files, McapPeerReads,
                         ::testing::Values(peerread{"SampleZstd", false, "zstd"}, peerread{"SampleLz4", false, "lz4"},
                                           peerread{"SampleByDefault", false, "default"},
                                           peerread{"SampleUncompressed", false, "none"},
                                           peerread{"OddReadingsZstd", true, "zstd"},
                                           peerread{"OddReadingsUncompressed", true, "none"}),
                         [](const ::testing::TestParamInfo<peerread> &i) { return std::string(i.param.name); });

/* Files the reference writer makes: scans of eight beams, 2π/16 apart with
 * beam 3 ahead, whose ranges run through what a LaserScan may hold; and the
 * millimetres each comes back as. */
struct oddrange {
    const char *metres;
    long mm;
};
const oddrange ODD_RANGES[] = {{"1.5", 1500}, {"Infinity", 0}, {"NaN", 0},         {"-1", 0},
                               {"0.0005", 1}, {"0.0004", 0},   {"16384", 16384000}, {"3e9", 0}};
const int BEAMS = 8, PEER_FRAMES = 12;

std::string peerrecipe(bool chunked, const char *compression, bool summary, bool other, bool json, int chunksize)
{
    std::string frames;
    for (int k = 0; k < PEER_FRAMES; ++k) {
        frames += k ? ",[" : "[";
        for (int i = 0; i < BEAMS; ++i) {
            std::string v = k % 2 ? ODD_RANGES[(k + i) % BEAMS].metres : std::to_string(0.001 * (k * 37 + i * 111 + 1));
            frames += (i ? ",\"" : "\"") + v + "\"";
        }
        frames += "]";
    }
    char head[600];
    snprintf(head, sizeof head,
             "{\"chunked\":%s,\"compression\":\"%s\",\"summary\":%s,\"other\":%s,\"json\":%s,\"chunkSize\":%d,"
             "\"topic\":\"/scan\",\"scan\":{\"frame_id\":\"laser\",\"angle_min\":%.17g,\"angle_max\":%.17g,"
             "\"angle_increment\":%.17g,\"time_increment\":0.00625,\"scan_time\":0.1,\"range_min\":0.02,"
             "\"range_max\":30},\"frames\":[",
             chunked ? "true" : "false", compression, summary ? "true" : "false", other ? "true" : "false",
             json ? "true" : "false", chunksize, -3 * 2 * M_PI / 16, 4 * 2 * M_PI / 16, 2 * M_PI / 16);
    return head + frames + "]}";
}

/* The recording such a file describes, as the fixture writer makes it:
 * its frames in the given order of the recipe's, or as they come. */
std::string peerrecording(bool json, std::vector<int> order = {})
{
    /* JSON scans have no range limits nor rate: the viewer's limit, and 0. */
    scanner s = {"ROS LaserScan", json ? 0 : 20, json ? 100000 : 30000, 16, 0, BEAMS - 1, 3, json ? 0 : 600, BEAMS};
    std::vector<frame> frames;
    for (int k = 0; k < PEER_FRAMES; ++k) {
        frame f = {0, 0, 0, std::vector<long>(BEAMS)};
        for (int i = 0; i < BEAMS; ++i)
            f.ranges[i] = k % 2 ? ODD_RANGES[(k + i) % BEAMS].mm : k * 37 + i * 111 + 1;
        frames.push_back(f);
    }
    if (!order.empty()) {
        std::vector<frame> sorted;
        for (int k : order)
            sorted.push_back(frames[(size_t)k]);
        frames = sorted;
    }
    return recording(s, frames);
}

/* A recipe with more fields, as JSON text: "\"times\":[...]". */
std::string withfields(const std::string &recipe, const std::string &fields)
{
    return "{" + fields + "," + recipe.substr(1);
}

struct peerwrite {
    const char *name;
    bool chunked;
    const char *compression;
    bool summary, other, json;
    int chunksize;
};

void PrintTo(const peerwrite &p, std::ostream *os)
{
    *os << p.name;
}

class McapPeerWrites : public ::testing::TestWithParam<peerwrite> {};

TEST_P(McapPeerWrites, BecomeTheRecordingTheyDescribe)
{
    const peerwrite &p = GetParam();
    std::string dir = scratchdir(), recipe = dir + "/recipe.json", file = dir + "/peer.mcap", out = dir + "/back.rec";
    writefile(recipe, peerrecipe(p.chunked, p.compression, p.summary, p.other, p.json, p.chunksize));
    int status;
    std::string said = peer("write '" + file + "' '" + recipe + "'", &status);
    ASSERT_EQ(status, 0) << said;
    outcome r = rec({"from-mcap", file, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(readfile(out) == peerrecording(p.json)) << "from-mcap's recording differs from the expected one";
}

INSTANTIATE_TEST_SUITE_P(
    Files, McapPeerWrites,
    ::testing::Values(peerwrite{"ChunkedZstd", true, "zstd", true, false, false, 0},
                      peerwrite{"ChunkedLz4", true, "lz4", true, false, false, 0},
                      peerwrite{"ChunkedUncompressed", true, "", true, false, false, 0},
                      peerwrite{"ManySmallChunks", true, "zstd", true, false, false, 100},
                      peerwrite{"Unchunked", false, "", true, false, false, 0},
                      peerwrite{"ChunkedWithoutSummary", true, "lz4", false, false, false, 0},
                      peerwrite{"UnchunkedWithoutSummary", false, "", false, false, false, 0},
                      peerwrite{"AnotherTopicBeside", true, "zstd", true, true, false, 0},
                      peerwrite{"FoxgloveJson", true, "zstd", true, true, true, 0},
                      peerwrite{"FoxgloveJsonUnchunked", false, "", false, false, true, 0}),
    [](const ::testing::TestParamInfo<peerwrite> &i) { return std::string(i.param.name); });

/* Frames of a scanner whose every step is measured: nothing of them is lost
 * on the way, so they come back byte for byte. */
TEST(Mcap, ARoundTripKeepsEveryReading)
{
    std::string dir = scratchdir(), in = dir + "/in.rec";
    const scanner whole = {"URG-04LX", 20, 5600, 1024, 0, 725, 384, 600, 726};
    std::vector<frame> frames = oddframes(0);
    for (frame &f : frames)
        f.x = f.y = f.phi = 0;
    std::string original = recording(whole, frames);
    writefile(in, original);
    for (const char *compression : {"zstd", "lz4", "none"}) {
        std::string mcap = dir + "/" + compression + ".mcap", out = dir + "/" + compression + ".rec";
        ASSERT_EQ(rec({"to-mcap", in, mcap, "--compression", compression}).status, 0);
        outcome r = rec({"from-mcap", mcap, out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string back = readfile(out);
        size_t header = headerbytes(whole);
        ASSERT_EQ(back.size(), original.size());
        EXPECT_TRUE(back.compare(header, std::string::npos, original, header, std::string::npos) == 0)
            << compression << ": the frames differ";
    }
    /* The sample measures only part of its steps: its readings and their
     * angles come back. */
    std::string mcap = dir + "/sample.mcap", out = dir + "/sample.rec";
    ASSERT_EQ(rec({"to-mcap", VARDELLO_SAMPLE, mcap}).status, 0);
    ASSERT_EQ(rec({"from-mcap", mcap, out}).status, 0);
    measured a = loadmeasured(VARDELLO_SAMPLE), b = loadmeasured(out);
    EXPECT_EQ(b.readings, a.readings);
    EXPECT_EQ(b.params.area_front_ - b.params.area_min_, a.params.area_front_ - a.params.area_min_);
    EXPECT_EQ(b.params.area_total_, a.params.area_total_);
    EXPECT_EQ(b.params.scan_rpm_, a.params.scan_rpm_);
    EXPECT_EQ(b.params.distance_max_, a.params.distance_max_);
}

/* The records of a file at the top level, as the format lays them out. */
struct record {
    int op;
    size_t at, length; /* length of what follows the opcode and length */
};
uint64_t get64(const std::string &b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | (unsigned char)b[at + i];
    return v;
}
void put64(std::string *b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        (*b)[at + i] = (char)(v >> (8 * i));
}
std::vector<record> records(const std::string &b)
{
    std::vector<record> r;
    for (size_t at = 8; at + 9 <= b.size() - 8;) {
        r.push_back({(unsigned char)b[at], at, (size_t)get64(b, at + 1)});
        at += 9 + r.back().length;
    }
    return r;
}
const record &first(const std::vector<record> &rs, int op)
{
    for (const record &r : rs)
        if (r.op == op)
            return r;
    ADD_FAILURE() << "no record of opcode " << op;
    return rs[0];
}

/* One damage done to a whole file, and what from-mcap says of it. */
struct damage {
    const char *name;
    const char *compression;
    void (*apply)(std::string *b, const std::vector<record> &rs);
    const char *message; /* %zu: the offset of the record that shows it */
    int op;              /* that record's opcode */
};

/* A chunk's fields after its opcode and length: times 16, declared size 8,
 * CRC 4, compression string, records length 8, records. */
size_t chunkrecords(const std::string &b, const record &c)
{
    size_t name = c.at + 9 + 16 + 8 + 4;
    return name + 4 + (size_t)(unsigned char)b[name] + 8;
}

const damage DAMAGES[] = {
    {"FlippedByteInZstdChunk", "zstd",
     [](std::string *b, const std::vector<record> &rs) { (*b)[chunkrecords(*b, first(rs, 6)) + 40] ^= 0x5a; },
     "chunk at byte %zu", 6},
    {"FlippedByteInLz4Chunk", "lz4",
     [](std::string *b, const std::vector<record> &rs) { (*b)[chunkrecords(*b, first(rs, 6)) + 300] ^= 0x01; },
     "chunk at byte %zu", 6},
    {"FlippedRangeInPlainChunk", "none",
     [](std::string *b, const std::vector<record> &rs) { (*b)[chunkrecords(*b, first(rs, 6)) + 300] ^= 0x01; },
     "chunk at byte %zu: its records do not match their CRC", 6},
    {"WrongChunkCrc", "zstd",
     [](std::string *b, const std::vector<record> &rs) { (*b)[first(rs, 6).at + 9 + 24] ^= 0x01; },
     "chunk at byte %zu: its records do not match their CRC", 6},
    {"WrongDataSectionCrc", "zstd",
     [](std::string *b, const std::vector<record> &rs) { (*b)[first(rs, 0x0F).at + 9] ^= 0x01; },
     "the data section, up to byte %zu, does not match its CRC", 0x0F},
    {"WrongSummaryCrc", "zstd",
     [](std::string *b, const std::vector<record> &rs) { (*b)[first(rs, 0x02).at + 9 + 16] ^= 0x01; },
     "footer at byte %zu: the summary from byte", 0x02},
    {"ChunkLengthOneShort", "zstd",
     [](std::string *b, const std::vector<record> &rs) { put64(b, first(rs, 6).at + 1, first(rs, 6).length - 1); },
     "chunk at byte %zu: its records' length", 6},
    {"ChunkLengthOneLong", "none",
     [](std::string *b, const std::vector<record> &rs) { put64(b, first(rs, 6).at + 1, first(rs, 6).length + 1); },
     "chunk at byte %zu: its records' length", 6},
    {"ChunkRecordsLongerThanTheFile", "zstd",
     [](std::string *b, const std::vector<record> &rs) { put64(b, first(rs, 6).at + 1, b->size()); },
     "the chunk record at byte %zu declares", 6},
    {"HugeDeclaredLength", "zstd",
     [](std::string *b, const std::vector<record> &rs) { put64(b, first(rs, 6).at + 1, UINT64_MAX); },
     "the chunk record at byte %zu declares 18446744073709551615 bytes, but the file has", 6},
    {"HugeUnpackedSize", "zstd",
     [](std::string *b, const std::vector<record> &rs) { put64(b, first(rs, 6).at + 9 + 16, (uint64_t)1 << 50); },
     "chunk 1, at byte %zu, declares 1125899906842624 bytes of records, beyond the 67108864 this reader unpacks", 6},
    {"UnpackedSizeOneLess", "lz4",
     [](std::string *b, const std::vector<record> &rs) {
         put64(b, first(rs, 6).at + 9 + 16, get64(*b, first(rs, 6).at + 9 + 16) - 1);
     },
     "chunk at byte %zu: its lz4 data does not unpack", 6},
    {"MessageCountWrong", "zstd",
     [](std::string *b, const std::vector<record> &rs) { (*b)[first(rs, 0x0B).at + 9] ^= 0x02; },
     "the statistics record at byte %zu counts", 0x0B},
    {"ChunkIndexAstray", "zstd",
     [](std::string *b, const std::vector<record> &rs) { (*b)[first(rs, 0x08).at + 9 + 16] ^= 0x04; },
     "chunk index at byte %zu points at a chunk", 0x08},
    {"HeaderMissing", "zstd", [](std::string *b, const std::vector<record> &) { (*b)[8] = 0x10; },
     "its first record, at byte %zu, is a unknown record, not the header", 0x10},
    {"BytesAfterTheMagic", "zstd", [](std::string *b, const std::vector<record> &) { *b += "more"; },
     "footer at byte %zu: the file goes on after it", 0x02},
};

void PrintTo(const damage &d, std::ostream *os)
{
    *os << d.name;
}

class McapDamaged : public ::testing::TestWithParam<damage> {};

TEST_P(McapDamaged, IsRefusedWithItsPlaceAndNoOutput)
{
    const damage &d = GetParam();
    std::string dir = scratchdir(), in = dir + "/in.rec", good = dir + "/good.mcap", bad = dir + "/bad.mcap",
                out = dir + "/out.rec";
    writefile(in, recording(urg240, oddframes(0)));
    ASSERT_EQ(rec({"to-mcap", in, good, "--compression", d.compression}).status, 0);
    std::string bytes = readfile(good);
    std::vector<record> rs = records(bytes);
    ASSERT_EQ(rs.back().op, 0x02);
    d.apply(&bytes, rs);
    writefile(bad, bytes);
    outcome r = rec({"from-mcap", bad, out});
    EXPECT_EQ(r.status, 1);
    char message[200];
    snprintf(message, sizeof message, d.message, d.op == 0x10 ? (size_t)8 : first(rs, d.op).at);
    EXPECT_NE(r.err.find(std::string("bad.mcap: damaged MCAP file: ") + message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
}

INSTANTIATE_TEST_SUITE_P(Files, McapDamaged, ::testing::ValuesIn(DAMAGES),
                         [](const ::testing::TestParamInfo<damage> &i) { return std::string(i.param.name); });

/* Cut anywhere, inside a record or between two: refused, and nothing written. */
TEST(Mcap, ACutFileIsRefusedWhereverItIsCut)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", good = dir + "/good.mcap", cut = dir + "/cut.mcap",
                out = dir + "/out.rec";
    writefile(in, recording(urg240, oddframes(0)));
    ASSERT_EQ(rec({"to-mcap", in, good}).status, 0);
    std::string bytes = readfile(good);
    std::vector<size_t> cuts;
    for (size_t at = 0; at < bytes.size(); at += 1 + bytes.size() / 120)
        cuts.push_back(at);
    for (const record &r : records(bytes))
        for (size_t at : {r.at, r.at + 1, r.at + 9, r.at + 9 + r.length - 1})
            cuts.push_back(at);
    cuts.push_back(bytes.size() - 1);
    for (size_t at : cuts) {
        writefile(cut, bytes.substr(0, at));
        outcome r = rec({"from-mcap", cut, out});
        ASSERT_EQ(r.status, 1) << "cut at " << at << ": " << r.err;
        bool said = r.err.find("cut.mcap: damaged MCAP file: ") != std::string::npos ||
                    r.err.find("cut.mcap: not an MCAP file: ") != std::string::npos;
        EXPECT_TRUE(said) << "cut at " << at << ": " << r.err;
        ASSERT_FALSE(exists(out)) << "cut at " << at;
    }
}

/* Progress on a terminal (script's pseudo-terminal), nothing in a file. */
TEST(Mcap, FromMcapShowsProgressOnATerminalOnly)
{
    std::string dir = scratchdir(), in = dir + "/sim.rec", mcap = dir + "/sim.mcap", shown = dir + "/shown";
    writefile(in, simulated(30, 2));
    ASSERT_EQ(rec({"to-mcap", in, mcap}).status, 0);
    std::string run = std::string("script -qec \"") + VARDELLO_REC_BIN + " from-mcap '" + mcap + "' '" + dir +
                      "/a.rec'\" /dev/null >'" + shown + "' 2>&1";
    ASSERT_EQ(runshell(run).status, 0) << run;
    std::string terminal = readfile(shown);
    EXPECT_NE(terminal.find("\rvardello-rec: " + mcap + ": "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("%, frame "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("\r\033[K"), std::string::npos) << terminal;
    outcome quiet = rec({"from-mcap", mcap, dir + "/b.rec"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(readfile(dir + "/a.rec"), readfile(dir + "/b.rec"));
}

TEST(Mcap, WhatIsNoScanOnTheTopicIsNamed)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", mcap = dir + "/scans.mcap", recipe = dir + "/recipe.json",
                other = dir + "/other.mcap", out = dir + "/out.rec", empty = dir + "/empty.mcap";
    writefile(in, recording(urg240, oddframes(0)));
    ASSERT_EQ(rec({"to-mcap", in, mcap}).status, 0);
    writefile(recipe, peerrecipe(true, "zstd", true, true, false, 0));
    int status;
    ASSERT_EQ((peer("write '" + other + "' '" + recipe + "'", &status), status), 0);
    writefile(empty, "");
    struct row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"from-mcap", mcap, out, "--topic", "/nope"},
         "scans.mcap: no messages on topic /nope; its topics: /scan sensor_msgs/msg/LaserScan (cdr)\n"},
        {{"from-mcap", other, out, "--topic", "/chatter"},
         "other.mcap: topic /chatter holds std_msgs/msg/String (cdr), not sensor_msgs/msg/LaserScan (cdr) or "
         "foxglove.LaserScan (json)\n"},
        {{"from-mcap", in, out}, "in.rec: not an MCAP file: it does not start with the MCAP magic\n"},
        {{"from-mcap", empty, out}, "empty.mcap: not an MCAP file: the file is empty\n"},
        {{"from-mcap", dir, out}, ": not a regular file\n"},
        {{"to-mcap", in, out, "--compression", "brotli"}, "--compression: 'brotli' is none of zstd, lz4 and none\n"},
        {{"to-mcap", in, mcap + "x", "--start", "2147483647"},
         "in.rec: frame 1 would be stamped 2147483647.1 s, beyond what a ROS 2 time can hold\n"},
    };
    for (const row &w : rows) {
        outcome r = rec(w.args);
        EXPECT_EQ(r.status, 1) << w.args[1];
        EXPECT_TRUE(r.err.size() >= w.message.size() &&
                    r.err.compare(r.err.size() - w.message.size(), w.message.size(), w.message) == 0)
            << r.err;
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(mcap + "x"));
    }
}

/* ---- Files built record by record, as no writer would make them ---- */

std::string le(uint64_t v, int n)
{
    std::string b;
    for (int i = 0; i < n; ++i)
        b += (char)(v >> (8 * i));
    return b;
}
std::string str(const std::string &s)
{
    return le(s.size(), 4) + s;
}
std::string mrecord(int op, const std::string &body)
{
    return (char)op + le(body.size(), 8) + body;
}
std::string schemarecord(int id, const std::string &name, const std::string &encoding, const std::string &text)
{
    return mrecord(3, le(id, 2) + str(name) + str(encoding) + str(text));
}
std::string channelrecord(int id, int schema, const std::string &topic, const std::string &encoding)
{
    return mrecord(4, le(id, 2) + le(schema, 2) + str(topic) + str(encoding) + le(0, 4));
}
std::string messagerecord(int channel, uint64_t time, const std::string &data)
{
    return mrecord(5, le(channel, 2) + le(0, 4) + le(time, 8) + le(time, 8) + data);
}
/* A zstd chunk of records given as pieces, each repeated, streamed through
 * the compressor: a gigabyte of them costs no gigabyte here. */
typedef std::vector<std::pair<std::string, size_t>> pieces;
std::string chunkrecord(const pieces &records, uint64_t start = 0, uint64_t end = UINT64_MAX)
{
    ZSTD_CCtx *z = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 1);
    std::string packed;
    std::vector<char> out(ZSTD_CStreamOutSize());
    uint64_t total = 0;
    auto feed = [&](const char *p, size_t n, ZSTD_EndDirective how) {
        ZSTD_inBuffer in = {p, n, 0};
        size_t left;
        do {
            ZSTD_outBuffer o = {out.data(), out.size(), 0};
            left = ZSTD_compressStream2(z, &o, &in, how);
            packed.append(out.data(), o.pos);
        } while (in.pos < in.size || (how == ZSTD_e_end && left != 0));
    };
    for (const auto &piece : records) {
        /* Repeats in blocks of about a megabyte. */
        std::string block;
        size_t times = piece.second, per = std::max<size_t>(1, std::min(times, (1u << 20) / (piece.first.size() + 1)));
        for (size_t k = 0; k < per; ++k)
            block += piece.first;
        for (size_t done = 0; done < times; done += per) {
            size_t n = std::min(per, times - done);
            feed(block.data(), n * piece.first.size(), ZSTD_e_continue);
            total += n * piece.first.size();
        }
    }
    feed(nullptr, 0, ZSTD_e_end);
    ZSTD_freeCCtx(z);
    return mrecord(6, le(start, 8) + le(end, 8) + le(total, 8) + le(0, 4) + str("zstd") + le(packed.size(), 8) + packed);
}
const std::string MCAP_MAGIC("\x89MCAP0\r\n", 8);
const size_t BODY_AT = 8 + 22; /* after the magic and the header record */
/* The magic, the header, the records, the data end and a footer with no summary. */
std::string mcapof(const std::string &body)
{
    return MCAP_MAGIC + mrecord(1, str("ros2") + str("t")) + body + mrecord(15, le(0, 4)) +
           mrecord(2, le(0, 8) + le(0, 8) + le(0, 4)) + MCAP_MAGIC;
}
const std::string FOX = schemarecord(1, "foxglove.LaserScan", "jsonschema", "{}") + channelrecord(1, 1, "/scan", "json");
const size_t FOX_CHANNEL_AT = BODY_AT + 53, AFTER_FOX = BODY_AT + 87;
const std::string SCAN = "{\"start_angle\":0,\"end_angle\":1,\"ranges\":[1,2]}";
/* JSON scans of n ranges, as pieces. */
pieces jsonscan(size_t n, uint64_t time = 1)
{
    std::string head = "{\"start_angle\":0,\"end_angle\":1,\"ranges\":[", tail = "0]}";
    size_t size = head.size() + 2 * (n - 1) + tail.size();
    std::string record = (char)5 + le(22 + size, 8) + le(1, 2) + le(0, 4) + le(time, 8) + le(time, 8);
    return {{record + head, 1}, {"0,", n - 1}, {tail, 1}};
}
pieces join(pieces a, const pieces &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* A hostile file, what from-mcap says of it (the end of standard error, %s
 * its path) and the most memory and time it may take. */
struct hostile {
    const char *name;
    std::function<std::string(std::string *err)> build;
    int status;
    long mostkb;
    double seconds;
};

const long MIB = 1024;

const hostile HOSTILE[] = {
    /* Memory follows what a recording can use, not what a chunk declares. */
    {"ChunksOfAGigabyte",
     [](std::string *err) {
         *err = "damaged MCAP file: chunk 1, at byte " + std::to_string(AFTER_FOX) +
                ", declares 1048575996 bytes of records, beyond the 67108864 this reader unpacks\n";
         std::string c = chunkrecord({{std::string(9, '\0'), 116508444}});
         return mcapof(FOX + c + c + c);
     },
     1, 48 * MIB, 30},
    {"ThirdChunkJustAboveTheLimit",
     [](std::string *err) {
         std::string small = chunkrecord({{messagerecord(1, 1, SCAN), 1}});
         *err = "damaged MCAP file: chunk 3, at byte " + std::to_string(AFTER_FOX + 2 * small.size()) +
                ", declares 67108869 bytes of records, beyond the 67108864 this reader unpacks\n";
         return mcapof(FOX + small + small + chunkrecord({{std::string(9, '\0'), 7456541}}));
     },
     1, 48 * MIB, 30},
    {"ChunksAtTheLimitInFlight",
     [](std::string *err) {
         *err = "";
         /* 6,990,506 empty records of an unknown kind each. */
         std::string c = chunkrecord({{std::string(9, '\0'), 6990506}});
         return mcapof(FOX + c + c + c + c + c + c + chunkrecord({{messagerecord(1, 1, SCAN), 1}}));
     },
     0, 200 * MIB, 30},
    {"HundredMillionRangesInJson",
     [](std::string *err) {
         *err = "damaged MCAP file: chunk 1, at byte " + std::to_string(AFTER_FOX) +
                ", declares 200000073 bytes of records, beyond the 67108864 this reader unpacks\n";
         return mcapof(FOX + chunkrecord(jsonscan(100000000)));
     },
     1, 48 * MIB, 30},
    {"ThirtyMillionRangesInJson",
     [](std::string *err) {
         *err = "message 0 has more than 16384 beams; a recording takes 1 to 16384\n";
         return mcapof(FOX + chunkrecord(jsonscan(30000000)));
     },
     1, 160 * MIB, 30},
    {"AMillionRangesAfterEight",
     [](std::string *err) {
         *err = "message 1 on /scan has more than 8 beams, the first 8\n";
         return mcapof(FOX + chunkrecord(join(jsonscan(8), jsonscan(1000000, 2))));
     },
     1, 24 * MIB, 30},
    /* Channels found by id at once, whatever their number. */
    {"MillionChannelRepeats",
     [](std::string *err) {
         *err = "";
         std::string repeats;
         for (int k = 0; k < 65000; ++k)
             repeats += channelrecord(2 + k, 1, "/t" + std::to_string(k), "json");
         return mcapof(chunkrecord({{FOX, 1}, {repeats, 16}, {messagerecord(1, 1, SCAN), 1}}));
     },
     0, 100 * MIB, 5},
    {"SixtyFiveThousandChannels",
     [](std::string *err) {
         *err = "";
         std::string body = FOX;
         for (int k = 2; k <= 65535; ++k)
             body += channelrecord(k, 1, "/c" + std::to_string(k), "json");
         for (int k = 0; k < 400000; ++k)
             body += messagerecord(1 + (int)((k * 7919L) % 65535), (uint64_t)k, SCAN);
         return mcapof(body);
     },
     0, 160 * MIB, 5},
    {"ChannelRedefinedAsAnotherTopic",
     [](std::string *err) {
         *err = "damaged MCAP file: channel 1 is declared twice, differently: topic /scan of schema 1 (json) at byte " +
                std::to_string(FOX_CHANNEL_AT) + " and topic /other of schema 1 (json) at byte " +
                std::to_string(AFTER_FOX) + "\n";
         return mcapof(FOX + channelrecord(1, 1, "/other", "json") + chunkrecord({{messagerecord(1, 1, SCAN), 1}}));
     },
     1, 24 * MIB, 30},
    {"ChannelRedefinedInAChunkWithAnotherSchema",
     [](std::string *err) {
         *err = "damaged MCAP file: channel 1 is declared twice, differently: topic /scan of schema 1 (json) at byte " +
                std::to_string(FOX_CHANNEL_AT) + " and topic /scan of schema 2 (json) in the chunk at byte " +
                std::to_string(AFTER_FOX) + "\n";
         return mcapof(FOX + chunkrecord({{schemarecord(2, "foxglove.LaserScan", "jsonschema", "{}"), 1},
                                          {channelrecord(1, 2, "/scan", "json"), 1},
                                          {messagerecord(1, 1, SCAN), 1}}));
     },
     1, 24 * MIB, 30},
    {"SchemaRedefined",
     [](std::string *err) {
         *err = "damaged MCAP file: schema 1 is declared twice, differently: foxglove.LaserScan (jsonschema) at byte " +
                std::to_string(BODY_AT) + " and foxglove.LaserScan (protobuf) at byte " + std::to_string(AFTER_FOX) +
                "\n";
         return mcapof(FOX + schemarecord(1, "foxglove.LaserScan", "protobuf", "{}") +
                       chunkrecord({{messagerecord(1, 1, SCAN), 1}}));
     },
     1, 24 * MIB, 30},
    {"RepeatsThatAgree",
     [](std::string *err) {
         *err = "";
         return mcapof(FOX + FOX + chunkrecord({{FOX, 1}, {messagerecord(1, 1, SCAN), 1}}) + FOX);
     },
     0, 24 * MIB, 30},
    /* A message index of half an entry. */
    {"MessageIndexOfHalfAnEntry",
     [](std::string *err) {
         std::string chunk = chunkrecord({{messagerecord(1, 1, SCAN), 1}});
         *err = "damaged MCAP file: the message index record at byte " + std::to_string(AFTER_FOX + chunk.size()) +
                " does not hold whole entries\n";
         return mcapof(FOX + chunk + mrecord(7, le(1, 2) + le(8, 4) + le(0, 8)));
     },
     1, 24 * MIB, 30},
    /* Out of order, without a summary, and more than may be held to sort. */
    {"OutOfOrderBeyondWhatIsHeld",
     [](std::string *err) {
         *err = "its messages are out of log-time order, and without a summary's chunk indexes to read its chunks in "
                "order by they are to be sorted in memory, which takes more than the 256 MiB this reader holds\n";
         std::string body = FOX + schemarecord(2, "std_msgs/msg/String", "ros2msg", "string data") +
                            channelrecord(2, 2, "/other", "cdr");
         std::string big = messagerecord(2, 0, std::string(54u << 20, 'x'));
         for (int k = 0; k < 5; ++k) {
             put64(&big, 9 + 6, 100 - (uint64_t)k);
             body += chunkrecord({{big, 1}});
         }
         return mcapof(body + chunkrecord({{messagerecord(1, 1, SCAN), 1}}));
     },
     1, 600 * MIB, 30},
    /* What is wrong in a JSON scan, and where. */
    {"NaNInAJsonScan",
     [](std::string *err) {
         *err = "message 0 on /scan, at byte " + std::to_string(AFTER_FOX) +
                ", is not a foxglove.LaserScan (json): not JSON: 'NaN' at byte 43 is no JSON number (a writer puts "
                "null for NaN and the infinities)\n";
         return mcapof(FOX + chunkrecord({{messagerecord(1, 1, "{\"start_angle\":0,\"end_angle\":1,\"ranges\":[1,NaN]}"), 1}}));
     },
     1, 24 * MIB, 30},
};

void PrintTo(const hostile &h, std::ostream *os)
{
    *os << h.name;
}

class McapHostile : public ::testing::TestWithParam<hostile> {};

/* Each under an address-space limit, so that no path may allocate beyond
 * the bounds: what from-mcap says, its status, its memory and its time. */
TEST_P(McapHostile, TakesWhatARecordingCanUseAndSaysWhy)
{
    const hostile &h = GetParam();
    std::string dir = scratchdir(), file = dir + "/hostile.mcap", out = dir + "/out.rec", err;
    writefile(file, h.build(&err));
    auto began = std::chrono::steady_clock::now();
    outcome r = runcommand({"/usr/bin/prlimit", "--as=2147483648", VARDELLO_REC_BIN, "from-mcap", file, out});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(r.status, h.status) << r.err;
    if (!err.empty()) {
        std::string said = "vardello-rec: " + file + ": " + err;
        EXPECT_EQ(r.err, said);
    } else {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(exists(out), h.status == 0);
    EXPECT_LT(r.peakkb, h.mostkb) << "kB at the peak";
    EXPECT_LT(took, h.seconds) << "seconds";
}

INSTANTIATE_TEST_SUITE_P(Files, McapHostile, ::testing::ValuesIn(HOSTILE),
                         [](const ::testing::TestParamInfo<hostile> &i) { return std::string(i.param.name); });

/* Messages out of log-time order, as the reference writer puts them: the
 * frames come in the order of the reference reader's, which is log time,
 * equal times in the order of the file. */
struct ordering {
    const char *name;
    std::vector<int> times; /* tenths of a second, frame by frame */
    int chunksize;
    bool summary;
};

void PrintTo(const ordering &o, std::ostream *os)
{
    *os << o.name;
}

class McapOrder : public ::testing::TestWithParam<ordering> {};

TEST_P(McapOrder, FramesComeInLogTimeOrderAsTheReferenceReaderGivesThem)
{
    const ordering &o = GetParam();
    ASSERT_EQ(o.times.size(), (size_t)PEER_FRAMES);
    std::string dir = scratchdir(), recipe = dir + "/recipe.json", file = dir + "/peer.mcap", out = dir + "/back.rec";
    std::string times;
    for (int t : o.times)
        times += (times.empty() ? "" : ",") + std::to_string((long long)t * 100000000);
    writefile(recipe, withfields(peerrecipe(true, "zstd", o.summary, false, false, o.chunksize),
                                 "\"times\":[" + times + "]"));
    int status;
    std::string said = peer("write '" + file + "' '" + recipe + "'", &status);
    ASSERT_EQ(status, 0) << said;
    std::vector<int> order(PEER_FRAMES);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return o.times[(size_t)a] < o.times[(size_t)b]; });
    if (o.summary) {
        std::string text = peer("read '" + file + "'", &status);
        ASSERT_EQ(status, 0) << text;
        std::vector<std::string> got = lines(text);
        ASSERT_EQ(got.size(), 1u + 2 * PEER_FRAMES);
        std::vector<int> reference;
        for (int k = 0; k < PEER_FRAMES; ++k)
            reference.push_back(std::stoi(words(got[1 + (size_t)k])[2]));
        EXPECT_EQ(reference, order) << "the reference reader's order";
    }
    outcome r = rec({"from-mcap", file, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(readfile(out) == peerrecording(false, order)) << "from-mcap's frames are not in log-time order";
}

INSTANTIATE_TEST_SUITE_P(
    Files, McapOrder,
    ::testing::Values(ordering{"InOrder", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, true},
                      ordering{"OutOfOrderInOneChunk", {3, 0, 7, 1, 5, 2, 9, 4, 8, 6, 11, 10}, 0, true},
                      ordering{"ChunksThatOverlap", {0, 5, 9, 1, 6, 10, 2, 7, 11, 3, 8, 4}, 300, true},
                      ordering{"ChunksInReverse", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 100, true},
                      ordering{"EqualTimesAcrossChunks", {2, 1, 1, 2, 0, 0, 2, 1, 0, 1, 2, 0}, 200, true},
                      ordering{"WithoutSummary", {3, 0, 7, 1, 5, 2, 9, 4, 8, 6, 11, 10}, 200, false},
                      ordering{"EqualTimesWithoutSummary", {2, 1, 1, 2, 0, 0, 2, 1, 0, 1, 2, 0}, 200, false}),
    [](const ::testing::TestParamInfo<ordering> &i) { return std::string(i.param.name); });

/* A clockwise scan (a negative angle_increment) becomes the recording of
 * the counter-clockwise scan of the same beams: its frames reversed. */
TEST(Mcap, AClockwiseScanIsTheMirroredScanReversed)
{
    std::string dir = scratchdir();
    const double step = 2 * M_PI / 16;
    for (bool json : {false, true}) {
        std::string results[2];
        for (int clockwise = 0; clockwise < 2; ++clockwise) {
            /* Beams at 4, 3, ... -3 steps, or -3 ... 4 with each frame's ranges reversed. */
            std::string recipe = peerrecipe(true, "zstd", true, false, json, 0);
            char scan[300];
            snprintf(scan, sizeof scan, "\"angle_min\":%.17g,\"angle_max\":%.17g,\"angle_increment\":%.17g",
                     clockwise ? 4 * step : -3 * step, clockwise ? -3 * step : 4 * step, clockwise ? -step : step);
            size_t at = recipe.find("\"angle_min\""), end = recipe.find(",\"time_increment\"");
            recipe.replace(at, end - at, scan);
            if (clockwise) {
                /* Each frame's ranges in the other order. */
                size_t from = recipe.find("\"frames\":[") + 10;
                std::string frames = recipe.substr(from, recipe.size() - 2 - from), turned;
                for (size_t open = 0; (open = frames.find('[', open)) != std::string::npos;) {
                    size_t close = frames.find(']', open);
                    std::vector<std::string> values;
                    std::istringstream in(frames.substr(open + 1, close - open - 1));
                    for (std::string v; std::getline(in, v, ',');)
                        values.push_back(v);
                    std::reverse(values.begin(), values.end());
                    std::string joined;
                    for (const std::string &v : values)
                        joined += (joined.empty() ? "" : ",") + v;
                    turned += (turned.empty() ? "[" : ",[") + joined + "]";
                    open = close;
                }
                recipe = recipe.substr(0, from) + turned + "]}";
            }
            std::string name = dir + "/" + std::to_string(json) + std::to_string(clockwise);
            writefile(name + ".json", recipe);
            int status;
            std::string said = peer("write '" + name + ".mcap' '" + name + ".json'", &status);
            ASSERT_EQ(status, 0) << said;
            outcome r = rec({"from-mcap", name + ".mcap", name + ".rec"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            results[clockwise] = readfile(name + ".rec");
        }
        EXPECT_TRUE(results[0] == results[1]) << (json ? "json" : "cdr") << ": the clockwise scan's recording differs";
        EXPECT_TRUE(results[0] == peerrecording(json)) << (json ? "json" : "cdr");
    }
}

/* A JSON scan placed other than at the origin: converted, with one note. */
TEST(Mcap, APoseOtherThanTheIdentityIsNotedOnce)
{
    std::string dir = scratchdir(), recipe = dir + "/recipe.json", file = dir + "/posed.mcap", out = dir + "/out.rec";
    for (const char *pose : {"{\"position\":{\"x\":0.5,\"y\":0,\"z\":0},\"orientation\":{\"x\":0,\"y\":0,\"z\":0,\"w\":1}}",
                             "{\"position\":{\"x\":0,\"y\":0,\"z\":0},\"orientation\":{\"x\":0,\"y\":0,\"z\":0.7071,\"w\":0.7071}}"}) {
        writefile(recipe, withfields(peerrecipe(true, "zstd", true, false, true, 0), std::string("\"pose\":") + pose));
        int status;
        std::string said = peer("write '" + file + "' '" + recipe + "'", &status);
        ASSERT_EQ(status, 0) << said;
        outcome r = rec({"from-mcap", file, out, "--force"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "vardello-rec: note: " + file + ": message 0 on /scan has a pose other than the identity; the "
                         "scans are converted in their own frame, without it\n");
        EXPECT_TRUE(readfile(out) == peerrecording(true));
    }
}

/* to-mcap's channel offers what a ROS 2 sensor driver offers, for rosbag2's
 * player, and a start at 0 s is taken. */
TEST(Mcap, TheChannelOffersSensorDataQosAndStartsMayBeZero)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", out = dir + "/scans.mcap";
    writefile(in, recording(urg240, oddframes(0)));
    outcome r = rec({"to-mcap", in, out, "--start", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    int status;
    std::string text = peer("channels '" + out + "'", &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(text, "[{\"topic\":\"/scan\",\"metadata\":{\"offered_qos_profiles\":\"- history: 1\\n  depth: 5\\n  "
                    "reliability: 2\\n  durability: 2\\n  deadline:\\n    sec: 9223372036\\n    nsec: 854775807\\n  "
                    "lifespan:\\n    sec: 9223372036\\n    nsec: 854775807\\n  liveliness: 1\\n  "
                    "liveliness_lease_duration:\\n    sec: 9223372036\\n    nsec: 854775807\\n  "
                    "avoid_ros_namespace_conventions: false\"}}]\n");
    text = peer("read '" + out + "'", &status);
    ASSERT_EQ(status, 0) << text;
    std::vector<std::string> got = lines(text);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(words(got[1])[1], "0") << "the first message's log time";
    outcome negative = rec({"to-mcap", in, dir + "/n.mcap", "--start", "-0.5"});
    EXPECT_EQ(negative.status, 1);
    EXPECT_EQ(negative.err, "vardello-rec: --start: '-0.5' is not a number from 0 to 2147483647\n");
}

/* A message whose angle_max alone differs from the first's. */
TEST(Mcap, AnotherAngleMaxIsRefused)
{
    std::string dir = scratchdir(), file = dir + "/angles.mcap", out = dir + "/out.rec";
    laserscan s;
    s.sec = 1;
    s.nanosec = 0;
    s.frame_id = "laser";
    s.angle_min = -1.0f;
    s.angle_max = 1.0f;
    s.angle_increment = 0.5f;
    s.time_increment = 0;
    s.scan_time = 0.1f;
    s.range_min = 0.02f;
    s.range_max = 30.0f;
    s.ranges = {1, 2, 3, 4, 5};
    std::vector<unsigned char> a, b;
    encodelaserscan(&s, &a);
    s.angle_max = 1.25f;
    encodelaserscan(&s, &b);
    std::string body = schemarecord(1, LASERSCAN_NAME, "ros2msg", LASERSCAN_SCHEMA) + channelrecord(1, 1, "/scan", "cdr");
    body += chunkrecord({{messagerecord(1, 1, std::string(a.begin(), a.end())), 1},
                         {messagerecord(1, 2, std::string(b.begin(), b.end())), 1}});
    writefile(file, mcapof(body));
    outcome r = rec({"from-mcap", file, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vardello-rec: " + file + ": message 1 on /scan has other angles than the first (angle_min -1, "
                     "angle_max 1.25, angle_increment 0.5 against -1, 1, 0.5)\n");
    EXPECT_FALSE(exists(out));
}

} // namespace
