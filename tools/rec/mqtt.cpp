/*
 * watch's and serve's link to an MQTT broker, through Debian's libmosquitto.
 * One thread of our own runs the client's network (its socket and a wake-up
 * descriptor in one poll), so that every call into the library comes from
 * that thread and the scan loop only hands lines over. Reconnection, the
 * bounded queue and the retained states are ours: the library would queue
 * without bound while the broker is away.
 */
#include "mqtt.h"
#include "rec.h"
#include "zones.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_set>

namespace {

/* Waits between connection attempts: doubled from the first up to the last. */
const double RETRY_FIRST = 1, RETRY_LAST = 30; /* seconds */
/* How long the start waits for the broker's first answer, and the stop for
 * the last messages to be acknowledged. */
const double FIRST_ANSWER = 5, LAST_MESSAGES = 2; /* seconds */

enum outcome { PENDING, CONNECTED, REFUSED, BADCERT, AWAY };

struct brokerlink {
    mqttsettings set;
    std::string status, info, events; /* topics */
    std::string infojson;
    struct mosquitto *client = nullptr;
    int wake = -1; /* eventfd: something to send, or the stop */
    std::thread net;

    std::mutex lock; /* guards what follows */
    std::condition_variable answered;
    outcome first = PENDING;
    std::string firstwhy;
    bool started = false; /* the start has taken the first answer: later ones are said here */
    bool stopping = false;
    std::map<std::string, std::string> states;       /* zone -> state, as last set */
    std::unordered_set<std::string> changedstates;   /* set since last sent */
    bool infochanged = false;
    std::deque<std::string> waiting;                 /* events not handed to the library yet */
    long long dropped = 0;                           /* since the broker was last there */

