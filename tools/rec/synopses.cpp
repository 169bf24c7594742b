/*
 * Each subcommand's usage line, in the order the tool's usage lists them.
 * The tool's usage, a subcommand's help and its refusals all print from
 * here; the bag bridge links it too, as it speaks in the tool's name.
 */
#include "rec.h"

#include <cstring>

const synopsis synopses[] = {
    {"Recordings:", "info", "FILE", "the scanner, frames, readings and duration of a recording"},
    {nullptr, "check", "FILE", "whether a recording is whole, or where it is damaged"},
    {nullptr, "csv", "FILE [--frames A-B]", "every measured step of every frame, as CSV"},
    {nullptr, "cut", "FILE OUT --frames A-B [--force]", "those frames as a recording of their own"},
    {nullptr, "segments", "FILE [--frames A-B] [-p N] [-j N]",
     "the straight segments the viewer keeps in each frame, as CSV"},
    {"Conversions:", "import-carmen", "LOG OUT [--span DEGREES] [--max-range METRES] [--force]",
     "the FLASER lines of a CARMEN log as a recording"},
    {nullptr, "to-mcap",
     "FILE OUT.mcap [--topic /scan] [--frame-id laser] [--start SECONDS] [--compression zstd|lz4|none] [--force]",
     "a recording as ROS 2 LaserScan messages in an MCAP file"},
    {nullptr, "from-mcap", "IN.mcap OUT [--topic /scan] [--force]",
     "the LaserScan messages of an MCAP file as a recording"},
    {nullptr, "to-rosbag", "FILE OUT.bag [--topic /scan] [--frame-id laser] [--start SECONDS] [--force]",
     "a recording as a ROS 1 bag (the package vardello-rosbag)"},
    {nullptr, "from-rosbag", "IN.bag OUT [--topic /scan] [--force]",
     "the LaserScan messages of a ROS 1 bag as a recording"},
    {"The scanner:", "record", "OUT [--frames N] [--seconds S] [--port DEV | --tcp HOST[:PORT]] [--force]",
     "the scanner's scans into a new recording"},
    {nullptr, "watch", "ZONES (FILE | --live) [options]", "zones watched for what enters them, as JSON events"},
    {nullptr, "serve",
     "(FILE | --live [--port DEV | --tcp HOST[:PORT]]) [--listen ADDR:PORT] [--zone ZONES] [options]",
     "the scans for Foxglove and a browser page, live"},
};
const size_t nsynopses = sizeof synopses / sizeof synopses[0];

const synopsis *synopsisof(const char *name)
{
    for (const synopsis &s : synopses)
        if (!strcmp(s.name, name))
            return &s;
    return nullptr;
}

std::string mandatory(const synopsis &s)
{
    std::string out = s.name;
    if (*s.arguments)
        out += ' ';
    int depth = 0;
    for (const char *c = s.arguments; *c; ++c) {
        if (*c == ' ' && c[1] == '[' && depth == 0)
            continue; /* the space before an optional part goes with it */
        if (*c == '[')
            ++depth;
        else if (*c == ']')
            --depth;
        else if (depth == 0)
            out += *c;
    }
    return out;
}
