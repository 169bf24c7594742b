/*
 * What the simulated scanner sees: the synthetic room of the scene simulator,
 * or the frames of a recording, read with the program's own reader and
 * served over and over.
 */
#include "simscanner.h"

#include <cstring>
#include <vector>

#include "Vardello.h"
#include "scene.h"

int source_scene(simsource *s, int degrees, unsigned seed)
{
    std::memset(s, 0, sizeof *s);
    if (scene_preset(degrees, &s->params) < 0)
        return -1;
    s->data_max = s->params.area_max_ + 1;
    s->seed = seed;
    return 0;
}

namespace {

/* The recording reader fills the program's scan buffer; here it is ours. */
int readinto(simsource *s, long *ranges)
{
    long *saved = data;
    data = ranges;
    int r = readframe(s->recording);
    data = saved;
    return r;
}

} // namespace

int source_recording(simsource *s, const char *path, std::string *why)
{
    std::memset(s, 0, sizeof *s);
    s->recording = fopen(path, "rb");
    if (!s->recording) {
        *why = std::string(path) + ": cannot open";
        return -1;
    }
    int rejected = readheader(s->recording);
    if (rejected != HEADER_ACCEPTED) {
        *why = std::string(path) + ": not a recording the program can replay (" + std::to_string(rejected) + ")";
        source_close(s);
        return -1;
    }
    s->params = params;
    s->data_max = data_max;
    s->firstframe = ftell(s->recording);
    std::vector<long> ranges((size_t)s->data_max);
    bool scans = readinto(s, ranges.data()) == SCAN_READY;
    if (s->firstframe < 0 || !scans || fseek(s->recording, s->firstframe, SEEK_SET) != 0) {
        *why = std::string(path) + ": holds no scan";
        source_close(s);
        return -1;
    }
    return 0;
}

int source_scan(simsource *s, int frame, long *ranges)
{
    if (!s->recording) {
        scene_scan(&s->params, frame, s->seed, ranges);
        return 0;
    }
    /* Read front to back; the first end met, or a damaged frame, gives the
     * length of the loop. */
    int want = s->frames ? frame % s->frames : frame;
    if (want < s->position) {
        if (fseek(s->recording, s->firstframe, SEEK_SET) != 0)
            return -1;
        s->position = 0;
    }
    while (s->position <= want) {
        if (readinto(s, ranges) == 0) {
            ++s->position;
            continue;
        }
        if (s->position == 0)
            return -1;
        s->frames = s->position;
        want = frame % s->frames;
        if (fseek(s->recording, s->firstframe, SEEK_SET) != 0)
            return -1;
        s->position = 0;
    }
    return 0;
}

void source_close(simsource *s)
{
    if (s->recording) {
        fclose(s->recording);
        closescan();
    }
    s->recording = nullptr;
}
