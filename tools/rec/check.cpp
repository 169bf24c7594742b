/*
 * check: reads a recording exactly as the viewer replays it, and passes it
 * only when it is whole: a header the viewer accepts, then whole frame
 * records, each with its closing newline, up to the last byte. Otherwise it names the first problem, its
 * frame and its byte offset.
 */
#include "rec.h"

int reccheck(int argc, char **argv)
{
    char *file;
    int args = parseargs(argc, argv, nullptr, 0, &file, 1,
                         "Status 0 only for a whole recording; otherwise the first problem, its frame and byte.");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    recording r;
    if (openrecording(&r, file, true))
        return 1;
    int result;
    while ((result = nextframe(&r)) == FRAME_READ) {
    }
    clearprogress();
    int status = 1;
    if (result == FRAME_BAD) {
        reportbadframe(&r);
    } else if (tailbytes(&r) > 0) {
        /* The viewer plays up to a cut tail without a word. */
        complain("%s: frame %d at byte %lld: a cut tail of %lld %s after the last whole frame", file, r.frames, r.end,
                 tailbytes(&r), bytesword(tailbytes(&r)));
    } else if (!r.closed) {
        complain("%s: frame %d at byte %lld: the frame record's closing newline is missing", file, r.frames - 1,
                 r.end);
    } else {
        printf("%s: whole, %d frames\n", file, r.frames);
        status = 0;
    }
    closerecording(&r);
    return status;
}
