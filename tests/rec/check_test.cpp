/*
 * check: a whole recording passes; every other one is refused with the
 * viewer's message where it has one and the frame and byte of the first
 * problem.
 */
#include <gtest/gtest.h>

#include "rectool.h"

namespace {

// Messages count frames from 0, so these are frames 0, 1 and 2, each with the 4 ranges that the
// refusals name. Changing the pose of frame 1 moves its count, which the WrongCount case finds by
// a fixed distance.
const std::vector<frame> threeframes = {
    {0, 0, 0, {0, 1000, 1200, 1400}},
    {-5, 17, 90, {0, 32, 10, 9}}, /* ranges that are white-space bytes */
    {0, 0, 0, {0, 900, 0, 800}},
};

// Offsets as text, ready to be joined into the expected messages. They are built at start-up and
// read by the cases table, so they must stay above it: variables in one source file are
// initialised in the order of their definitions.
std::string header = std::to_string(headerbytes(tiny));
// Frame 1 starts after the header and frame 0.
std::string frame1 = std::to_string(headerbytes(tiny) + framebytes(tiny, threeframes[0]));
// The size of the undamaged file, and so the offset at which appended bytes begin.
std::string frame3 = std::to_string(headerbytes(tiny) + framebytes(tiny, threeframes[0]) +
                                    framebytes(tiny, threeframes[1]) + framebytes(tiny, threeframes[2]));

struct checkcase {
    const char *name;
    // A plain function pointer, so a lambda here can capture nothing; the offsets it needs have to
    // be file-level variables such as frame1.
    void (*damage)(std::string &bytes);
    int status;
    std::string out; /* after the file name */
    std::string err; /* "F" stands for the file */
};

const checkcase cases[] = {
    {"Whole", [](std::string &) {}, 0, ": whole, 3 frames\n", ""},
    {"HeaderOnly", [](std::string &b) { b.resize(headerbytes(tiny)); }, 0, ": whole, 0 frames\n", ""},
    {"LastNewlineMissing", [](std::string &b) { b.pop_back(); }, 1, "",
     "vardello-rec: F: frame 2 at byte " + std::to_string(std::stoul(frame3) - 1) +
         ": the frame record's closing newline is missing\n"},
    {"CutInsideData", [](std::string &b) { b.resize(b.size() - 5); }, 1, "",
     "vardello-rec: F: frame 2 at byte " + std::to_string(headerbytes(tiny) + framebytes(tiny, threeframes[0]) +
                                                           framebytes(tiny, threeframes[1])) +
         ": a cut tail of " + std::to_string(framebytes(tiny, threeframes[2]) - 5) +
         " bytes after the last whole frame\n"},
    {"CutInsidePose", [](std::string &b) { b += "0 0"; }, 1, "",
     "vardello-rec: F: frame 3 at byte " + frame3 + ": a cut tail of 3 bytes after the last whole frame\n"},
    {"TrailingText", [](std::string &b) { b += "end\n"; }, 1, "",
     "Input file has an incorrect format (3)\nvardello-rec: F: frame 3 at byte " + frame3 +
         ": not a frame record of 4 ranges\n"},
    {"WrongCount", [](std::string &b) { b.replace(std::stoul(frame1) + 9, 1, "3"); }, 1, "",
     "Input file has an incorrect format (3)\nvardello-rec: F: frame 1 at byte " + frame1 +
         ": not a frame record of 4 ranges\n"},
    {"Empty", [](std::string &b) { b.clear(); }, 1, "",
     "vardello-rec: F: the header is refused at byte 0: the file is empty\n"},
    {"Text", [](std::string &b) { b = "hello, world\n"; }, 1, "",
     "vardello-rec: F: the header is refused at byte 0: it does not start "
     "with the connection record's size, 1512\n"},
    {"SecondSize", [](std::string &b) { b.replace(5 + 1512 + 1, 3, "107"); }, 1, "",
     "vardello-rec: F: the header is refused at byte 1522: the parameter "
     "record's size, 108, does not follow the connection record\n"},
    {"StepRange", [](std::string &b) { b[5 + 1512 + 5 + 92] = 9; }, 1, "",
     "vardello-rec: F: the header is refused at byte " + header +
         ": its scan length or step range cannot be processed\n"},
    {"CutInHeader", [](std::string &b) { b.resize(1000); }, 1, "",
     "vardello-rec: F: the header is refused at byte 1000: the file ends "
     "inside the header\n"},
};

/* By name in test listings, not as a dump of its bytes. */
void PrintTo(const checkcase &c, std::ostream *os)
{
    *os << c.name;
}

class Check : public testing::TestWithParam<checkcase> {};

TEST_P(Check, StatusAndFirstProblem)
{
    const checkcase &c = GetParam();
    std::string file = scratchdir() + "/f.rec";
    // Built anew for each case, so that one case's damage cannot reach another.
    std::string bytes = recording(tiny, threeframes);
    c.damage(bytes);
    writefile(file, bytes);
    outcome r = rec({"check", file});
    EXPECT_EQ(r.status, c.status);
    // A refused recording must print nothing on standard output; its row leaves out empty.
    EXPECT_EQ(r.out, c.out.empty() ? "" : file + c.out);
    std::string err = c.err;
    // F is matched only between its colons, so no other text is touched. Each round replaces one
    // and searches again from the front; an empty err goes through no round at all.
    for (size_t at; (at = err.find(": F:")) != std::string::npos;)
        err.replace(at, 4, ": " + file + ":");
    EXPECT_EQ(r.err, err);
}

// GoogleTest ends the test's name with this string, as in
// Recordings/Check.StatusAndFirstProblem/Whole, so case names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recordings, Check, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<checkcase> &i) { return std::string(i.param.name); });

} // namespace
