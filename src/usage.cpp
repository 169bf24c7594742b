/*
 * The command line: its options, and the usage text that -h and a bad
 * option print.
 */
#include "Vardello.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

/* Like atoi, but a number beyond the range of int stops at its limit. */
int readcount(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

} // namespace

int parseoptions(int argc, char **argv, options *opts)
{
    opts->input_filename = nullptr;
    opts->output_filename = nullptr;
    opts->loops = DEFAULT_LOOPS;
    opts->maxhole = DEFAULT_MAXHOLE;
    optind = 0; /* 0, not 1: glibc then also forgets a half-read option group */
    int c;
    while ((c = getopt(argc, argv, "i:o:l:hp:")) != -1) {
        switch (c) {
        case 'i': opts->input_filename = optarg; break;
        case 'o': opts->output_filename = optarg; break;
        case 'l': opts->loops = readcount(optarg); break;
        case 'p': opts->maxhole = readcount(optarg); break;
        case 'h': return OPTIONS_HELP;
        default: return OPTIONS_BAD;
        }
    }
    /* A replay runs to the end of its recording, whatever -l said. */
    if (opts->input_filename)
        opts->loops = -1;
    return OPTIONS_RUN;
}

void usage(void)
{
    fputs("Usage:\n"
          "       Vardello [-i <inputfile>] [-o <outputfile>] [-l <loops>] [-p <max_hole_width>]\n"
          "\n"
          "       Vardello -h\n"
          "\n"
          "Notes:\n"
          "       Default value for l is 100\n"
          "       l option is overridden by i option\n"
          "\n"
          "\n",
          stdout);
}
