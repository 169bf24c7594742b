/*
 * The stroke font's metrics: every digit has strokes, standing on the baseline
 * within one unit of height and the left seven eighths of its cell.
 */
#include <gtest/gtest.h>

#include "strokefont.h"

TEST(StrokeFont, DigitsFitTheirCells)
{
    for (int c = '0'; c <= '9'; ++c) {
        SCOPED_TRACE(std::string(1, (char)c));
        const float *g = strokefont_glyph(c);
        ASSERT_NE(g, nullptr);
        int points = 0;
        float top = 0, bottom = 1;
        bool previousend = false;
        for (int k = 0;; k += 2) {
            bool end = g[k] < 0;
            if (end && previousend)
                break;
            previousend = end;
            if (end)
                continue;
            ++points;
            EXPECT_GE(g[k], 0.0f);
            EXPECT_LE(g[k], 0.875f);
            EXPECT_GE(g[k + 1], -0.25f);
            EXPECT_LE(g[k + 1], 1.0f);
            top = std::max(top, g[k + 1]);
            bottom = std::min(bottom, g[k + 1]);
        }
        EXPECT_GE(points, 2);
        EXPECT_EQ(top, 1.0f);    /* digits reach the top of the cell */
        EXPECT_EQ(bottom, 0.0f); /* and stand on the baseline */
    }
    EXPECT_EQ(strokefont_glyph('A'), nullptr);
    EXPECT_EQ(strokefont_glyph(' '), nullptr);
}
