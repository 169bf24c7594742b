/*
 * The row writers of csv and segments, byte for byte against printf's own
 * %lld and %.3f, and within the room their callers keep.
 */
#include <gtest/gtest.h>

#include "../../tools/rec/rows.h"

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

/* Bytes putnumber and putfield may overwrite past their text's end. */
const int NUMBER_SLACK = 3, FIELD_SLACK = 6;

/* The text written into a buffer of marks, checked against printf's, and no
 * mark changed before it or further than slack after its end. */
void expectwritten(const char *expected, const char *at, const char *end, const char *buffer, size_t size, int slack)
{
    ASSERT_EQ((size_t)(end - at), strlen(expected)) << expected;
    EXPECT_EQ(std::string(at, end), expected);
    EXPECT_EQ(std::string(buffer, at), std::string((size_t)(at - buffer), '#')) << expected;
    EXPECT_EQ(std::string(end + slack, buffer + size), std::string((size_t)(buffer + size - end - slack), '#'))
        << expected;
}

const fieldtable &fields()
{
    static fieldtable t;
    if (t.entries.empty())
        makefields(&t);
    return t;
}

/* v by both writers, as %lld and as %lld followed by a comma. */
void expectnumber(long long v)
{
    char expected[32], buffer[64];
    snprintf(expected, sizeof expected, "%lld", v);
    std::memset(buffer, '#', sizeof buffer);
    expectwritten(expected, buffer + 8, putnumber(buffer + 8, v), buffer, sizeof buffer, NUMBER_SLACK);
    snprintf(expected, sizeof expected, "%lld,", v);
    std::memset(buffer, '#', sizeof buffer);
    expectwritten(expected, buffer + 8, putfield(&fields(), buffer + 8, v), buffer, sizeof buffer, FIELD_SLACK);
}

TEST(Rows, NumbersOfEveryDigitCountAndEdge)
{
    std::vector<long long> numbers = {0, 1, -1, 9, -9, LLONG_MAX, LLONG_MIN, LLONG_MAX - 1, LLONG_MIN + 1};
    /* Each power of ten and its neighbours, where the digit count and the
     * tables' splits change. */
    long long ten = 1;
    for (int digits = 1; digits <= 18; ++digits) {
        ten *= 10;
        for (long long v : {ten - 1, ten, ten + 1})
            numbers.insert(numbers.end(), {v, -v});
    }
    for (long long v : numbers)
        expectnumber(v);
    /* Every number a csv row holds from a scanner, and some way past. */
    for (long long v = -120000; v <= 120000; ++v)
        expectnumber(v);
}

TEST(Rows, NumbersSweptAtEveryMagnitude)
{
    std::mt19937_64 random(20240611);
    for (int k = 0; k < 200000; ++k) {
        unsigned long long bits = random();
        /* As many short numbers as long ones: the top bits cut at random. */
        long long v = (long long)(bits >> (random() % 64));
        expectnumber(random() & 1 ? -v : v);
    }
}

/* Numbers one after another, each over the last one's slack, as a row,
 * by either writer, within the room rowlimit gives. */
TEST(Rows, RowOfNumbersAsPrintfWritesIt)
{
    std::mt19937_64 random(7);
    for (int k = 0; k < 40000; ++k) {
        long long v[6];
        for (long long &x : v)
            x = (long long)(random() >> (random() % 64)) * (random() & 1 ? -1 : 1);
        char expected[160];
        snprintf(expected, sizeof expected, "%lld,%lld,%lld,%lld,%lld,%lld\n", v[0], v[1], v[2], v[3], v[4], v[5]);
        std::vector<char> row(rowlimit(6) + 1, '#');
        char *p = row.data();
        for (long long x : v) {
            if (k % 2) {
                p = putfield(&fields(), p, x);
            } else {
                p = putnumber(p, x);
                *p++ = ',';
            }
        }
        p[-1] = '\n';
        EXPECT_EQ(std::string(row.data(), p), expected);
        EXPECT_EQ(row.back(), '#') << expected;
    }
}

TEST(Rows, FixedThreeAsPrintfRoundsIt)
{
    std::vector<double> values = {0.0, -0.0, 0.0005, 0.0015, 0.0025, -0.0025, 1.0005, 2.5, 999.9995, -999.9995,
                                  1e-9, -1e-9, 123456789.0125, 1e15, -1e15};
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> spread(-10000.0, 10000.0);
    for (int k = 0; k < 20000; ++k)
        values.push_back(spread(random));
    for (double v : values) {
        char expected[64], got[64];
        snprintf(expected, sizeof expected, "%.3f", v);
        char *end = putfixed3(got, v);
        EXPECT_EQ(std::string(got, end), expected) << v;
    }
}

} // namespace
