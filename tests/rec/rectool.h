/*
 * The recording tool as a user runs it: the real vardello-rec binary through
 * the tests' one runner, on fixture recordings written with the viewer's own
 * writer.
 */
#ifndef RECTOOL_H
#define RECTOOL_H

#include <string>
#include <vector>

#include "recordings.h"
#include "run.h"

/* Runs vardello-rec with args. */
outcome rec(const std::vector<std::string> &args);

/* Four steps 1..3 measured, one whole degree each, step 2 straight ahead. */
extern const scanner tiny;
/* The 240-degree scanner. */
extern const scanner urg240;
/* Five frames of urg240 with readings a scanner gives beside ordinary
 * ones: no return, its error codes, its limits and beyond them; the steps
 * it does not measure hold unmeasured. */
std::vector<frame> oddframes(long unmeasured);
/* A recording as the viewer reads it, by its measured steps. */
struct measured {
    urg_parameter_t params, sensor;
    std::vector<int> degrees;                /* of every measured step */
    std::vector<std::vector<long>> readings; /* of the measured steps, frame by frame */
};
measured loadmeasured(const std::string &file);
/* The header row and the rows of a CSV text. */
std::vector<std::string> lines(const std::string &text);

#endif
