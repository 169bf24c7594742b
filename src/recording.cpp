/*
 * The recording format's one writer: the header of the scanner in use and
 * one frame of the scan in data. src/urg reads what this writes.
 */
#include "Vardello.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

int recordheader(FILE *outfile)
{
    unsigned char urgblock[URG_T_IMAGE_SIZE];
    unsigned char paramsblock[URG_PARAMETER_IMAGE_SIZE];
    urgimage(urgblock);
    urg_packParameters(&params, paramsblock);
    fprintf(outfile, "%d\n", URG_T_IMAGE_SIZE);
    fwrite(urgblock, 1, sizeof urgblock, outfile);
    fputc('\n', outfile);
    fprintf(outfile, "%d\n", URG_PARAMETER_IMAGE_SIZE);
    fwrite(paramsblock, 1, sizeof paramsblock, outfile);
    fputc('\n', outfile);
    fprintf(outfile, "%d\n", data_max);
    return fflush(outfile) == 0 && !ferror(outfile) ? RECORD_WRITTEN : RECORD_FAILED;
}

int recordframe(FILE *outfile)
{
    /* The whole frame goes out in one write, so that a run killed at any
     * moment leaves whole frames; stdio would split one above its buffer. */
    static unsigned char *frame = nullptr;
    static size_t capacity = 0;
    size_t need = 40 + 4 * (size_t)data_max;
    if (need > capacity) {
        unsigned char *grown = (unsigned char *)realloc(frame, need);
        if (!grown)
            return RECORD_FAILED;
        frame = grown;
        capacity = need;
    }
    int n = snprintf((char *)frame, capacity, "%d %d %d\n%d\n", currentx, currenty, currentphi, data_max);
    size_t length = (size_t)n;
    for (int k = 0; k < data_max; ++k) {
        uint32_t v = (uint32_t)data[k];
        for (int shift = 0; shift < 32; shift += 8)
            frame[length++] = (unsigned char)(v >> shift);
    }
    frame[length++] = '\n';

    if (fflush(outfile) != 0 || ferror(outfile))
        return RECORD_FAILED;
    int fd = fileno(outfile);
    if (fd < 0) /* a stream with no file behind it, such as a memory stream */
        return fwrite(frame, 1, length, outfile) == length && fflush(outfile) == 0 ? RECORD_WRITTEN : RECORD_FAILED;
    off_t before = lseek(fd, 0, SEEK_CUR);
    size_t done = 0;
    while (done < length) {
        ssize_t w = write(fd, frame + done, length - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            /* A full disk or a file-size limit: take back the part that got
             * out, so that the recording still ends with a whole frame. */
            if (done > 0 && before >= 0 && ftruncate(fd, before) == 0)
                lseek(fd, before, SEEK_SET);
            return RECORD_FAILED;
        }
        done += (size_t)w;
    }
    return RECORD_WRITTEN;
}