    /* The network thread's own. */
    bool up = false;                 /* CONNACK taken */
    bool socketopen = false;
    double nextattempt = 0, retry = RETRY_FIRST;
    /* Events handed over and not acknowledged, in the order sent: a
     * connection lost takes them back to the front of the queue, and a
     * fresh client sends them again (none lost, perhaps one twice). */
    std::deque<std::pair<int, std::string>> inflight;
    std::string clientid;
    /* Mids of states not acknowledged: a state goes out once the one before
     * it is through, so that the broker's retained value is the last set. */
    std::unordered_set<int> statesinflight;
    int offlinemid = -1;
    bool offlineacked = false;
    std::string lastwhy;
    bool refused = false; /* the last answer was a CONNACK that said no */
};

brokerlink *the = nullptr;

/* A topic level made of text that may hold MQTT's wildcards or separators. */
std::string level(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '/' || c == '+' || c == '#' ? '_' : c;
    return out.empty() ? "_" : out;
}

std::string stripline(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void wakeup(brokerlink *l)
{
    uint64_t one = 1;
    if (write(l->wake, &one, sizeof one) < 0) {
        /* The counter only overflows after 2^64 wake-ups; nothing to do. */
    }
}

void settle(brokerlink *l, outcome o, const std::string &why)
{
    std::lock_guard<std::mutex> g(l->lock);
    if (l->first == PENDING) {
        l->first = o;
        l->firstwhy = why;
        l->answered.notify_all();
    }
}

std::string where(const brokerlink *l)
{
    return l->set.host + ":" + std::to_string(l->set.port);
}

void publish(brokerlink *l, const std::string &topic, const std::string &payload, bool retain, int *mid)
{
    int rc = mosquitto_publish(l->client, mid, topic.c_str(), (int)payload.size(), payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS && mid)
        *mid = -1;
}

/* Hands over what waits, as far as the broker keeps up: states first, so a
 * subscriber's retained view is current before the events that led to it. */
void pump(brokerlink *l)
{
    if (!l->up)
        return;
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<std::string> lines;
    std::string info;
    {
        std::lock_guard<std::mutex> g(l->lock);
        if (l->infochanged)
            info = l->infojson;
        l->infochanged = false;
        if (l->statesinflight.empty()) {
            for (const std::string &zone : l->changedstates)
                states.emplace_back(zone, l->states[zone]);
            l->changedstates.clear();
        }
        while (!l->waiting.empty() && l->inflight.size() + lines.size() < MQTT_INFLIGHT) {
            lines.push_back(std::move(l->waiting.front()));
            l->waiting.pop_front();
        }
    }
    if (!info.empty())
        publish(l, l->info, info, true, nullptr);
    for (auto &s : states) {
        int mid = -1;
        publish(l, l->set.prefix + "/zone/" + s.first + "/state", s.second, true, &mid);
        if (mid >= 0)
            l->statesinflight.insert(mid);
    }
    for (std::string &line : lines) {
        int mid = -1;
        publish(l, l->events, line, false, &mid);
        l->inflight.emplace_back(mid, std::move(line));
    }
}

void onconnect(struct mosquitto *, void *obj, int rc)
{
    brokerlink *l = (brokerlink *)obj;
    if (rc != 0) {
        std::string why = mosquitto_connack_string(rc);
        /* Bad credentials or no right to connect: a configuration error. */
        bool credentials = rc == 4 || rc == 5;
        settle(l, credentials ? REFUSED : AWAY, why);
        l->lastwhy = why;
        l->refused = true;
        return;
    }
    l->up = true;
    l->retry = RETRY_FIRST;
    long long dropped;
    {
        std::lock_guard<std::mutex> g(l->lock);
        for (auto &s : l->states)
            l->changedstates.insert(s.first);
        dropped = l->dropped;
        l->dropped = 0;
    }
    publish(l, l->status, "online", true, nullptr);
    {
        std::lock_guard<std::mutex> g(l->lock);
        l->infochanged = true;
    }
    complain("mqtt: connected to %s; topics under %s/", where(l).c_str(), l->set.prefix.c_str());
    if (dropped > 0)
        complain("mqtt: %lld events were dropped, the oldest first, while the broker was away", dropped);
    settle(l, CONNECTED, "");
    pump(l);
}

void ondisconnect(struct mosquitto *, void *obj, int rc)
{
    brokerlink *l = (brokerlink *)obj;
    l->up = false;
    if (rc != 0 && l->lastwhy.empty())
        l->lastwhy = mosquitto_strerror(rc);
}

void onpublish(struct mosquitto *, void *obj, int mid)
{
    brokerlink *l = (brokerlink *)obj;
    for (auto k = l->inflight.begin(); k != l->inflight.end(); ++k)
        if (k->first == mid) {
            l->inflight.erase(k);
            break;
        }
    l->statesinflight.erase(mid);
    if (mid == l->offlinemid)
        l->offlineacked = true;
    pump(l);
}

void onlog(struct mosquitto *, void *obj, int severity, const char *text)
{
    brokerlink *l = (brokerlink *)obj;
    /* The library says why a TLS handshake failed only here. */
    if (severity == MOSQ_LOG_ERR && text && l->lastwhy.empty())
        l->lastwhy = text;
}

bool badcertificate(int rc, const std::string &why)
{
    return rc == MOSQ_ERR_TLS || why.find("certificate") != std::string::npos ||
           why.find("OpenSSL") != std::string::npos || why.find("TLS") != std::string::npos;
}

bool setupclient(brokerlink *l);

/* A connection closed or never made: said once per attempt, retried later
 * with a client made afresh, so that nothing of the old connection is sent
 * again behind our back. */
void lost(brokerlink *l, int rc)
{
    bool wasopen = l->socketopen, wasup = l->up;
    if (l->socketopen)
        mosquitto_disconnect(l->client);
    l->socketopen = false;
    l->up = false;
    {
        std::lock_guard<std::mutex> g(l->lock);
        for (auto k = l->inflight.rbegin(); k != l->inflight.rend(); ++k)
            l->waiting.push_front(std::move(k->second));
        while (l->waiting.size() > MQTT_QUEUE_EVENTS) {
            l->waiting.pop_front();
            ++l->dropped;
        }
    }
    l->inflight.clear();
    l->statesinflight.clear();
    l->offlinemid = -1;
    mosquitto_reinitialise(l->client, l->clientid.c_str(), true, l);
    setupclient(l);
    std::string why = !l->lastwhy.empty() ? l->lastwhy : rc ? mosquitto_strerror(rc) : "connection closed";
    if (rc == MOSQ_ERR_ERRNO && l->lastwhy.empty())
        why = strerror(errno);
    l->lastwhy.clear();
    outcome o = badcertificate(rc, why) ? BADCERT : AWAY;
    bool started;
    settle(l, o, why);
    {
        std::lock_guard<std::mutex> g(l->lock);
        started = l->started;
    }
    if (started && l->refused)
        complain("mqtt: the broker at %s refused to connect: %s; trying again in %g s", where(l).c_str(), why.c_str(),
                 l->retry);
    else if (started)
        complain("mqtt: %s the broker at %s (%s); trying again in %g s", wasup || wasopen ? "lost" : "cannot reach",
                 where(l).c_str(), why.c_str(), l->retry);
    l->refused = false;
    l->nextattempt = monotonicnow() + l->retry;
    l->retry = l->retry * 2 < RETRY_LAST ? l->retry * 2 : RETRY_LAST;
}

void attempt(brokerlink *l)
{
    l->lastwhy.clear();
    int rc = mosquitto_connect_async(l->client, l->set.host.c_str(), l->set.port, MQTT_KEEPALIVE);
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(l, rc);
        return;
    }
    l->socketopen = true;
}

/* The network thread: the client's socket and the wake-up in one poll. */
void run(brokerlink *l)
{
    double stopdue = 0;
    for (;;) {
        bool stopping;
        {
            std::lock_guard<std::mutex> g(l->lock);
            stopping = l->stopping;
        }
        if (stopping) {
            /* What waits goes out first; "offline" says the last word. */
            if (stopdue == 0)
                stopdue = monotonicnow() + LAST_MESSAGES;
            if (l->up)
                pump(l);
            bool queued;
            {
                std::lock_guard<std::mutex> g(l->lock);
                queued = !l->waiting.empty() || !l->changedstates.empty() || l->infochanged;
            }
            if (l->up && !queued && l->offlinemid < 0)
                publish(l, l->status, "offline", true, &l->offlinemid);
            bool drained = l->offlineacked && l->inflight.empty();
            if (!l->up || drained || monotonicnow() >= stopdue)
                break;
        }
        if (!l->socketopen && !stopping && monotonicnow() >= l->nextattempt)
            attempt(l);
        if (l->up)
            pump(l);

        pollfd fds[2] = {{l->wake, POLLIN, 0}, {-1, 0, 0}};
        int n = 1;
        int sock = l->socketopen ? mosquitto_socket(l->client) : -1;
        if (sock >= 0) {
            fds[1] = {sock, (short)(POLLIN | (mosquitto_want_write(l->client) ? POLLOUT : 0)), 0};
            n = 2;
        }
        double wait = 1.0;
        if (!l->socketopen && !stopping)
            wait = l->nextattempt - monotonicnow();
        if (stopping)
            wait = 0.05;
        int ms = wait <= 0 ? 0 : wait > 1 ? 1000 : (int)(wait * 1000) + 1;
        if (poll(fds, (nfds_t)n, ms) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(l->wake, &count, sizeof count) < 0) {
                /* Nothing was there after all. */
            }
        }
        if (n == 2) {
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[1].revents & (POLLIN | POLLERR | POLLHUP))
                rc = mosquitto_loop_read(l->client, 1);
            if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT))
                rc = mosquitto_loop_write(l->client, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_loop_misc(l->client);
            if (rc != MOSQ_ERR_SUCCESS) {
                lost(l, rc);
                continue;
            }
        }
    }
    if (l->socketopen)
        mosquitto_disconnect(l->client);
    l->socketopen = false;
}

