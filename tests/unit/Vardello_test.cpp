/*
 * The driver's command line: every option, repeats, the help and bad-option
 * stops, and the numbers read the way atoi reads them.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Vardello.h"

namespace {

// Checks parseoptions against a table of command lines, recordframe through a socket that keeps
// write boundaries, and usage against its exact text. A row of the table holds the words after the
// program's name, the expected result and the expected values, where an empty file name stands for
// null. The values are compared only when the result is OPTIONS_RUN, so the help and bad-option
// rows just fill them in.
struct optioncase {
    std::vector<std::string> args;
    int result;
    const char *input;
    const char *output;
    int loops;
    int maxhole;
};

// GoogleTest finds this by its name and the argument's type, and shows a failing row as its
// command line instead of raw bytes.
void PrintTo(const optioncase &c, std::ostream *os)
{
    for (const std::string &a : c.args)
        *os << a << ' ';
}

class Options : public ::testing::TestWithParam<optioncase> {};

TEST_P(Options, AreReadAsTheUserMeantThem)
{
    const optioncase &c = GetParam();
    std::vector<std::string> words = {"Vardello"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of words, which must not grow or change from here on.
    for (std::string &w : words)
        argv.push_back(&w[0]);
    // main's argv also ends in a null that argc does not count.
    argv.push_back(nullptr);
    options o;
    testing::internal::CaptureStderr();
    int result = parseoptions((int)words.size(), argv.data(), &o);
    std::string diagnostic = testing::internal::GetCapturedStderr();
    // Stops here on a mismatch, since the option values mean nothing under the wrong result.
    ASSERT_EQ(result, c.result);
    // Checks both ways: a bad option must print something to stderr, and a run or help must print
    // nothing there.
    EXPECT_EQ(!diagnostic.empty(), c.result == OPTIONS_BAD) << diagnostic;
    if (result != OPTIONS_RUN)
        return;
    EXPECT_STREQ(o.input_filename ? o.input_filename : "", c.input);
    EXPECT_STREQ(o.output_filename ? o.output_filename : "", c.output);
    EXPECT_EQ(o.loops, c.loops);
    EXPECT_EQ(o.maxhole, c.maxhole);
}

// The rows pin down the order rules. A repeated option takes its last value, -i gives -1 loops
// whether -l comes before or after it, and the first of -h and a bad option decides the result.
// Numbers stop at the first character that does not fit, so "  -3x" is -3 and "abc" is 0, while
// 99999999999 is held at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(optioncase{{}, OPTIONS_RUN, "", "", 100, 5},
                      optioncase{{"-l", "3", "-p", "2"}, OPTIONS_RUN, "", "", 3, 2},
                      optioncase{{"-l", "abc"}, OPTIONS_RUN, "", "", 0, 5},
                      optioncase{{"-l", "  -3x", "-p", "+7"}, OPTIONS_RUN, "", "", -3, 7},
                      optioncase{{"-l", "12abc"}, OPTIONS_RUN, "", "", 12, 5},
                      optioncase{{"-l", "99999999999"}, OPTIONS_RUN, "", "", 2147483647, 5},
                      optioncase{{"-l", "3", "-l", "7", "-o", "a", "-o", "b"}, OPTIONS_RUN, "", "b", 7, 5},
                      optioncase{{"-i", "in.rec", "-l", "5"}, OPTIONS_RUN, "in.rec", "", -1, 5},
                      optioncase{{"-l", "5", "-i", "in.rec"}, OPTIONS_RUN, "in.rec", "", -1, 5},
                      optioncase{{"stray", "-l", "4", "more"}, OPTIONS_RUN, "", "", 4, 5},
                      optioncase{{"-ifile", "-oout"}, OPTIONS_RUN, "file", "out", -1, 5},
                      optioncase{{"-h"}, OPTIONS_HELP, "", "", 0, 0},
                      optioncase{{"-h", "-x"}, OPTIONS_HELP, "", "", 0, 0},
                      optioncase{{"-i", "in.rec", "-h"}, OPTIONS_HELP, "", "", 0, 0},
                      optioncase{{"-x", "-h"}, OPTIONS_BAD, "", "", 0, 0},
                      optioncase{{"-l"}, OPTIONS_BAD, "", "", 0, 0},
                      optioncase{{"-p", "3", "-q"}, OPTIONS_BAD, "", "", 0, 0}));

/* A frame goes out in one write even when it is wider than stdio's buffer, so
 * that a run killed between two writes cannot leave half a frame: on a
 * packet socket each write is one packet. */
TEST(FrameWriter, SendsAFrameInOneWrite)
{
    int pair[2];
    // SOCK_SEQPACKET keeps the boundaries between writes, which a pipe or a stream socket would
    // merge.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    std::vector<long> scan(1081);
    // Values past 255 make the byte order visible: the last is 1080 * 13 = 14040, stored as 216
    // and then 54.
    for (size_t k = 0; k < scan.size(); ++k)
        scan[k] = (long)(k * 13);
    long *saved = data;
    // recordframe takes its scan and position from globals, so they are set here and data is
    // handed back before scan is destroyed.
    data = scan.data();
    data_max = 1081;
    currentx = 1;
    currenty = -22;
    currentphi = 333;
    FILE *out = fdopen(pair[0], "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(recordframe(out), 0);
    std::vector<unsigned char> packet(65536);
    // Reads a single packet, so a frame split over two writes comes up short. Without MSG_DONTWAIT
    // a frame still held in the stdio buffer would hang the test instead of failing it.
    ssize_t got = recv(pair[1], packet.data(), packet.size(), MSG_DONTWAIT);
    const std::string head = "1 -22 333\n1081\n";
    // 15 bytes of header, 4 for each of the 1081 values and a closing newline: 4340 in all.
    ASSERT_EQ(got, (ssize_t)(head.size() + 4 * 1081 + 1));
    EXPECT_EQ(std::string(packet.begin(), packet.begin() + (long)head.size()), head);
    EXPECT_EQ(packet[head.size() + 4 * 1080], (unsigned char)(1080 * 13));
    EXPECT_EQ(packet[head.size() + 4 * 1080 + 1], (unsigned char)((1080 * 13) >> 8));
    EXPECT_EQ(packet[got - 1], '\n');
    // Closes pair[0] as well, which the stream has owned since fdopen.
    fclose(out);
    close(pair[1]);
    data = saved;
    currentx = currenty = currentphi = 0;
}

TEST(Usage, IsTheTenLines)
{
    testing::internal::CaptureStdout();
    usage();
    // The text is compared byte for byte, down to the two empty lines at its end.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Usage:\n"
              "       Vardello [-i <inputfile>] [-o <outputfile>] [-l <loops>] [-p <max_hole_width>]\n"
              "\n"
              "       Vardello -h\n"
              "\n"
              "Notes:\n"
              "       Default value for l is 100\n"
              "       l option is overridden by i option\n"
              "\n"
              "\n");
}

} // namespace
