/*
 * The recording tool against the viewer's own window: the segments that
 * vardello-rec reports for a frame of the bundled sample are the ones whose
 * cyan end markers the viewer draws for that frame, and no others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "harness.h"

namespace {

std::string run(const std::string &command)
{
    int status = -1;
    std::string out = capture(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

struct end {
    int column, row;
    bool longest;
};

/* Where a sensor-frame point is drawn: column 600 - y/10, row 500 - x/10. */
end drawnat(int x, int y, bool longest)
{
    return {(int)lround(600 - y / 10.0), (int)lround(500 - x / 10.0), longest};
}

bool onscreen(const end &e)
{
    return e.column >= 1 && e.column <= 1198 && e.row >= 1 && e.row <= 798;
}

TEST(RecordingTool, SegmentsAreWhatTheViewerDraws)
{
    std::string dir = scratchdir(), one = dir + "/one.rec", fixture = dir + "/fixture.rec";
    for (int frame : {123, 321}) {
        std::string range = std::to_string(frame) + "-" + std::to_string(frame);
        run(std::string(VARDELLO_REC_BIN) + " cut " + VARDELLO_SAMPLE_REC + " " + one + " --frames " + range + " --force");
        /* The frame over and over, so that every frame shown is that one. */
        std::string bytes = readfile(one);
        size_t header = 5 + 1512 + 1 + 4 + 108 + 1 + 4;
        std::string repeated = bytes.substr(0, header);
        for (int k = 0; k < 200; ++k)
            repeated += bytes.substr(header);
        writefile(fixture, repeated);

        std::vector<end> ends;
        std::istringstream rows(run(std::string(VARDELLO_REC_BIN) + " segments " + one));
        std::string line;
        std::getline(rows, line);
        while (std::getline(rows, line)) {
            int k, first, last, fx, fy, lx, ly, longest;
            float length;
            ASSERT_EQ(sscanf(line.c_str(), "%d,%d,%d,%d,%d,%d,%d,%f,%d", &k, &first, &last, &fx, &fy, &lx, &ly,
                             &length, &longest),
                      9);
            ends.push_back(drawnat(fx, fy, longest));
            ends.push_back(drawnat(lx, ly, longest));
        }
        ASSERT_GT(ends.size(), 20u);

        running r = start({"-i", fixture});
        std::string window = findwindow(20);
        ASSERT_FALSE(window.empty());
        ASSERT_TRUE(waitforoutput(r, "numelements adesso vale", 3, 20));
        image img = screenshot(window);
        sendkey(window, "Escape");
        EXPECT_EQ(finish(r, 10).status, 0);

        /* Every cyan pixel is an end of a reported segment... */
        int cyan = 0;
        for (int row = 0; row < img.height; ++row)
            for (int column = 0; column < img.width; ++column) {
                if (!(img.at(column, row) == CYAN))
                    continue;
                ++cyan;
                bool known = false;
                for (const end &e : ends)
                    known = known || (std::abs(e.column - column) <= 1 && std::abs(e.row - row) <= 1);
                EXPECT_TRUE(known) << "frame " << frame << ": cyan at " << column << "," << row;
            }
        EXPECT_GT(cyan, 10) << "frame " << frame;
        /* ...and every end is cyan, but where the longest's white covers it. */
        for (const end &e : ends) {
            bool underwhite = false;
            for (const end &l : ends)
                underwhite = underwhite ||
                             (l.longest && std::abs(l.column - e.column) <= 2 && std::abs(l.row - e.row) <= 2);
            if (onscreen(e) && !underwhite) {
                EXPECT_TRUE(img.near(e.column, e.row, CYAN)) << "frame " << frame << ": " << e.column << "," << e.row;
            }
            if (onscreen(e) && e.longest) {
                EXPECT_TRUE(img.near(e.column, e.row, WHITE)) << "frame " << frame;
            }
        }
    }
}

} // namespace