/* The client's settings: the protocol, the last will, the credentials, TLS
 * and our callbacks. False after a message. */
bool setupclient(brokerlink *l)
{
    const mqttsettings &s = l->set;
    mosquitto_int_option(l->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(l->client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_will_set(l->client, l->status.c_str(), 7, "offline", 1, true);
    if (!s.user.empty())
        mosquitto_username_pw_set(l->client, s.user.c_str(), s.password.c_str());
    if (s.tls) {
        int rc = s.ca.empty() ? mosquitto_int_option(l->client, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                              : mosquitto_tls_set(l->client, s.ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            complain("mqtt: cannot set up TLS: %s", mosquitto_strerror(rc));
            return false;
        }
    }
    mosquitto_connect_callback_set(l->client, onconnect);
    mosquitto_disconnect_callback_set(l->client, ondisconnect);
    mosquitto_publish_callback_set(l->client, onpublish);
    mosquitto_log_callback_set(l->client, onlog);
    return true;
}

} // namespace

bool parsemqtt(const char *url, const char *ca, const char *credentials, const char *zonesname, mqttsettings *s)
{
    std::string u = url;
    size_t scheme = u.find("://");
    std::string kind = scheme == std::string::npos ? "" : u.substr(0, scheme);
    if (kind != "mqtt" && kind != "mqtts") {
        complain("--mqtt '%s': mqtt://HOST[:PORT][/PREFIX] or mqtts://... is wanted", url);
        return false;
    }
    s->tls = kind == "mqtts";
    std::string rest = u.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (hostport.find('@') != std::string::npos) {
        complain("--mqtt: no user or password in the address, where every process could read them; give "
                 "VARDELLO_MQTT_USER and VARDELLO_MQTT_PASSWORD, or --mqtt-credentials FILE");
        return false;
    }
    std::string host = hostport, port;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) {
            complain("--mqtt '%s': an IPv6 address is written [ADDRESS]", url);
            return false;
        }
        host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') {
                complain("--mqtt '%s': HOST[:PORT] is wanted", url);
                return false;
            }
            port = hostport.substr(close + 2);
        }
    } else if (hostport.find(':') != std::string::npos) {
        host = hostport.substr(0, hostport.find(':'));
        port = hostport.substr(hostport.find(':') + 1);
    }
    if (host.empty()) {
        complain("--mqtt '%s': no broker named", url);
        return false;
    }
    s->host = host;
    s->port = s->tls ? 8883 : 1883;
    if (!port.empty() || hostport.back() == ':') {
        long long p;
        if (!parseint("--mqtt's port", port.c_str(), 1, 65535, &p))
            return false;
        s->port = (int)p;
    }
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.find_first_of("+#") != std::string::npos || prefix.find('\0') != std::string::npos ||
        prefix.find("//") != std::string::npos || (!prefix.empty() && prefix[0] == '/')) {
        complain("--mqtt '%s': the prefix '%s' is no topic to publish under (no '+', '#' or empty levels)", url,
                 prefix.c_str());
        return false;
    }
    if (prefix.empty()) {
        char machine[256] = "";
        gethostname(machine, sizeof machine - 1);
        std::string name = zonesname ? zonesname : "zones";
        size_t base = name.rfind('/');
        if (base != std::string::npos)
            name = name.substr(base + 1);
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
            name.resize(name.size() - 5);
        prefix = "vardello/" + level(machine) + "/" + level(name);
    }
    s->prefix = prefix;
    if (ca) {
        if (!s->tls) {
            complain("--mqtt-ca is for an mqtts:// broker");
            return false;
        }
        if (access(ca, R_OK) != 0) {
            complain("--mqtt-ca %s: cannot be read: %s", ca, strerror(errno));
            return false;
        }
        s->ca = ca;
    }
    /* A service's credential, handed over by systemd's LoadCredential=mqtt:FILE. */
    std::string handed;
    const char *creddir = getenv("CREDENTIALS_DIRECTORY");
    if (!credentials && !getenv("VARDELLO_MQTT_USER") && creddir) {
        handed = std::string(creddir) + "/mqtt";
        if (access(handed.c_str(), F_OK) == 0)
            credentials = handed.c_str();
    }
    if (credentials) {
        FILE *f = fopen(credentials, "r");
        if (!f) {
            complain("--mqtt-credentials %s: cannot be read: %s", credentials, strerror(errno));
            return false;
        }
        char line[1024];
        std::string lines[2];
        int n = 0;
        while (n < 2 && fgets(line, sizeof line, f))
            lines[n++] = stripline(line);
        fclose(f);
        if (n < 2 || lines[0].empty()) {
            complain("--mqtt-credentials %s: two lines are wanted, the user, then the password", credentials);
            return false;
        }
        s->user = lines[0];
        s->password = lines[1];
    } else {
        const char *user = getenv("VARDELLO_MQTT_USER"), *password = getenv("VARDELLO_MQTT_PASSWORD");
        if (password && !user) {
            complain("VARDELLO_MQTT_PASSWORD without VARDELLO_MQTT_USER");
            return false;
        }
        if (user) {
            s->user = user;
            s->password = password ? password : "";
        }
    }
    if (!s->user.empty() && !s->tls)
        complain("mqtt: warning: the password crosses the network in the clear; use mqtts:// beyond this machine");
    return true;
}

