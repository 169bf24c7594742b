/*
 * The recording tool's run and the fixtures of its tests.
 */
#include "rectool.h"

#include <gtest/gtest.h>

#include <sstream>


const scanner tiny = {"TINY", 20, 5600, 360, 1, 3, 2, 600, 4};

outcome rec(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {VARDELLO_REC_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runcommand(argv);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}
