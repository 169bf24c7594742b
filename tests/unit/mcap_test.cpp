/*
 * The MCAP reader and writer, and the LaserScan messages, in memory and
 * under the sanitizers: what the writer makes reads back message for
 * message; no cut, flipped byte or declared size makes the reader read
 * outside the file or allocate what the data does not hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "mcap.h"

namespace {

// One message as the tests send it and as they get it back, so both sides compare field by field.
// The time is the log time; writefile gives time + 1 as the other time, which readall does not
// collect.
struct written {
    uint16_t channel;
    uint32_t sequence;
    uint64_t time;
    std::string bytes;
};

/* A file of two channels, messages alternating, of the given sizes, in
 * chunks of chunksize bytes. */
std::string writefile(int compression, const std::vector<written> &messages, size_t chunksize = MCAP_CHUNK_SIZE)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    mcapwriter w;
    EXPECT_TRUE(mcapopen(&w, f, compression, "unit"));
    w.chunksize = chunksize;
    uint16_t s = mcapschema(&w, LASERSCAN_NAME, "ros2msg", LASERSCAN_SCHEMA);
    EXPECT_EQ(mcapchannel(&w, s, "/scan", "cdr"), 1);
    EXPECT_EQ(mcapchannel(&w, s, "/rear/scan", "cdr"), 2);
    for (const written &m : messages)
        EXPECT_TRUE(mcapmessage(&w, m.channel, m.sequence, m.time, m.time + 1, (const unsigned char *)m.bytes.data(),
                                m.bytes.size()));
    EXPECT_TRUE(mcapfinish(&w));
    fclose(f);
    std::string file(buffer, size);
    free(buffer);
    return file;
}

// Makes n messages that differ in channel, sequence, time, length and content, so that a swapped,
// lost or shortened one shows. With size 3000, k = 8 gives 3001 bytes on channel 1 at time 8000.
std::vector<written> messages(int n, size_t size)
{
    std::vector<written> m;
    for (int k = 0; k < n; ++k) {
        std::string bytes(size + (size_t)k % 7, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (char)(k * 31 + i * (i % 13));
        m.push_back({(uint16_t)(1 + k % 2), (uint32_t)k, 1000u * (uint64_t)k, bytes});
    }
    return m;
}

/* Every message read, then the end's result. */
int readall(const std::string &file, std::vector<written> *got, mcapreader *r, size_t limit = MCAP_CHUNK_LIMIT,
            bool logorder = false, size_t held = MCAP_HELD)
{
    if (!mcapstart(r, (const unsigned char *)file.data(), file.size(), limit, logorder))
        return MCAP_BAD;
    r->heldlimit = held;
    mcapmessageinfo m;
    int result;
    while ((result = mcapnext(r, &m)) == MCAP_MESSAGE)
        got->push_back({m.channel, m.sequence, m.logtime, std::string((const char *)m.bytes, m.size)});
    return result;
}

// Order counts: the k-th message read must be the k-th one sent, across both channels.
bool same(const std::vector<written> &a, const std::vector<written> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].channel != b[k].channel || a[k].sequence != b[k].sequence || a[k].time != b[k].time ||
            a[k].bytes != b[k].bytes)
            return false;
    return true;
}

TEST(Mcap, WhatTheWriterMakesReadsBackInEachCompression)
{
    /* 3.3 MB: four chunks. */
    std::vector<written> sent = messages(1100, 3000);
    for (int compression : {MCAP_NONE, MCAP_ZSTD, MCAP_LZ4}) {
        std::string file = writefile(compression, sent);
        std::vector<written> got;
        mcapreader r;
        EXPECT_EQ(readall(file, &got, &r), MCAP_END) << compression << ": " << r.reason;
        EXPECT_TRUE(same(got, sent)) << compression;
        EXPECT_EQ(r.chunkstarts.size(), 4u);
        ASSERT_EQ(r.channels.size(), 2u);
        EXPECT_EQ(r.channels[1].topic, "/rear/scan");
        ASSERT_NE(mcapschemaof(&r, r.channels[1].schema), nullptr);
        EXPECT_EQ(mcapschemaof(&r, r.channels[1].schema)->text, LASERSCAN_SCHEMA);
    }
}

/* Every cut of a small file in each compression, and thousands of copies
 * with a few bytes changed: the reader ends each with a reason or reads it
 * to its end, within the file. */
