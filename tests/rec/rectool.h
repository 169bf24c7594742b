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
/* The header row and the rows of a CSV text. */
std::vector<std::string> lines(const std::string &text);

#endif