bool mqttstart(const mqttsettings &s, const std::string &info, const std::vector<std::string> &zones)
{
    mosquitto_lib_init();
    brokerlink *l = new brokerlink;
    l->set = s;
    l->status = s.prefix + "/status";
    l->info = s.prefix + "/info";
    l->events = s.prefix + "/events";
    l->infojson = info;
    for (const std::string &z : zones)
        l->states[z] = "unknown";
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string id = "vardello-" + level(host) + "-" + std::to_string(getpid());
    l->clientid = id;
    l->client = mosquitto_new(id.c_str(), true, l);
    l->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!l->client || l->wake < 0) {
        complain("mqtt: cannot start the client: %s", strerror(errno));
        return false;
    }
    if (!setupclient(l))
        return false;
    the = l;
    l->net = std::thread(run, l);

    std::unique_lock<std::mutex> g(l->lock);
    l->answered.wait_for(g, std::chrono::duration<double>(FIRST_ANSWER), [l] { return l->first != PENDING; });
    outcome o = l->first;
    std::string why = l->firstwhy;
    l->started = true;
    g.unlock();
    if (o == REFUSED || o == BADCERT) {
        complain(o == REFUSED ? "mqtt: the broker at %s refused the credentials: %s"
                              : "mqtt: the broker at %s: its certificate failed: %s",
                 where(l).c_str(), why.c_str());
        mqttstop();
        return false;
    }
    if (o != CONNECTED)
        complain("mqtt: the broker at %s is away (%s); watching goes on, connecting with a growing wait",
                 where(l).c_str(), o == PENDING ? "no answer yet" : why.c_str());
    return true;
}