TEST(Mcap, CutsAndChangedBytesStayWithinTheFile)
{
    // The seed is fixed, so a failing copy is the same one on each run.
    std::mt19937 random(19);
    for (int compression : {MCAP_NONE, MCAP_ZSTD, MCAP_LZ4}) {
        std::string file = writefile(compression, messages(6, 200));
        // Runs over each proper prefix, from the empty file to one byte short. None may pass for a
        // complete file, even when all its messages are still there.
        for (size_t at = 0; at < file.size(); ++at) {
            /* A copy of its own, so that the sanitizer sees any read past the cut. */
            std::vector<unsigned char> cut(file.begin(), file.begin() + (long)at);
            mcapreader r;
            std::vector<written> got;
            std::string bytes(cut.begin(), cut.end());
            ASSERT_EQ(readall(bytes, &got, &r), MCAP_BAD) << "cut at " << at;
            EXPECT_NE(r.reason[0], '\0');
        }
        for (int k = 0; k < 1000; ++k) {
            std::string bytes = file;
            // One to four changes. The mask is 1 to 255, never 0, so each change alters its byte,
            // though two on the same byte can cancel out.
            int n = 1 + (int)(random() % 4);
            for (int i = 0; i < n; ++i)
                bytes[random() % bytes.size()] ^= (char)(1 + random() % 255);
            mcapreader r;
            std::vector<written> got;
            int result = readall(bytes, &got, &r);
            // A changed byte may land where the reader does not notice it, so reaching the end is
            // accepted too. What is not accepted is a refusal without a reason.
            EXPECT_TRUE(result == MCAP_END || (result == MCAP_BAD && r.reason[0])) << k;
        }
    }
}

/* A chunk that declares far more than its data unpacks to gets no buffer of
 * that size. */
TEST(Mcap, ADeclaredSizeIsNoAllocation)
{
    for (int compression : {MCAP_ZSTD, MCAP_LZ4}) {
        std::string file = writefile(compression, messages(4, 100));
        size_t at = 8;
        while ((unsigned char)file[at] != 0x06) {
            uint64_t len = 0;
            for (int i = 7; i >= 0; --i)
                len = len << 8 | (unsigned char)file[at + 1 + i];
            at += 9 + len;
        }
        uint64_t huge = MCAP_CHUNK_LIMIT;
        for (int i = 0; i < 8; ++i)
            file[at + 9 + 16 + i] = (char)(huge >> (8 * i));
        mcapreader r;
        std::vector<written> got;
        EXPECT_EQ(readall(file, &got, &r), MCAP_BAD);
        EXPECT_NE(strstr(r.reason, "does not unpack to the 67108864 bytes it declares"), nullptr) << r.reason;
        EXPECT_LT(r.unpacked.capacity(), (size_t)1 << 20);
        /* Above the reader's limit it is not even tried. */
        EXPECT_EQ(readall(file, &got, &r, 1 << 20), MCAP_BAD);
        EXPECT_NE(strstr(r.reason, "beyond the 1048576 this reader unpacks"), nullptr) << r.reason;
    }
}

// The values contain infinities but no NaN, which would be unequal to itself in expectsame. Two
// intensities beside many ranges make a mix-up of the two arrays visible.
laserscan scanof(size_t beams)
{
    laserscan s;
    s.sec = 1234;
    s.nanosec = 500000000;
    s.frame_id = "front_laser";
    s.angle_min = -2.0f;
    s.angle_max = 2.0f;
    s.angle_increment = 0.0061f;
    s.time_increment = 0.0001f;
    s.scan_time = 0.1f;
    s.range_min = 0.02f;
    s.range_max = 5.6f;
    for (size_t i = 0; i < beams; ++i)
        s.ranges.push_back(i % 5 == 0 ? INFINITY : 0.001f * (float)i);
    s.intensities = {1.0f, 2.0f};
    return s;
}

void expectsame(const laserscan &a, const laserscan &b)
{
    EXPECT_EQ(a.sec, b.sec);
    EXPECT_EQ(a.nanosec, b.nanosec);
    EXPECT_EQ(a.frame_id, b.frame_id);
    EXPECT_EQ(a.angle_min, b.angle_min);
    EXPECT_EQ(a.angle_max, b.angle_max);
    EXPECT_EQ(a.angle_increment, b.angle_increment);
    EXPECT_EQ(a.time_increment, b.time_increment);
    EXPECT_EQ(a.scan_time, b.scan_time);
    EXPECT_EQ(a.range_min, b.range_min);
    EXPECT_EQ(a.range_max, b.range_max);
    EXPECT_EQ(a.ranges, b.ranges);
    EXPECT_EQ(a.intensities, b.intensities);
}

