/*
 * import-carmen: the FLASER lines of a CARMEN log (the text format of the
 * classic public SLAM datasets) as a recording. Each line holds the beam
 * count, that many ranges in metres, then the robot's and the odometry's
 * poses, a time stamp, the host and the logger's time stamp; every other
 * line is skipped.
 */
#include "rec.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

enum {
    TRAILING_FIELDS = 9, /* two poses of three, time stamp, host, logger time stamp */
    HOST_FIELD = 7,      /* the one of them that is not a number */
    CARMEN_RPM = 600,    /* a log does not say its rate: 10 scans a second */
    CARMEN_MIN_RANGE = 1 /* mm: every reading but "no return" counts */
};
const double DEFAULT_SPAN = 180.0;     /* degrees */
const double DEFAULT_MAX_RANGE = 80.0; /* metres */

std::vector<char *> fieldsof(char *line)
{
    std::vector<char *> fields;
    char *p = line;
    while (*p) {
        while (*p && isspace((unsigned char)*p))
            ++p;
        if (!*p)
            break;
        fields.push_back(p);
        while (*p && !isspace((unsigned char)*p))
            ++p;
        if (*p)
            *p++ = '\0';
    }
    return fields;
}

bool number(const char *text, double *value)
{
    char *end;
    errno = 0;
    *value = strtod(text, &end);
    return end != text && *end == '\0';
}

enum { LINE_NONE = 0, LINE_WHOLE = 1, LINE_CUT = 2, LINE_TOO_LONG = 3 };
enum { MAX_LINE = 4 << 20 }; /* bytes; 16,384 beams of any sane notation fit many times */

/* The next line without its newline: LINE_WHOLE, LINE_CUT when the file
 * ends before its newline, LINE_TOO_LONG as soon as it is, or LINE_NONE at
 * the end. */
int readline(FILE *f, std::string *line)
{
    line->clear();
    int c;
    while ((c = getc_unlocked(f)) != EOF && c != '\n') {
        if (line->size() == MAX_LINE)
            return LINE_TOO_LONG;
        line->push_back((char)c);
    }
    if (c == '\n')
        return LINE_WHOLE;
    return line->empty() ? LINE_NONE : LINE_CUT;
}

/* A FLASER line's ranges into scan (resized to its beam count), given the
 * beam count of the first such line (0 for none yet). False with the problem
 * in *problem. */
bool parseflaser(const std::vector<char *> &f, int beams, double maxrange, std::vector<long> *scan,
                 std::string *problem)
{
    char text[200];
    long long n = 0;
    char *end;
    errno = 0;
    if (f.size() > 1)
        n = strtoll(f[1], &end, 10);
    if (f.size() < 2 || *end != '\0' || errno != 0 || n < 1 || n > STEP_LIMIT) {
        snprintf(text, sizeof text, "the beam count is not a whole number from 1 to %d", (int)STEP_LIMIT);
        *problem = text;
        return false;
    }
    if (beams != 0 && n != beams) {
        snprintf(text, sizeof text, "%lld beams, where the first FLASER line has %d", n, beams);
        *problem = text;
        return false;
    }
    size_t found = f.size() - 2;
    if (found != (size_t)n + TRAILING_FIELDS) {
        snprintf(text, sizeof text, "%lld beams need %lld ranges and %d more fields, but %zu fields follow", n, n,
                 (int)TRAILING_FIELDS, found);
        *problem = text;
        return false;
    }
    scan->resize((size_t)n);
    for (int k = 0; k < n; ++k) {
        double m;
        if (!number(f[2 + k], &m) || std::isnan(m) || m < 0) {
            *problem = "range " + std::to_string(k + 1) + ", '" + f[2 + k] + "', is not a distance in metres";
            return false;
        }
        /* The nearest whole millimetre; at the largest range or beyond, no return. */
        (*scan)[(size_t)k] = m >= maxrange ? 0 : (long)(m * 1000 + 0.5);
    }
    for (int k = 0; k < TRAILING_FIELDS; ++k) {
        double v;
        const char *field = f[2 + n + k];
        if (k != HOST_FIELD && !number(field, &v)) {
            *problem = std::string("'") + field + "' is not a number where a pose or a time stamp belongs";
            return false;
        }
    }
    return true;
}

