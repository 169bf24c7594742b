/*
 * vardello-rosbag: the ROS bag bridge, run by vardello-rec to-rosbag and
 * from-rosbag with their arguments; it speaks in vardello-rec's name.
 */
#include "rec.h"

#include <cstring>

int main(int argc, char **argv)
{
    toolstart();
    if (argc >= 2 && !strcmp(argv[1], "to-rosbag"))
        return bagfromrecording(argc - 1, argv + 1);
    if (argc >= 2 && !strcmp(argv[1], "from-rosbag"))
        return recordingfrombag(argc - 1, argv + 1);
    fputs("Usage: vardello-rosbag to-rosbag|from-rosbag ARGUMENTS (run by vardello-rec)\n", stderr);
    return 1;
}