/* The same message in big-endian CDR, laid out by hand. */
std::vector<unsigned char> bigendian(const laserscan &s)
{
    std::vector<unsigned char> b = {0x00, 0x00, 0x00, 0x00};
    auto u32 = [&](uint32_t v) {
        // CDR aligns relative to the first byte after the 4-byte encapsulation header, hence the
        // subtraction.
        while ((b.size() - 4) % 4)
            b.push_back(0);
        for (int i = 3; i >= 0; --i)
            b.push_back((unsigned char)(v >> (8 * i)));
    };
    auto f32 = [&](float f) {
        uint32_t v;
        memcpy(&v, &f, 4);
        u32(v);
    };
    u32((uint32_t)s.sec);
    u32(s.nanosec);
    // The string's length counts its terminating NUL: 12 for the 11 letters of front_laser.
    u32((uint32_t)s.frame_id.size() + 1);
    b.insert(b.end(), s.frame_id.begin(), s.frame_id.end());
    b.push_back(0);
    for (float f : {s.angle_min, s.angle_max, s.angle_increment, s.time_increment, s.scan_time, s.range_min, s.range_max})
        f32(f);
    u32((uint32_t)s.ranges.size());
    for (float f : s.ranges)
        f32(f);
    u32((uint32_t)s.intensities.size());
    for (float f : s.intensities)
        f32(f);
    return b;
}

TEST(LaserScan, CdrOfEitherByteOrderDecodesToTheScan)
{
    laserscan sent = scanof(726), got;
    char reason[MCAP_REASON];
    std::vector<unsigned char> little;
    encodelaserscan(&sent, &little);
    ASSERT_TRUE(decodelaserscan(little.data(), little.size(), &got, reason)) << reason;
    expectsame(got, sent);
    std::vector<unsigned char> big = bigendian(sent);
    EXPECT_EQ(big.size(), little.size());
    laserscan fromBig;
    ASSERT_TRUE(decodelaserscan(big.data(), big.size(), &fromBig, reason)) << reason;
    expectsame(fromBig, sent);
    /* Empty arrays, as a recording's scans have no intensities. */
    sent.intensities = std::vector<float>();
    sent.ranges = std::vector<float>();
    // The vector still holds the 726-beam message, so this also fails if the encoder adds to old
    // content instead of replacing it.
    encodelaserscan(&sent, &little);
    laserscan empty;
    ASSERT_TRUE(decodelaserscan(little.data(), little.size(), &empty, reason)) << reason;
    expectsame(empty, sent);
}

TEST(LaserScan, DamagedCdrIsRefused)
{
    laserscan sent = scanof(20), got;
    char reason[MCAP_REASON];
    std::vector<unsigned char> b;
    encodelaserscan(&sent, &b);
    for (size_t n = 0; n < b.size(); ++n) {
        std::vector<unsigned char> cut(b.begin(), b.begin() + (long)n);
        EXPECT_FALSE(decodelaserscan(cut.data(), cut.size(), &got, reason)) << "cut at " << n;
    }
    // Offset 12 is the header's 4 bytes plus sec and nanosec. The ranges' count is at 56: header
    // 4, then 12 for sec, nanosec and the string's length, 12 for front_laser with its NUL, and 28
    // for seven floats.
    struct row {
        size_t at;
        uint32_t value; /* little-endian, in place */
        const char *reason;
    } rows[] = {
        {0, 0x0100, "encapsulation header"},            /* XCDR2's */
        {12, 0x7fffffff, "frame_id"},                   /* the string's length */
        {12, 0, "frame_id"},                            /* no room for its NUL */
        {4 + 12 + 12 + 28, 0xffffffff, "run past"},     /* the ranges' count */
    };
    for (const row &w : rows) {
        std::vector<unsigned char> d = b;
        if (w.at == 0)
            d[1] = 0x03;
        else
            memcpy(&d[w.at], &w.value, 4);
        EXPECT_FALSE(decodelaserscan(d.data(), d.size(), &got, reason));
        EXPECT_NE(strstr(reason, w.reason), nullptr) << reason;
        // The count of 0xffffffff must be checked against the bytes left before any room is
        // reserved for it.
        EXPECT_LT(got.ranges.capacity(), 1000u);
    }
}

