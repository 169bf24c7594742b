/*
 * The choice of the frame's longest kept segment, which the viewer draws
 * again in white over its cyan end markers (extractfeatures, src/graphic).
 */
#include "Vardello.h"

pelement longestsegment(void)
{
    if (!linesarray)
        return nullptr;
    float maxlength = 0.0f;
    pelement longest = nullptr;
    /* Strict: of equal lengths the first, lowest firstpoint, wins; length 0 never does. */
    for (int i = 0; i < numelements; ++i) {
        if (linesarray[i]->length > maxlength) {
            maxlength = linesarray[i]->length;
            longest = linesarray[i];
        }
    }
    return longest;
}