void mqttinfo(const std::string &info)
{
    brokerlink *l = the;
    if (!l)
        return;
    {
        std::lock_guard<std::mutex> g(l->lock);
        l->infojson = info;
        l->infochanged = true;
    }
    wakeup(l);
}

void mqttstate(const std::string &zone, const char *state)
{
    brokerlink *l = the;
    if (!l)
        return;
    {
        std::lock_guard<std::mutex> g(l->lock);
        if (l->states[zone] == state)
            return;
        l->states[zone] = state;
        l->changedstates.insert(zone);
    }
    wakeup(l);
}

void mqttevent(const std::string &line)
{
    brokerlink *l = the;
    if (!l)
        return;
    {
        std::lock_guard<std::mutex> g(l->lock);
        l->waiting.push_back(line);
        while (l->waiting.size() > MQTT_QUEUE_EVENTS) {
            l->waiting.pop_front();
            ++l->dropped;
        }
    }
    wakeup(l);
}

std::string mqttdescribe(const zoneset *zones, zonerule rule, bool scanner)
{
    std::string info = std::string("{\"rule\":\"") + (rule == RULE_VIEWER ? "viewer" : "background") + "\",\"zones\":[";
    for (size_t k = 0; k < zones->zones.size(); ++k) {
        const zonedef &z = zones->zones[k];
        info += std::string(k ? "," : "") + "{\"name\":\"" + z.name + "\",\"min_points\":" +
                std::to_string(z.minpoints) + ",\"corners\":[";
        for (size_t c = 0; c < z.corners.size(); ++c) {
            char pair[80];
            snprintf(pair, sizeof pair, "%s[%.10g,%.10g]", c ? "," : "", z.corners[c][0], z.corners[c][1]);
            info += pair;
        }
        info += "]}";
    }
    info += "]";
    if (scanner) {
        char text[400];
        snprintf(text, sizeof text,
                 ",\"scanner\":{\"area_min\":%d,\"area_max\":%d,\"area_front\":%d,\"area_total\":%d,"
                 "\"distance_min\":%ld,\"distance_max\":%ld,\"scan_rpm\":%d}",
                 params.area_min_, params.area_max_, params.area_front_, params.area_total_, params.distance_min_,
                 params.distance_max_, params.scan_rpm_);
        info += text;
    }
    return info + "}";
}

bool mqttoptions(const char *url, const char *ca, const char *credentials, const char *zonesname,
                 const zoneset *zones, zonerule rule, bool *started)
{
    *started = false;
    if (!url || !*url) {
        if (ca || credentials) {
            complain("--mqtt-ca and --mqtt-credentials go with --mqtt");
            return false;
        }
        return true;
    }
    mqttsettings broker;
    std::vector<std::string> names;
    for (const zonedef &z : zones->zones)
        names.push_back(z.name);
    if (!parsemqtt(url, ca, credentials, zonesname, &broker) ||
        !mqttstart(broker, mqttdescribe(zones, rule, false), names))
        return false;
    *started = true;
    return true;
}

long long mqttstop(void)
{
    brokerlink *l = the;
    if (!l)
        return 0;
    {
        std::lock_guard<std::mutex> g(l->lock);
        l->stopping = true;
    }
    wakeup(l);
    l->net.join();
    long long undelivered = (long long)(l->waiting.size() + l->inflight.size()) + l->dropped;
    if (undelivered > 0)
        complain("mqtt: %lld events never reached the broker", undelivered);
    mosquitto_destroy(l->client);
    close(l->wake);
    mosquitto_lib_cleanup();
    the = nullptr;
    delete l;
    return undelivered;
}