TEST(LaserScan, FoxgloveJsonGivesAnglesAndRanges)
{
    char reason[MCAP_REASON];
    laserscan s;
    std::string j = "{\"timestamp\":{\"sec\":1,\"nsec\":2},\"frame_id\":\"laser\",\"start_angle\":-1.5,"
                    "\"end_angle\":1.5,\"ranges\":[1.25,null,1e300,-2,\"x\"],\"intensities\":[]}";
    ASSERT_TRUE(decodefoxglovescan((const unsigned char *)j.data(), j.size(), &s, reason)) << reason;
    EXPECT_EQ(s.frame_id, "laser");
    EXPECT_EQ(s.angle_min, -1.5f);
    EXPECT_EQ(s.angle_max, 1.5f);
    // The increment is derived, not read: five ranges span four steps, so (1.5 + 1.5) / 4 = 0.75.
    EXPECT_EQ(s.angle_increment, 0.75f);
    ASSERT_EQ(s.ranges.size(), 5u);
    EXPECT_EQ(s.ranges[0], 1.25f);
    // Entries that are not numbers, null and a string, become NaN and keep their place, so later
    // beams keep their angles. 1e300 is a valid double but too large for a float, and becomes
    // infinity.
    EXPECT_TRUE(std::isnan(s.ranges[1]));
    EXPECT_EQ(s.ranges[2], INFINITY);
    EXPECT_EQ(s.ranges[3], -2.0f);
    EXPECT_TRUE(std::isnan(s.ranges[4]));
    EXPECT_EQ(s.range_max, 0.0f);
    for (std::string bad : {"", "[1,2]", "{\"start_angle\":1}", "{\"start_angle\":1,\"end_angle\":2,\"ranges\":3}",
                            "{\"start_angle\":1e999,\"end_angle\":2,\"ranges\":[]}", "{\"start_angle\":"})
        EXPECT_FALSE(decodefoxglovescan((const unsigned char *)bad.data(), bad.size(), &s, reason)) << bad;
}

/* The same file with its summary gone: the footer says there is none. */
std::string withoutsummary(const std::string &file)
{
    size_t footer = file.size() - 8 - 9 - 20;
    uint64_t summary = 0;
    for (int i = 7; i >= 0; --i)
        summary = summary << 8 | (unsigned char)file[footer + 9 + (size_t)i];
    std::string f = file.substr(0, (size_t)summary);
    f += '\x02';
    f += std::string("\x14\0\0\0\0\0\0\0", 8) + std::string(20, '\0');
    return f + file.substr(file.size() - 8);
}

/* Messages out of log-time order come out in it, equal times in the file's
 * order, by every path: one chunk sorted, overlapping chunks merged,
 * without a summary sorted in memory or walked again when already in
 * order; and past what may be held, refused. */
TEST(Mcap, MessagesComeInLogTimeOrderByEveryPath)
{
    /* Times falling back every third message, repeats among them. */
    std::vector<written> sent = messages(60, 300);
    for (size_t k = 0; k < sent.size(); ++k)
        sent[k].time = (k % 3 == 2 ? k / 2 : k * 7 % 31) * 1000;
    std::vector<written> sorted = sent;
    std::stable_sort(sorted.begin(), sorted.end(), [](const written &a, const written &b) { return a.time < b.time; });
    std::vector<written> ascending = sorted;
    for (size_t k = 0; k < ascending.size(); ++k)
        ascending[k].sequence = (uint32_t)k;
    struct row {
        const char *name;
        const std::vector<written> *sent;
        size_t chunksize;
        bool summary;
        size_t held;
        const char *refused; /* the reason's start, or null */
    } rows[] = {
        {"OneChunk", &sent, MCAP_CHUNK_SIZE, true, MCAP_HELD, nullptr},
        {"OverlappingChunks", &sent, 2000, true, MCAP_HELD, nullptr},
        {"OverlappingChunksBeyondTheLimit", &sent, 2000, true, 3000, "its chunks overlap in log time"},
        {"WithoutSummary", &sent, 2000, false, MCAP_HELD, nullptr},
        {"WithoutSummaryBeyondTheLimit", &sent, 2000, false, 5000, "its messages are out of log-time order"},
        {"InOrderWithoutSummaryBeyondTheLimit", &ascending, 2000, false, 5000, nullptr},
    };
    for (const row &w : rows) {
        for (int compression : {MCAP_NONE, MCAP_ZSTD}) {
            std::string file = writefile(compression, *w.sent, w.chunksize);
            if (!w.summary)
                file = withoutsummary(file);
            std::vector<written> got, filed;
            mcapreader r;
            int result = readall(file, &got, &r, MCAP_CHUNK_LIMIT, true, w.held);
            /* Uncompressed chunks are read where they are: merged or sorted, only
             * what was unpacked is held. */
            bool held = compression != MCAP_NONE;
            if (w.refused && held) {
                EXPECT_EQ(result, MCAP_BAD) << w.name;
                EXPECT_EQ(std::string(r.reason).substr(0, strlen(w.refused)), w.refused) << w.name << ": " << r.reason;
                EXPECT_FALSE(r.damaged) << w.name;
                continue;
            }
            EXPECT_EQ(result, MCAP_END) << w.name << " " << compression << ": " << r.reason;
            const std::vector<written> &wanted = w.sent == &sent ? sorted : ascending;
            EXPECT_TRUE(same(got, wanted)) << w.name << " " << compression;
            /* In the file's order they are as written. */
            mcapreader f;
            EXPECT_EQ(readall(file, &filed, &f), MCAP_END) << f.reason;
            EXPECT_TRUE(same(filed, *w.sent)) << w.name;
        }
    }
}

