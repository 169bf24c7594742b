/*
 * The zones' states and events on an MQTT broker, for dashboards, PLC
 * gateways and home automation: retained states and status that a late
 * subscriber sees, the events as QoS 1 messages, and a last will that tells
 * every subscriber when the watcher is gone. The broker's network runs on a
 * thread of its own; nothing here ever makes the scan loop wait.
 */
#ifndef MQTT_H
#define MQTT_H

#include <string>
#include <vector>

#include "zones.h"

/* Events that wait for a broker that is away (or slow), beyond those the
 * client library holds unacknowledged; past it the oldest are dropped. */
enum { MQTT_QUEUE_EVENTS = 1000, MQTT_INFLIGHT = 100 };
/* Seconds without traffic before the broker takes the watcher for gone and
 * publishes its last will (after one and a half of them). */
enum { MQTT_KEEPALIVE = 10 };

struct mqttsettings {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string prefix;    /* topics' prefix, no trailing slash */
    std::string ca;        /* --mqtt-ca, or empty: the system's store */
    std::string user, password;
};

/* From --mqtt URL, --mqtt-ca, --mqtt-credentials (either may be null) and
 * the environment (VARDELLO_MQTT_USER and VARDELLO_MQTT_PASSWORD, or a
 * service's credential "mqtt"); name is the zones file's, for the default
 * prefix. False
 * after a message: the caller refuses to start (EXIT_REFUSED). */
bool parsemqtt(const char *url, const char *ca, const char *credentials, const char *zonesname, mqttsettings *s);

/* Connects in the background and waits a few seconds for the first answer:
 * false after a message when the broker refused the credentials or its
 * certificate failed (a configuration error); a broker that is away is only
 * a message, and connected to later with a growing wait. info is the JSON of
 * PREFIX/info; zones name the zones whose states are published. */
bool mqttstart(const mqttsettings &s, const std::string &info, const std::vector<std::string> &zones);
/* PREFIX/info's JSON: the rule, the zones and, once known, the scanner in use. */
std::string mqttdescribe(const zoneset *zones, zonerule rule, bool scanner);
/* PREFIX/info anew, retained: once the scanner is known, say. */
void mqttinfo(const std::string &info);
/* The link as watch's and serve's options ask for it: --mqtt URL (or the
 * environment's VARDELLO_MQTT, which the caller passes as url), --mqtt-ca
 * and --mqtt-credentials; *started when there is a broker. False after a
 * message: the run is refused (EXIT_REFUSED). */
bool mqttoptions(const char *url, const char *ca, const char *credentials, const char *zonesname,
                 const zoneset *zones, zonerule rule, bool *started);
/* A zone's state (clear, occupied or unknown), retained. */
void mqttstate(const std::string &zone, const char *state);
/* One event line (without its newline), QoS 1. */
void mqttevent(const std::string &line);
/* Says offline, sends what it can within about two seconds, and leaves;
 * the count of events never delivered is returned (after a message). */
long long mqttstop(void);

#endif
