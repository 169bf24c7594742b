/*
 * Unit tests of the choice of the frame's longest kept segment: the strict
 * comparison on the stored float lengths, ties, length 0, and what the
 * ordering stage hands it when nothing or several equal segments are kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "Vardello.h"
#include "segmentstate.h"

namespace {

pelement newrecord(int first, int ordnum, float length)
{
    pelement rec = (pelement)malloc(sizeof *rec);
    *rec = lato{};
    rec->ordnum = ordnum;
    rec->firstpoint = first;
    rec->lastpoint = first + 3;
    rec->length = length;
    return rec;
}

/* Owns the records and the array that each test leaves in the shared state. */
class Longest : public SegmentState {
protected:
    /* A list of kept records at firstpoints 0, 3, 6, ..., ordered into the
     * tree and laid out as the renderer does. */
    void keep(const std::vector<float> &lengths)
    {
        pelement head = nullptr, *tail = &head;
        for (size_t k = 0; k < lengths.size(); ++k) {
            *tail = newrecord(3 * (int)k, (int)k + 1, lengths[k]);
            tail = &(*tail)->pnextl;
        }
        lineslist = clean_list(head);
        createlinesarray(lineslist);
    }
};

struct LengthRow {
    const char *name;
    std::vector<float> lengths; /* in step order */
    int chosen;                 /* index into linesarray, -1 for none */
};

/* Failures name the row instead of dumping its bytes. */
void PrintTo(const LengthRow &row, std::ostream *os) { *os << row.name; }

const LengthRow lengthrows[] = {
    {"NoneKept", {}, -1},
    {"OnlyZeroLengths", {0.0f, 0.0f}, -1},
    {"OneKept", {100.0f}, 0},
    {"LongestInTheMiddle", {100.0f, 300.0f, 200.0f}, 1},
    {"LongestLast", {50.0f, 60.0f, 70.0f}, 2},
    {"EqualGreatestTakesTheLowerFirstpoint", {300.0f, 100.0f, 300.0f}, 0},
    {"TinyBeatsZero", {0.0f, 0.5f, 0.0f}, 1},
    /* Floats one unit apart at 1000 mm still differ. */
    {"OneFloatStepLonger", {1000.0f, 1000.00006f}, 1},
};

class LongestOf : public Longest, public testing::WithParamInterface<LengthRow> {};

TEST_P(LongestOf, ChoosesTheFirstOfTheLongest)
{
    const LengthRow &row = GetParam();
    keep(row.lengths);
    ASSERT_EQ(numelements, (int)row.lengths.size());
    const pelement got = longestsegment();
    if (row.chosen < 0) {
        EXPECT_EQ(got, nullptr);
    } else {
        EXPECT_EQ(got, linesarray[row.chosen]);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LongestOf, testing::ValuesIn(lengthrows),
                         [](const testing::TestParamInfo<LengthRow> &i) { return std::string(i.param.name); });

TEST_F(Longest, AllRadialLeavesNothingToChoose)
{
    pelement head = newrecord(0, 0, 500.0f);
    head->pnextl = newrecord(3, 0, 900.0f);
    lineslist = clean_list(head);
    EXPECT_EQ(lineslist, nullptr);
    EXPECT_EQ(numelements, 0);
    createlinesarray(lineslist);
    EXPECT_EQ(longestsegment(), nullptr);
}

TEST_F(Longest, NoArrayNoChoice)
{
    lineslist = newrecord(0, 1, 500.0f);
    numelements = 1;
    linesarray = nullptr; /* what a failed allocation leaves */
    EXPECT_EQ(longestsegment(), nullptr);
}

/* Equal lengths listed out of step order: the tie goes to the lower
 * firstpoint, not to the record that came first in the list. */
TEST_F(Longest, TieGoesByStepOrderNotListOrder)
{
    pelement head = newrecord(8, 1, 700.0f);
    head->pnextl = newrecord(0, 2, 700.0f);
    head->pnextl->pnextl = newrecord(4, 3, 200.0f);
    const pelement lowest = head->pnextl;
    lineslist = clean_list(head);
    createlinesarray(lineslist);
    ASSERT_EQ(numelements, 3);
    EXPECT_EQ(longestsegment(), lowest);
}

} // namespace