/* Overlapping chunks are merged by their chunk indexes, which must then name
 * every chunk: one index turned into a record of no known kind, with the
 * summary's CRC cleared, leaves a chunk that merging would miss. */
TEST(Mcap, MergingNeedsAnIndexForEveryChunk)
{
    std::vector<written> sent = messages(60, 300);
    for (size_t k = 0; k < sent.size(); ++k)
        sent[k].time = (k * 7 % 31) * 1000;
    std::string file = writefile(MCAP_ZSTD, sent, 2000);
    size_t footer = file.size() - 8 - 9 - 20, at = 0;
    for (int i = 7; i >= 0; --i)
        at = at << 8 | (unsigned char)file[footer + 9 + (size_t)i];
    size_t indexes = 0;
    for (size_t len; at < footer; at += 9 + len) {
        len = 0;
        for (int i = 7; i >= 0; --i)
            len = len << 8 | (unsigned char)file[at + 1 + (size_t)i];
        if (file[at] == 0x08 && indexes++ == 1)
            file[at] = 0x7f;
    }
    ASSERT_GT(indexes, 2u);
    for (int i = 0; i < 4; ++i)
        file[footer + 9 + 16 + (size_t)i] = 0;
    mcapreader r;
    std::vector<written> got;
    EXPECT_EQ(readall(file, &got, &r, MCAP_CHUNK_LIMIT, true), MCAP_BAD);
    char wanted[120];
    snprintf(wanted, sizeof wanted, "its summary's chunk indexes name %zu chunks, not the %zu chunks it holds",
             indexes - 1, indexes);
    EXPECT_EQ(std::string(r.reason).substr(0, strlen(wanted)), wanted) << r.reason;
    EXPECT_TRUE(r.damaged);
    EXPECT_TRUE(got.empty());
}

/* What is wrong in a JSON scan, and at which byte; the ranges no more than
 * asked for. */
