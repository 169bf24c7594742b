/*
 * vardello-rec: the entry point. Picks the subcommand named first on the
 * command line and hands it the rest; each subcommand lives in its own file.
 */
#include "rec.h"

#include <cstring>
#include <new>
namespace {

const char *const usagetext =
    "Usage: vardello-rec SUBCOMMAND ARGUMENTS [options]\n"
    "       vardello-rec SUBCOMMAND --help    (its options)\n"
    "       vardello-rec --version\n"
    "\n"
    "Recordings:\n"
    "  info FILE                    the scanner, frames, readings and duration of a recording\n"
    "  check FILE                   whether a recording is whole, or where it is damaged\n"
    "  csv FILE                     every measured step of every frame, as CSV\n"
    "  cut FILE OUT --frames A-B    those frames as a recording of their own\n"
    "  segments FILE                the straight segments the viewer keeps in each frame, as CSV\n"
    "Conversions:\n"
    "  import-carmen LOG OUT        the FLASER lines of a CARMEN log as a recording\n"
    "  to-mcap FILE OUT.mcap        a recording as ROS 2 LaserScan messages in an MCAP file\n"
    "  from-mcap IN.mcap OUT        the LaserScan messages of an MCAP file as a recording\n"
    "  to-rosbag FILE OUT.bag       a recording as a ROS 1 bag (the package vardello-rosbag)\n"
    "  from-rosbag IN.bag OUT       the LaserScan messages of a ROS 1 bag as a recording\n"
    "The scanner:\n"
    "  record OUT                   the scanner's scans into a new recording\n"
    "  watch ZONES (FILE | --live)  zones watched for what enters them, as JSON events\n"
    "  serve (FILE | --live)        the scans for Foxglove and a browser page, live\n"
    "\n"
    "Frames are counted from 0; A-B includes both ends, A- runs to the end.\n"
    "An output that is there already is refused unless --force is given.\n";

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
        fputs(usagetext, stderr);
        return 1;
    }
    if (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help") || !strcmp(argv[1], "help")) {
        fputs(usagetext, stdout);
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
    fputs(usagetext, stderr);
    return 1;
}
