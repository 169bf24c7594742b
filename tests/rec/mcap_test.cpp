/*
 * to-mcap and from-mcap, held to independent peers: the MCAP format's
 * reference reader and writer and ROS 2's CDR decoder from npm
 * (tests/mcap/peer.js) read every file written here and write the files read
 * here; a recording survives the round trip; damaged files are refused with
 * the place of the damage and leave no output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Vardello.h"
#include "rectool.h"

namespace {

std::string peer(const std::string &args, int *status)
{
    std::string out;
    FILE *p = popen(("node '" MCAP_PEER "' " + args + " 2>&1").c_str(), "r");
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    *status = pclose(p);
    return out;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

/* The recording as the viewer reads it. */
struct loaded {
    urg_parameter_t params, angles;
    std::vector<std::vector<long>> readings; /* of the measured steps */
};
loaded load(const std::string &file)
{
    loaded l;
    FILE *f = fopen(file.c_str(), "rb");
    EXPECT_TRUE(f) << file;
    if (!f)
        return l;
    EXPECT_EQ(readheader(f), 0);
    l.params = params;
    l.angles = urg.parameters_;
    std::vector<long> scan(data_max);
    data = scan.data();
    while (readframe(f) == 0)
        l.readings.emplace_back(scan.begin() + params.area_min_, scan.begin() + params.area_max_ + 1);
    fclose(f);
    closescan();
    data = nullptr;
    return l;
}

/* The 240-degree scanner, with readings a scanner gives beside ordinary
 * ones: no return, its error codes, its limits and beyond them. */
const scanner urg240 = {"URG-04LX", 20, 5600, 1024, 44, 725, 384, 600, 726};
std::vector<frame> oddframes()
{
    std::vector<frame> frames;
    const long odd[] = {0, 1, 7, 19, 20, 21, 5599, 5600, 5601, 99999, 1234567, 16000000};
    for (int k = 0; k < 5; ++k) {
        frame f = {k, 2 * k, 3 * k, std::vector<long>(726, 0)};
        for (int i = 44; i < 726; ++i)
            f.ranges[i] = (i * 131 + k * 977) % 6000;
        for (size_t j = 0; j < sizeof odd / sizeof *odd; ++j)
            f.ranges[44 + 50 * j + k] = odd[j];
        frames.push_back(f);
    }
    return frames;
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
        writefile(in, recording(urg240, oddframes()));
    outcome r = rec({"to-mcap", in, out, "--compression", p.compression, "--start", "5.5", "--topic", "/front/scan",
                    "--frame-id", "front_laser"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    int status;
    std::string text = peer("read '" + out + "'", &status);
    ASSERT_EQ(status, 0) << text;
    std::vector<std::string> got = lines(text);
    loaded l = load(in);
    size_t n = l.readings.size();
    ASSERT_EQ(got.size(), 1 + 2 * n);
    /* The sample's 1.1 MB of messages fill two chunks. */
    char summary[300];
    snprintf(summary, sizeof summary,
             "summary messages=%zu chunks=%d statistics-chunks=%d compression=%s "
             "schema=sensor_msgs/msg/LaserScan/ros2msg channel=/front/scan/cdr profile=ros2",
             n, p.odd ? 1 : 2, p.odd ? 1 : 2, p.compression);
    EXPECT_EQ(got[0], summary);

    const urg_parameter_t &a = l.angles, &q = l.params;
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

/* The recording such a file describes, as the fixture writer makes it. */
std::string peerrecording(bool json)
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
    return recording(s, frames);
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
    std::vector<frame> frames = oddframes();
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
    loaded a = load(VARDELLO_SAMPLE), b = load(out);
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
    writefile(in, recording(urg240, oddframes()));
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
    writefile(in, recording(urg240, oddframes()));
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
    ASSERT_EQ(system(run.c_str()), 0) << run;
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
    writefile(in, recording(urg240, oddframes()));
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

} // namespace
