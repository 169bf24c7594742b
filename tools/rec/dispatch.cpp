/*
 * vardello-rec: the entry point. Picks the subcommand named first on the
 * command line and hands it the rest; each subcommand lives in its own file,
 * its usage line in synopses.cpp.
 */
#include "rec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
namespace {

const char *const usagehead = "Usage: vardello-rec SUBCOMMAND ARGUMENTS [options]\n"
                              "       vardello-rec SUBCOMMAND --help    (its options)\n"
                              "       vardello-rec --version\n"
                              "\n";
const char *const usagetail = "\n"
                              "Frames are counted from 0; A-B includes both ends, A- runs to the end.\n"
                              "An output that is there already is refused unless --force is given.\n";
/* Where the summaries start: past the longest subcommand and what it must be given. */
const size_t SUMMARY_COLUMN = 31;

/* The subcommands as their usage lines give them, each with what it makes. */
void putusage(FILE *to)
{
    std::string text = usagehead;
    for (size_t k = 0; k < nsynopses; ++k) {
        const synopsis &s = synopses[k];
        if (s.heading)
            text += std::string(s.heading) + "\n";
        std::string line = "  " + mandatory(s);
        line.resize(std::max(line.size() + 1, SUMMARY_COLUMN), ' ');
        text += line + s.summary + "\n";
    }
    text += usagetail;
    fputs(text.c_str(), to);
}

struct command {
    const char *name;
    int (*run)(int argc, char **argv);
};
const command commands[] = {
    {"info", recinfo},
    {"check", reccheck},
    {"csv", reccsv},
    {"cut", reccut},
    {"segments", recsegments},
    {"import-carmen", recimportcarmen},
    {"to-rosbag", rectorosbag},
    {"from-rosbag", recfromrosbag},
    {"to-mcap", rectomcap},
    {"from-mcap", recfrommcap},
    {"serve", recserve},
    {"record", recrecord},
    {"watch", recwatch},
};

} // namespace

int main(int argc, char **argv)
{
    toolstart();
    if (argc < 2) {
        putusage(stderr);
        return 1;
    }
    if (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help") || !strcmp(argv[1], "help")) {
        putusage(stdout);
        return 0;
    }
    if (!strcmp(argv[1], "--version")) {
        printf("%s %s\n", REC_NAME, VARDELLO_VERSION);
        return 0;
    }
    for (const command &c : commands)
        if (!strcmp(argv[1], c.name)) {
            /* Most failed allocations end the run where they happen (see
             * toolstart); this is for the rest, an impossible size say. */
            try {
                return c.run(argc - 1, argv + 1);
            } catch (const std::bad_alloc &) {
                return outofmemory();
            }
        }
    complain("no subcommand '%s'", argv[1]);
    putusage(stderr);
    return 1;
}
