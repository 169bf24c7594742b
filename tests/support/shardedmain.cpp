/*
 * The unit tests' main. Their cases are independent, and many mostly wait (a
 * silent scanner's timeout, a paced line), so a run of the whole binary runs
 * them in shards side by side, each a process of its own started through the
 * runner, and reports them as one run: the shards' own lines, and the totals.
 * A run that picks its cases (a filter, as CTest's runs give), lists them,
 * writes a report file, or is a shard already, runs as GoogleTest's own main
 * would; so does one with UNIT_TESTS_ONE_PROCESS set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace {

bool wholerun()
{
    if (getenv("GTEST_TOTAL_SHARDS") || getenv("GTEST_SHARD_INDEX") || getenv("UNIT_TESTS_ONE_PROCESS") ||
        getenv("GTEST_OUTPUT"))
        return false;
#ifdef GTEST_FLAG_GET
    return GTEST_FLAG_GET(filter) == "*" && !GTEST_FLAG_GET(list_tests) && GTEST_FLAG_GET(output).empty();
#else
    return ::testing::GTEST_FLAG(filter) == "*" && !::testing::GTEST_FLAG(list_tests) &&
           ::testing::GTEST_FLAG(output).empty();
#endif
}

bool startswith(const std::string &line, const char *prefix)
{
    return line.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    if (!wholerun())
        return RUN_ALL_TESTS();

    /* As many as there are cores to share, and no more than the waits need. */
    int shards = std::max(1, std::min(8, (int)std::thread::hardware_concurrency() / 2));
    /* The binary itself, by its own name (scratch folders are named after it). */
    std::error_code unreadable;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", unreadable).string();
    if (!unreadable)
        args[0] = self;
    double start = now();
    std::string total = std::to_string(shards);
    std::vector<running> runs;
    for (int i = 0; i < shards; ++i) {
        std::string index = std::to_string(i);
        startup how;
        how.env = {{"GTEST_TOTAL_SHARDS", total.c_str()}, {"GTEST_SHARD_INDEX", index.c_str()}};
        runs.push_back(startcaptured(args, how));
    }
    int tests = 0, failed = 0;
    for (int i = 0; i < shards; ++i) {
        outcome o = finish(runs[(size_t)i], 3600);
        size_t at = 0;
        bool summed = false;
        while (at < o.out.size()) {
            size_t end = o.out.find('\n', at);
            std::string line = o.out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            at = end == std::string::npos ? o.out.size() : end + 1;
            int n = 0;
            if (startswith(line, "[==========] ") && sscanf(line.c_str(), "[==========] %d test", &n) == 1 &&
                line.find(" ran.") != std::string::npos) {
                tests += n;
                summed = true;
                continue;
            }
            if (startswith(line, "[  PASSED  ] "))
                continue;
            fputs(line.c_str(), stdout);
        }
        fflush(stdout);
        fputs(o.err.c_str(), stderr);
        fflush(stderr);
        if (o.status != 0 || !summed) {
            ++failed;
            printf("[  FAILED  ] shard %d of %d ended with status %d\n", i + 1, shards, o.status);
        }
    }
    printf("[==========] %d tests ran in %d shards. (%.0f ms total)\n", tests, shards, (now() - start) * 1000);
    if (failed)
        return 1;
    printf("[  PASSED  ] %d tests.\n", tests);
    return 0;
}
