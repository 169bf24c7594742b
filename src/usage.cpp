/*
 * The usage text that -h and a bad option print.
 */
#include "Vardello.h"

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
