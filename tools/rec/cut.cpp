/*
 * cut: the frames A to B of a recording as a recording of their own, with
 * the input's header blocks as they were, through the viewer's writer.
 */
#include "rec.h"

int reccut(int argc, char **argv)
{
    const char *frames = nullptr;
    const optiondef defs[] = {{"frames", 0, &frames}, FORCE_OPTION};
    char *files[2];
    int args = parseargs(argc, argv, defs, 2, files, 2,
                         "  --frames A-B          the frames to keep, counted from 0, both ends included;\n"
                         "                        A- runs to the end, A alone is that frame\n"
                         "  --force               replace OUT if it is there (never the input)");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    if (!frames) {
        complain("cut needs --frames A-B");
        putsynopsis(stderr, argv[0]);
        return 1;
    }
    framerange fr;
    if (!parserange(frames, &fr))
        return 1;
    recording r;
    if (openrecording(&r, files[0], true))
        return 1;
    output o;
    if (openoutput(&o, files[1], files[0])) {
        closerecording(&r);
        return 1;
    }

    /* The loaded connection record goes out byte for byte. */
    bool ok = recordheader(o.file) == 0;
    int result = FRAME_READ;
    while (ok && (result = nextframe(&r)) == FRAME_READ) {
        int k = r.frames - 1;
        if (k >= fr.first)
            ok = recordframe(o.file) == 0;
        if (k == fr.last)
            break;
    }
    clearprogress();
    if (!ok)
        complainwrite(files[1]);
    else if (result == FRAME_BAD)
        reportbadframe(&r);
    else if (result == FRAME_END && !rangeheld(&r, &fr))
        ok = false;
    ok = ok && result != FRAME_BAD;
    closerecording(&r);
    return closeoutput(&o, ok) || !ok ? 1 : 0;
}
