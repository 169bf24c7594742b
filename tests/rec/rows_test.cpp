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

/* Bytes putnumber may overwrite past its number's end. */
const int SLACK = 3;

/* The number written into a buffer of marks, checked against %lld, and no
 * mark changed before it or further than SLACK after its end. */
void expectnumber(long long v)
{
    char expected[32];
    int length = snprintf(expected, sizeof expected, "%lld", v);
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    char *at = buffer + 8;
    char *end = putnumber(at, v);
    ASSERT_EQ(end - at, length) << v;
    EXPECT_EQ(std::string(at, end), expected) << v;
    EXPECT_EQ(std::string(buffer, at), std::string(8, '#')) << v;
    EXPECT_EQ(std::string(end + SLACK, buffer + sizeof buffer), std::string(buffer + sizeof buffer - end - SLACK, '#'))
        << v;
}

TEST(Rows, NumbersOfEveryDigitCountAndEdge)
{
    std::vector<long long> numbers = {0, 1, -1, 9, -9, LLONG_MAX, LLONG_MIN, LLONG_MAX - 1, LLONG_MIN + 1};
    /* Each power of ten and its neighbours, where the digit count and the
     * table's split change. */
    for (long long ten = 10; ten <= 1000000000000000000LL; ten *= 10)
        for (long long v : {ten - 1, ten, ten + 1})
            numbers.insert(numbers.end(), {v, -v});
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

/* Numbers one after another, each over the last one's slack, as a row. */
TEST(Rows, RowOfNumbersAsPrintfWritesIt)
{
    std::mt19937_64 random(7);
    for (int k = 0; k < 20000; ++k) {
        long long v[6];
        for (long long &x : v)
            x = (long long)(random() >> (random() % 64)) * (random() & 1 ? -1 : 1);
        char expected[160];
        snprintf(expected, sizeof expected, "%lld,%lld,%lld,%lld,%lld,%lld\n", v[0], v[1], v[2], v[3], v[4], v[5]);
        std::vector<char> row(rowlimit(6), '#');
        char *p = row.data();
        for (long long x : v) {
            p = putnumber(p, x);
            *p++ = ',';
        }
        p[-1] = '\n';
        ASSERT_LE((size_t)(p - row.data()), row.size());
        EXPECT_EQ(std::string(row.data(), p), expected);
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
