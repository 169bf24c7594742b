/*
 * A test base that starts with no segments and releases whatever tree and
 * array a test leaves in the program-wide segment state.
 */
#ifndef SEGMENTSTATE_H
#define SEGMENTSTATE_H

#include <gtest/gtest.h>

#include <cstdlib>

#include "Vardello.h"

class SegmentState : public testing::Test {
  protected:
    void SetUp() override
    {
        numelements = 0;
        lineslist = nullptr;
        linesarray = nullptr;
    }
    void TearDown() override
    {
        destroytree(lineslist);
        lineslist = nullptr;
        free(linesarray);
        linesarray = nullptr;
        numelements = 0;
    }
};

#endif
