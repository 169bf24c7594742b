/*
 * to-rosbag and from-rosbag run the ROS bag bridge, vardello-rosbag, a
 * program of its own so that this tool needs no ROS library. It is looked
 * for beside this program first, so that a build folder works as an
 * installed system does, then where the package installs it.
 */
#include "rec.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const BRIDGE = "vardello-rosbag";

std::string bridgepath(void)
{
    std::vector<std::string> candidates;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self, (size_t)(strrchr(self, '/') - self));
        candidates.push_back(dir + "/" + BRIDGE);
        candidates.push_back(dir + "/../" VARDELLO_LIBEXECDIR "/" + BRIDGE);
    }
    candidates.push_back(std::string(VARDELLO_FULL_LIBEXECDIR "/") + BRIDGE);
    for (const std::string &c : candidates)
        if (access(c.c_str(), X_OK) == 0)
            return c;
    return "";
}

/* Replaces this process by the bridge, with the arguments as they came:
 * its messages, status and signals are the subcommand's own. */
int runbridge(int argc, char **argv)
{
    std::string bridge = bridgepath();
    if (bridge.empty()) {
        complain("%s needs the ROS bag bridge, %s, which is not installed: install the Debian package %s, or "
                 "install librosbag-dev and libsensor-msgs-dev (scripts/deps test does) and build it again",
                 argv[0], BRIDGE, BRIDGE);
        return 1;
    }
    std::vector<char *> args;
    args.push_back(&bridge[0]);
    for (int k = 0; k < argc; ++k)
        args.push_back(argv[k]);
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    execv(bridge.c_str(), args.data());
    complain("%s: cannot run %s: %s", argv[0], bridge.c_str(), strerror(errno));
    return 1;
}

} // namespace

int rectorosbag(int argc, char **argv)
{
    return runbridge(argc, argv);
}

int recfromrosbag(int argc, char **argv)
{
    return runbridge(argc, argv);
}
