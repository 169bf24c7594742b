/*
 * vardello-rec: the entry point. Picks the subcommand named first on the
 * command line and hands it the rest; each subcommand lives in its own file.
 */
#include "rec.h"

#include <cstring>
namespace {

// One table drives the tool: main calls toolstart, compares the first argument with the names in
// commands and returns the chosen function's result as the exit status. The usage text serves both
// help, on stdout with status 0, and a missing or unknown subcommand, on stderr with status 1.
// Nothing ties text and table together, so a new subcommand has to be added to both.
const char *const usagetext =
    "Usage:\n"
    "       vardello-rec info FILE\n"
    "       vardello-rec check FILE\n"
    "       vardello-rec csv FILE [--frames A-B]\n"
    "       vardello-rec cut FILE OUT --frames A-B\n"
    "       vardello-rec segments FILE [--frames A-B] [-p N] [-j N]\n"
    "       vardello-rec import-carmen LOG OUT [--span DEGREES] [--max-range METRES]\n"
    "       vardello-rec to-rosbag FILE OUT.bag [--topic /scan] [--frame-id laser] [--start SECONDS]\n"
    "       vardello-rec from-rosbag IN.bag OUT [--topic /scan]\n"
    "       vardello-rec to-mcap FILE OUT.mcap [--topic /scan] [--frame-id laser] [--start SECONDS]\n"
    "                    [--compression zstd|lz4|none]\n"
    "       vardello-rec from-mcap IN.mcap OUT [--topic /scan]\n"
    "       vardello-rec serve (FILE | --live [--port DEV | --tcp HOST[:PORT]]) [--listen ADDR:PORT] [--zone ZONE]\n"
    "                          [--rate X] [--loop] [--wait] [--clients N] [-p N]\n"
    "       vardello-rec record OUT [--frames N] [--seconds S] [--port DEV | --tcp HOST[:PORT]]\n"
    "       vardello-rec watch ZONE (FILE | --live) [-p N] [--events FILE] [--exec CMD | --exec-shell CMD]\n"
    "                    [--port DEV | --tcp HOST[:PORT]]\n"
    "       vardello-rec -h\n"
    "\n"
    "Frames are counted from 0; A-B includes both ends, A- runs to the end.\n";

// run gets the command line from the subcommand's name on: for "vardello-rec info FILE" argc is 2
// and argv[0] is "info".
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
    // Has to come before the comparisons below, since without arguments argv[1] is a null pointer.
    if (argc < 2) {
        fputs(usagetext, stderr);
        return 1;
    }
    if (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help") || !strcmp(argv[1], "help")) {
        fputs(usagetext, stdout);
        return 0;
    }
    for (const command &c : commands)
        if (!strcmp(argv[1], c.name))
            return c.run(argc - 1, argv + 1);
    // Names match whole and in their exact case, so "Info" and "inf" both end here.
    complain("no subcommand '%s'", argv[1]);
    fputs(usagetext, stderr);
    return 1;
}