/* The scanner a log's beams come from: n beams span/n degrees apart, the
 * middle one (n/2) straight ahead. */
void carmenscanner(int n, double span, double maxrange)
{
    urg_parameter_t p;
    std::memset(&p, 0, sizeof p);
    std::strcpy(p.sensor_type, "CARMEN FLASER");
    p.distance_min_ = CARMEN_MIN_RANGE;
    p.distance_max_ = (long)(maxrange * 1000 + 0.5);
    p.area_total_ = (int)(360.0 * n / span + 0.5);
    p.area_min_ = 0;
    p.area_max_ = n - 1;
    p.area_front_ = n / 2;
    p.scan_rpm_ = CARMEN_RPM;
    usescanner(&p, n);
}

} // namespace

int recimportcarmen(int argc, char **argv)
{
    const char *spantext = nullptr, *maxtext = nullptr;
    const optiondef defs[] = {{"span", 0, &spantext}, {"max-range", 0, &maxtext}, FORCE_OPTION};
    char *files[2];
    int args = parseargs(argc, argv, defs, 3, files, 2,
                         "  --span DEGREES        the angle the N beams cover, beam N/2 straight ahead\n"
                         "                        (default 180)\n"
                         "  --max-range METRES    readings at or beyond it become 0, no return (default 80,\n"
                         "                        at most 100)\n"
                         "  --force               replace OUT if it is there (never the log)");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    double span = DEFAULT_SPAN, maxrange = DEFAULT_MAX_RANGE;
    if (spantext && !parsedouble("--span", spantext, 0, 360, &span))
        return 1;
    /* The viewer refuses a recording whose largest range is beyond its limit. */
    if (maxtext && !parsedouble("--max-range", maxtext, 0, DISTANCE_MAX_LIMIT / 1000.0, &maxrange))
        return 1;
    const char *logname = files[0];
    FILE *log = fopen(logname, "r");
    if (!log) {
        complain("%s: cannot open: %s", logname, strerror(errno));
        return 1;
    }
    output o;
    if (openoutput(&o, files[1], logname)) {
        fclose(log);
        return 1;
    }
    struct stat st;
    recording shown{};
    shown.name = logname;
    shown.size = fstat(fileno(log), &st) == 0 ? st.st_size : -1;
    shown.progress = isatty(STDERR_FILENO);
    shown.lastshown = -1;

    std::vector<long> scan;
    std::string line, problem;
    long long lineno = 0;
    int beams = 0;
    bool ok = true;
    int got;
    while (ok && (got = readline(log, &line)) != LINE_NONE) {
        ++lineno;
        if (got == LINE_TOO_LONG) {
            complain("%s: line %lld: longer than %d MiB, which no FLASER line is", logname, lineno, MAX_LINE >> 20);
            ok = false;
            break;
        }
        std::vector<char *> f = fieldsof(&line[0]);
        if (f.empty() || strcmp(f[0], "FLASER") != 0)
            continue;
        if (!parseflaser(f, beams, maxrange, &scan, &problem)) {
            /* A last line without its newline was cut short with the log. */
            if (got == LINE_CUT) {
                complain("%s: line %lld: cut short at the end of the file, left out", logname, lineno);
                break;
            }
            complain("%s: line %lld: %s", logname, lineno, problem.c_str());
            ok = false;
            break;
        }
        if (beams == 0) {
            beams = (int)scan.size();
            if (360.0 * beams / span >= INT_MAX) {
                complain("--span: %g degrees is too narrow for %d beams", span, beams);
                ok = false;
                break;
            }
            carmenscanner(beams, span, maxrange);
            data = scan.data();
            currentx = currenty = currentphi = 0;
            if (recordheader(o.file) != 0) {
                complainwrite(files[1]);
                ok = false;
                break;
            }
        }
        if (recordframe(o.file) != 0) {
            complainwrite(files[1]);
            ok = false;
        }
        ++shown.frames;
        shown.frameat = ftello(log);
        noteprogress(&shown);
    }
    clearprogress();
    if (ok && ferror(log)) {
        complain("%s: cannot read: %s", logname, strerror(errno));
        ok = false;
    }
    if (ok && beams == 0) {
        complain("%s: no FLASER lines", logname);
        ok = false;
    }
    fclose(log);
    data = nullptr;
    return closeoutput(&o, ok) || !ok ? 1 : 0;
}