TEST(LaserScan, WhatIsWrongInJsonIsNamedWithItsPlace)
{
    struct row {
        std::string json, reason;
    } rows[] = {
        {"{\"start_angle\":0,\"end_angle\":1,\"ranges\":[1,NaN]}",
         "not JSON: 'NaN' at byte 43 is no JSON number (a writer puts null for NaN and the infinities)"},
        {"{\"start_angle\":0,\"end_angle\":1,\"ranges\":[Infinity,1]}",
         "not JSON: 'Infinity' at byte 41 is no JSON number (a writer puts null for NaN and the infinities)"},
        {"{\"start_angle\":0,\"end_angle\":1,\"ranges\":[1,-Infinity]}",
         "not JSON: '-Infinity' at byte 43 is no JSON number (a writer puts null for NaN and the infinities)"},
        {"{\"start_angle\":0,\"end_angle\":1,\"ranges\":[1,1e400,2]}",
         "the number 1e400 at byte 43 is beyond what a double holds"},
        {"{\"start_angle\":1e999,\"end_angle\":2,\"ranges\":[]}", "the number 1e999 at byte 15 is beyond what a double holds"},
        {"{\"frame_id\":\"la\xff\",\"start_angle\":0,\"end_angle\":1,\"ranges\":[]}", "not JSON: ill-formed UTF-8 at byte 15"},
        {std::string("{\"start_angle\":0,\"end_angle\":1,\"ranges\":[]}") + '\0' + "more",
         "not JSON: a NUL at byte 43"},
        {"{\"start_angle\":0,\"end_angle\":1,\"ranges\":[]} {}", "not JSON at byte 44: syntax error while parsing value"},
        {"[1,2]", "not a JSON object"},
        {"", "not JSON: it is empty or starts with no value"},
        {"   ", "not JSON at byte 3: syntax error while parsing value"},
        {"{\"start_angle\":\"0\",\"end_angle\":1,\"ranges\":[]}", "its start_angle is not a number"},
        {"{\"start_angle\":0,\"end_angle\":1,\"ranges\":3}", "it lacks a number start_angle or end_angle, or an array of ranges"},
    };
    laserscan s;
    char reason[MCAP_REASON];
    for (const row &w : rows) {
        EXPECT_FALSE(decodefoxglovescan((const unsigned char *)w.json.data(), w.json.size(), &s, reason)) << w.json;
        EXPECT_EQ(std::string(reason).substr(0, w.reason.size()), w.reason) << w.json;
    }
    /* An empty message may come with no bytes at all. */
    EXPECT_FALSE(decodefoxglovescan(nullptr, 0, &s, reason));
    EXPECT_FALSE(decodelaserscan(nullptr, 0, &s, reason));
    /* Past the most it stops, with nothing beyond it kept. */
    std::string many = "{\"start_angle\":0,\"end_angle\":1,\"ranges\":[";
    for (int k = 0; k < 100000; ++k)
        many += "1,";
    many += "1],\"intensities\":[]}";
    EXPECT_FALSE(decodefoxglovescan((const unsigned char *)many.data(), many.size(), &s, reason, 16384));
    EXPECT_EQ(s.beams, 16385u);
    EXPECT_LE(s.ranges.capacity(), 32768u);
    ASSERT_TRUE(decodefoxglovescan((const unsigned char *)many.data(), many.size(), &s, reason, 100001)) << reason;
    EXPECT_EQ(s.beams, 100001u);
    EXPECT_FALSE(s.posed);
    std::string posed = "{\"pose\":{\"position\":{\"x\":0,\"y\":0,\"z\":0},\"orientation\":{\"x\":0,\"y\":0,\"z\":1,\"w\":0}},"
                        "\"start_angle\":0,\"end_angle\":1,\"ranges\":[1]}";
    ASSERT_TRUE(decodefoxglovescan((const unsigned char *)posed.data(), posed.size(), &s, reason)) << reason;
    EXPECT_TRUE(s.posed);
    /* CDR: the count is known before any array is made. */
    laserscan sent = scanof(2000);
    std::vector<unsigned char> b;
    encodelaserscan(&sent, &b);
    EXPECT_FALSE(decodelaserscan(b.data(), b.size(), &s, reason, 1000));
    EXPECT_EQ(s.beams, 2000u);
    EXPECT_LT(s.ranges.capacity(), 1000u);
    EXPECT_STREQ(reason, "it has 2000 ranges, more than the 1000 taken");
}

/* Every channel of the 65,535 a file may have is found by its id. */
TEST(Mcap, ChannelsAreFoundByIdAmongThousands)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    mcapwriter w;
    ASSERT_TRUE(mcapopen(&w, f, MCAP_ZSTD, "unit"));
    uint16_t s = mcapschema(&w, LASERSCAN_NAME, "ros2msg", LASERSCAN_SCHEMA);
    for (int k = 1; k <= 65535; ++k)
        ASSERT_EQ(mcapchannel(&w, s, ("/c" + std::to_string(k)).c_str(), "cdr"), k);
    for (int k = 0; k < 100000; ++k)
        ASSERT_TRUE(mcapmessage(&w, (uint16_t)(1 + k * 7919 % 65535), (uint32_t)k, (uint64_t)k, (uint64_t)k,
                                (const unsigned char *)"x", 1));
    ASSERT_TRUE(mcapfinish(&w));
    fclose(f);
    std::string file(buffer, size);
    free(buffer);
    mcapreader r;
    std::vector<written> got;
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(readall(file, &got, &r, MCAP_CHUNK_LIMIT, true), MCAP_END) << r.reason;
    for (const written &m : got)
        ASSERT_EQ(mcapchannelof(&r, m.channel)->topic, "/c" + std::to_string(m.channel));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 3.0);
    EXPECT_EQ(got.size(), 100000u);
    EXPECT_EQ(mcapchannelof(&r, 0), nullptr);
    mcapstop(&r);
}

} // namespace
