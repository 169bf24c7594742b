/*
 * cut: the chosen frames as a recording of their own, the header as it was;
 * the input is never overwritten, an existing output only with --force, and a
 * failed cut leaves no output behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "rectool.h"

namespace {

// Each frame has its own pose and second range, so frames cannot be mistaken for one another. The
// pose is written as text and its length varies, which is why offsets are summed frame by frame.
// The 77 lies at step 0, which tiny does not measure, and must still be copied.
std::vector<frame> fiveframes()
{
    std::vector<frame> frames;
    for (int k = 0; k < 5; ++k)
        frames.push_back({k, -k, 10 * k, {77, 1000 + k, 0, 32}});
    return frames;
}

/* A header with stale connection bytes, as a live recording carries. */
std::string stalerecording(const std::vector<frame> &frames)
{
    std::string bytes = recording(tiny, frames);
    // The connection record starts at byte 5, so this fills its bytes 400 to 599 with a changing
    // pattern. A cut that wrote a fresh header would not reproduce it.
    for (size_t at = 5 + 400; at < 5 + 600; ++at)
        bytes[at] = (char)(at * 7);
    return bytes;
}

std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    // readdir gives names in no fixed order; sorting lets the caller compare them with a plain
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Cut, KeepsTheHeaderBytesAndTheChosenFrames)
{
    std::string dir = scratchdir(), in = dir + "/in.rec";
    std::vector<frame> frames = fiveframes();
    std::string bytes = stalerecording(frames);
    writefile(in, bytes);
    struct {
        const char *range;
        int first, last;
    } rows[] = {{"1-3", 1, 3}, {"0-0", 0, 0}, {"3-", 3, 4}, {"4", 4, 4}};
    for (auto &row : rows) {
        std::string out = dir + "/out.rec";
        unlink(out.c_str());
        outcome r = rec({"cut", in, out, "--frames", row.range});
        EXPECT_EQ(r.status, 0) << row.range;
        EXPECT_EQ(r.err, "") << row.range;
        size_t from = headerbytes(tiny);
        for (int k = 0; k < row.first; ++k)
            from += framebytes(tiny, frames[k]);
        size_t to = from;
        for (int k = row.first; k <= row.last; ++k)
            to += framebytes(tiny, frames[k]);
        EXPECT_EQ(readfile(out), bytes.substr(0, headerbytes(tiny)) + bytes.substr(from, to - from)) << row.range;
        /* And the cut reads back as a whole recording of those frames. */
        outcome info = rec({"info", out});
        EXPECT_NE(info.out.find("frames: " + std::to_string(row.last - row.first + 1) + "\ncut tail: none\n"),
                  std::string::npos)
            << info.out;
    }
    EXPECT_EQ(readfile(in), bytes);
}

TEST(Cut, TheWholeFramesOfACutFile)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", out = dir + "/out.rec";
    std::string bytes = stalerecording(fiveframes());
    // Three bytes short, so frame 4 is incomplete and frames 0 to 3 are whole. A cut tail does not
    // stop a cut that stays clear of it.
    writefile(in, bytes.substr(0, bytes.size() - 3));
    outcome r = rec({"cut", in, out, "--frames", "0-3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rec({"check", out}).out, out + ": whole, 4 frames\n");
}

TEST(Cut, RefusalsLeaveEveryFileAsItWas)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", out = dir + "/out.rec", link = dir + "/link.rec";
    std::string bytes = stalerecording(fiveframes());
    writefile(in, bytes);
    writefile(out, "an older file\n");
    ASSERT_EQ(symlink("in.rec", link.c_str()), 0);
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"Input", {"cut", in, in, "--frames", "0-1"}, "vardello-rec: " + in + ": will not overwrite the input file\n"},
        {"InputThroughALink", {"cut", in, link, "--frames", "0-1"},
         "vardello-rec: " + link + ": will not overwrite the input file\n"},
        {"BeyondTheEnd", {"cut", in, out, "--frames", "3-9"},
         "vardello-rec: " + in + ": frames 3-9 asked for, but it has 5 whole frames\n"},
        {"Exists", {"cut", in, out, "--frames", "0-1"}, "vardello-rec: " + out + " exists; give --force to replace it\n"},
        {"NoRange", {"cut", in, out}, "vardello-rec: cut needs --frames A-B\nUsage: vardello-rec cut FILE OUT --frames A-B [--force]\n"},
        {"NoSuchFolder", {"cut", in, dir + "/none/out.rec", "--frames", "0-1"},
         "vardello-rec: " + dir + "/none/out.rec: cannot write: No such file or directory\n"},
    };
    for (auto &row : rows) {
        /* --force replaces only a whole cut: never the input, never on failure. */
        std::vector<std::string> args = row.args;
        if (strcmp(row.name, "Exists") != 0)
            args.push_back("--force");
        outcome r = rec(args);
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
        EXPECT_EQ(readfile(in), bytes) << row.name;
        EXPECT_EQ(readfile(out), "an older file\n") << row.name;
        EXPECT_EQ(names(dir), (std::vector<std::string>{"in.rec", "link.rec", "out.rec"})) << row.name;
    }
}

TEST(Cut, ADamagedFrameInTheRangeLeavesNoOutput)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", out = dir + "/out.rec";
    std::vector<frame> frames = fiveframes();
    std::string bytes = recording(tiny, frames);
    // The offset of frame 2, the third record, after the header and frames 0 and 1.
    size_t third = headerbytes(tiny) + framebytes(tiny, frames[0]) + framebytes(tiny, frames[1]);
    // Overwrites the first character of the pose, so the record can no longer be read as a frame
    // while its length stays the same.
    bytes[third] = 'x';
    writefile(in, bytes);
    outcome r = rec({"cut", in, out, "--frames", "0-3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Input file has an incorrect format (3)\nvardello-rec: " + in + ": frame 2 at byte " +
                         std::to_string(third) + ": not a frame record of 4 ranges\n");
    // Frames 0 and 1 are sound and come before the damage, yet no part of the cut may remain.
    EXPECT_FALSE(exists(out));
    /* Frames before the damage can still be cut. */
    EXPECT_EQ(rec({"cut", in, out, "--frames", "0-1"}).status, 0);
    EXPECT_EQ(rec({"check", out}).status, 0);
}

} // namespace
