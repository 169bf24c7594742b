/*
 * The zones file and the zone monitor that watch and serve share. A zones
 * file names one or more polygons in the scanner's frame; the background
 * rule learns the room behind each and reports each zone's state (clear,
 * occupied, unknown), while the viewer's rule (one zone, its own limits)
 * stays beside it for runs that must report as the viewer does.
 */
#ifndef ZONES_H
#define ZONES_H

#include <array>
#include <string>
#include <vector>

/* What a run refuses before it starts watching (a zones file, an option):
 * a restart cannot mend it, so the service does not restart on it. */
enum { EXIT_REFUSED = 2 };

enum zonerule { RULE_BACKGROUND, RULE_VIEWER };

struct zonedef {
    std::string name;                           /* [A-Za-z0-9_-]{1,32}; "zone" for a bare {"corners": ...} */
    std::vector<std::array<double, 2>> corners; /* mm, scanner frame */
    int minpoints;                              /* foreground points that make an object */
};
struct zoneset {
    std::vector<zonedef> zones;
    std::string file; /* the file read, for later warnings */
};

/* Reads and checks a zones file for the rule; false after a message naming
 * the file, the zone and the corner (the caller exits EXIT_REFUSED). Notes
 * (a closing corner dropped, a crossing outline) go out as messages too. */
bool readzones(const char *name, zonerule rule, zoneset *z);
/* Warnings that need the scanner in use (urg, params): a zone wholly beyond
 * its reach or behind it. */
void warnunreachable(const zoneset *z);
/* The viewer's rule: the one zone into the viewer's vertex slots, closed as
 * a press on the first corner would close it. */
void useviewerzone(const zoneset *z);

/* ---- the background rule ----------------------------------------------- */

struct monitorsettings {
    int learnscans; /* scans learned from the start (and after relearn) */
    int tolerance;  /* mm: the least a point must stand before its background */
    int on, off;    /* consecutive scans with, and without, an object */
};
enum zonestate { ZONE_UNKNOWN, ZONE_CLEAR, ZONE_OCCUPIED };
/* One zone's state changed with this scan. */
struct zonechange {
    int zone;        /* index in the zoneset */
    zonestate state; /* the new state */
    /* For a change to occupied: the object's foreground points, and its
     * point nearest the scanner. */
    int points;
    int step, x, y, range; /* step number; mm */
    zonestate from;        /* the state before: unknown after a lost scanner */
};
enum { MONITOR_LEARNING, MONITOR_LEARNED, MONITOR_ARMED }; /* LEARNED: this scan ended learning */
/* At the end of learning every zone is clear, without a change for it.
 * After monitorlost a zone leaves unknown for occupied after on scans with
 * an object, or for clear after off scans without one, as a change whose
 * from is ZONE_UNKNOWN. The defaults a caller should offer: */
enum { MONITOR_TOLERANCE = 50, MONITOR_ON = 2, MONITOR_OFF = 5 }; /* mm; scans */
struct zonemonitor;
/* For the scanner in use (urg, params, data_max); null when memory fails. */
zonemonitor *newmonitor(const zoneset *z, const monitorsettings *s);
void freemonitor(zonemonitor *m);
/* One scan: the ranges as measured, before the hole filter, indexed by
 * step (params.area_min_ to params.area_max_). The changes it brings are
 * appended to changes. */
int monitorscan(zonemonitor *m, const long *ranges, std::vector<zonechange> *changes);
zonestate zonestateof(const zonemonitor *m, int zone);
/* The scanner was lost: every zone unknown; the learned background stays,
 * and the next scans decide the states afresh. */
void monitorlost(zonemonitor *m);
/* Learns again from the next scan on (a reload); states unknown until learned. */
void monitorrelearn(zonemonitor *m);

#endif
