/*
 * vardello-rec: the entry point. Picks the subcommand named first on the
 * command line and hands it the rest; each subcommand lives in its own file.
 */
#include "rec.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#ifndef VARDELLO_ROSBAG
/* Built without the bag library: the subcommands say how to get them. */
static int withoutrosbag(int argc, char **argv)
{
    (void)argc;
    complain("%s: this vardello-rec was built without the ROS bag library; install librosbag-dev and "
             "libsensor-msgs-dev (scripts/deps test does) and build it again",
             argv[0]);
    return 1;
}
int rectorosbag(int argc, char **argv)
{
    return withoutrosbag(argc, argv);
}
int recfromrosbag(int argc, char **argv)
{
    return withoutrosbag(argc, argv);
}
#endif

namespace {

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
    "       vardello-rec record OUT [--frames N] [--seconds S] [--port DEV | --tcp HOST[:PORT]]\n"
    "       vardello-rec watch ZONE (FILE | --live) [-p N] [--events FILE] [--exec CMD | --exec-shell CMD]\n"
    "                    [--port DEV | --tcp HOST[:PORT]]\n"
    "       vardello-rec -h\n"
    "\n"
    "Frames are counted from 0; A-B includes both ends, A- runs to the end.\n";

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
    {"record", recrecord},
    {"watch", recwatch},
};

} // namespace

int main(int argc, char **argv)
{
    /* A file that a closed standard stream's number would go to could
     * receive another stream's lines; the null device takes that number. */
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        if (fd == STDOUT_FILENO)
            stdoutclosed = true;
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            return 1;
    }
    /* A file-size limit is a write failure, reported like any other. */
    signal(SIGXFSZ, SIG_IGN);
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
    complain("no subcommand '%s'", argv[1]);
    fputs(usagetext, stderr);
    return 1;
}
