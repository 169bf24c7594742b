/*
 * watch's zones on an MQTT broker, held to Debian's own broker and client:
 * a real mosquitto started on a free local port (with a password file, and
 * with TLS from a certificate authority made for the test), and
 * mosquitto_sub as the subscriber every consumer is.
 */
#include "rectool.h"
#include "mqtt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void sleepms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int freeport()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, (sockaddr *)&a, &n);
    close(s);
    return ntohs(a.sin_port);
}

bool accepts(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

/* A broker of the test's own: plain on one port, TLS on another, both
 * asking for the password of the user "watcher"; sessions kept across a
 * restart, as a broker that serves automation keeps them. */
struct broker {
    std::string dir;
    int port = 0, tlsport = 0;
    running proc{};

    explicit broker(const std::string &scratch) : dir(scratch)
    {
        port = freeport();
        tlsport = freeport();
        std::string q = quote(dir);
        int status = 0;
        capture("cd " + q + " && mosquitto_passwd -b -c pw watcher s3cret && chmod 644 pw &&"
                " openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=testca &&"
                " openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost &&"
                " printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' >ext.cnf &&"
                " openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2"
                " -extfile ext.cnf &&"
                " openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other &&"
                " chmod 644 *.key && printf 'watcher\\ns3cret\\n' >good.cred && printf 'watcher\\nwrong\\n' >bad.cred"
                " 2>err.txt",
                &status);
        EXPECT_EQ(status, 0) << readfile(dir + "/err.txt");
        /* As root the broker would become the user mosquitto, who may not
         * reach the test's folder. */
        writefile(dir + "/broker.conf", std::string(geteuid() == 0 ? "user root\n" : "") +
                                            "per_listener_settings true\n"
                                        "persistence true\npersistence_location " + dir + "/\n"
                                        "listener " + std::to_string(port) + " 127.0.0.1\n"
                                        "allow_anonymous false\npassword_file " + dir + "/pw\n"
                                        "listener " + std::to_string(tlsport) + " 127.0.0.1\n"
                                        "allow_anonymous false\npassword_file " + dir + "/pw\n"
                                        "cafile " + dir + "/ca.crt\ncertfile " + dir + "/srv.crt\n"
                                        "keyfile " + dir + "/srv.key\n");
        start();
    }
    ~broker() { stop(); }
    void start()
    {
        proc = startcaptured({"/usr/sbin/mosquitto", "-c", dir + "/broker.conf"});
        for (int k = 0; k < 200 && !(accepts(port) && accepts(tlsport)); ++k)
            sleepms(10);
        ASSERT_TRUE(accepts(port)) << outputsofar(proc);
    }
    void stop()
    {
        if (proc.pid > 0) {
            kill(proc.pid, SIGTERM);
            finish(proc, 10);
            proc.pid = -1;
        }
    }
    std::string url(bool tls = false) const
    {
        return std::string(tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(tls ? tlsport : port) + "/t";
    }
    /* A subscriber to everything under the test's prefix. */
    running subscribe(const std::string &name, const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> args = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                         "-u", "watcher", "-P", "s3cret", "-v", "-q", "1", "-t", "t/#",
                                         "-i", name};
        args.insert(args.end(), extra.begin(), extra.end());
        return startcaptured(args);
    }
    /* What a subscriber that arrives now sees: the retained messages. */
    std::string retained() const
    {
        outcome o = runcommand({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u",
                                "watcher", "-P", "s3cret", "-v", "-t", "t/#", "--retained-only", "-W", "1"},
                               10);
        return o.out;
    }
};

/* A zones file and a recording of scripted walks through its zones: made
 * once for every test, at the recording's own 10 scans a second. */
struct walks {
    std::string zones, recording;
    explicit walks(const std::string &dir, int frames = 600)
    {
        zones = dir + "/zones.json";
        recording = dir + "/walks.rec";
        outcome o = runcommand({SIMSCENE_BIN, "-o", recording, "-n", std::to_string(frames), "--visit", "walk",
                                "--zones", zones});
        EXPECT_EQ(o.status, 0) << o.err;
    }
};

/* The simulated scanner serving a recording on TCP, over and over. */
struct liveserver {
    running proc{};
    std::string address;
    liveserver(const std::string &recording, int rpm)
    {
        proc = startcaptured({SIMSCANNER_BIN, "--tcp", "0", "-i", recording, "-r", std::to_string(rpm)});
        for (int k = 0; k < 500 && outputsofar(proc).find('\n') == std::string::npos; ++k)
            sleepms(10);
        std::string out = outputsofar(proc);
        address = out.substr(0, out.find('\n'));
    }
    ~liveserver()
    {
        kill(proc.pid, SIGTERM);
        finish(proc, 10);
    }
};

bool waituntil(const std::function<bool()> &cond, double seconds)
{
    double end = now() + seconds;
    while (now() < end) {
        if (cond())
            return true;
        sleepms(20);
    }
    return cond();
}

/* The payloads a subscriber printed for one topic, in order. */
std::vector<std::string> payloads(const std::string &printed, const std::string &topic)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(printed))
        if (l.rfind(topic + " ", 0) == 0)
            out.push_back(l.substr(topic.size() + 1));
    return out;
}

/* QoS 1 is at least once: a message may come twice across a restart. */
std::vector<std::string> once(const std::vector<std::string> &v)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string &s : v)
        if (seen.insert(s).second)
            out.push_back(s);
    return out;
}

/* A live watch of the walks' zones on the scanner, its broker b. */
running livewatch(const broker &b, const walks &w, const liveserver &s, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = {VARDELLO_REC_BIN, "watch", w.zones, "--live", "--tcp", s.address};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> link = {"--mqtt", b.url(), "--mqtt-credentials", b.dir + "/good.cred"};
    args.insert(args.end(), link.begin(), link.end());
    return startcaptured(args);
}

void endsubscriber(running &sub)
{
    kill(sub.pid, SIGTERM);
    finish(sub, 10);
}

/* A subscriber is there once a probe published after it starts reaches it. */
void ready(const broker &b, const running &sub)
{
    ASSERT_TRUE(waituntil(
        [&] {
            runcommand({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.port), "-u", "watcher",
                        "-P", "s3cret", "-t", "t/probe", "-m", "p"},
                       10);
            return outputsofar(sub).find("t/probe p") != std::string::npos;
        },
        10));
}

} // namespace

/* A watch over a recording: a subscriber there from the start gets every
 * event in the order the watch wrote them; one that comes after the end
 * finds the zones' last states, the scanner and the zones, and "offline". */
TEST(Mqtt, EveryEventInOrderAndTheLastStatesRetainedForALateSubscriber)
{
    std::string dir = scratchdir();
    broker b(dir);
    walks w(dir);
    running sub = b.subscribe("early");
    ready(b, sub);
    outcome o = rec({"watch", w.zones, w.recording, "--mqtt", b.url(), "--mqtt-credentials", dir + "/good.cred"});
    ASSERT_EQ(o.status, 3) << o.err;
    std::vector<std::string> events = lines(o.out);
    ASSERT_GT(events.size(), 6u);
    EXPECT_TRUE(waituntil([&] { return payloads(outputsofar(sub), "t/events").size() >= events.size(); }, 10));
    EXPECT_EQ(payloads(outputsofar(sub), "t/events"), events);
    endsubscriber(sub);

    std::string late = b.retained();
    EXPECT_EQ(payloads(late, "t/status"), std::vector<std::string>{"offline"});
    for (const char *zone : {"stop", "warn"})
        EXPECT_EQ(payloads(late, std::string("t/zone/") + zone + "/state"), std::vector<std::string>{"clear"}) << late;
    std::vector<std::string> info = payloads(late, "t/info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("{\"rule\":\"background\",\"zones\":[{\"name\":\"stop\",\"min_points\":3,"
                           "\"corners\":[[600,-400],[1800,-400],[1800,400],[600,400]]}"),
              std::string::npos)
        << info[0];
    EXPECT_NE(info[0].find("\"scanner\":{\"area_min\":44,\"area_max\":725,"), std::string::npos) << info[0];
    EXPECT_NE(o.err.find("mqtt: warning: the password crosses the network in the clear"), std::string::npos);
}

/* Killed outright, the watch cannot say goodbye: the broker does, with its
 * last will, at once for a closed connection and within one and a half
 * keep-alives for a silent one. */
TEST(Mqtt, TheLastWillSaysOfflineWhenTheWatchIsKilled)
{
    std::string dir = scratchdir();
    broker b(dir);
    walks w(dir);
    liveserver s(w.recording, 600);
    running watch = livewatch(b, w, s);
    running sub = b.subscribe("will");
    ASSERT_TRUE(waituntil([&] { return outputsofar(sub).find("t/status online") != std::string::npos; }, 10))
        << readfile(watch.errpath);
    double killed = now();
    kill(watch.pid, SIGKILL);
    EXPECT_EQ(finish(watch, 10).status, 128 + SIGKILL);
    ASSERT_TRUE(waituntil([&] { return outputsofar(sub).find("t/status offline") != std::string::npos; }, 20));
    EXPECT_LT(now() - killed, 1.5 * MQTT_KEEPALIVE);
    EXPECT_EQ(payloads(b.retained(), "t/status"), std::vector<std::string>{"offline"});
    endsubscriber(sub);
}

/* The broker stopped and started again while the scanner goes on: the
 * events of the outage wait in the watch and reach a subscriber whose
 * session the broker kept, none lost and in order; the retained states are
 * the watch's last. */
TEST(Mqtt, ABrokerRestartLosesNoEventAndBringsTheStatesUpToDate)
{
    std::string dir = scratchdir();
    broker b(dir);
    walks w(dir);
    liveserver s(w.recording, 6000); /* 100 scans a second: a walk every 6 s */
    running sub = b.subscribe("kept", {"-c"});
    ready(b, sub);
    std::string events = dir + "/events";
    running watch = livewatch(b, w, s, {"--learn", "0.4", "--events", events});
    /* Stopped between two walks' events: a broker that acknowledges a
     * message in its last moments may not keep it for its subscribers,
     * which no publisher can mend. The events of the outage are the next
     * walk's. */
    ASSERT_TRUE(waituntil([&] { return count(readfile(events), "\"cleared\"") >= 3; }, 20)) << readfile(watch.errpath);
    b.stop();
    size_t before = lines(readfile(events)).size();
    ASSERT_TRUE(waituntil([&] { return lines(readfile(events)).size() >= before + 2; }, 20));
    b.start();
    ASSERT_TRUE(waituntil([&] { return count(readfile(watch.errpath), "mqtt: connected to") == 2; }, 40))
        << readfile(watch.errpath);
    sleepms(1500);
    kill(watch.pid, SIGINT);
    outcome o = finish(watch, 20);
    EXPECT_TRUE(o.status == 3) << o.status << o.err;
    EXPECT_NE(o.err.find("mqtt: lost the broker at 127.0.0.1:"), std::string::npos) << o.err;
    std::vector<std::string> written = lines(readfile(events));
    EXPECT_TRUE(waituntil([&] { return once(payloads(outputsofar(sub), "t/events")).size() >= written.size(); }, 10));
    EXPECT_EQ(once(payloads(outputsofar(sub), "t/events")), written) << o.err << "\n" << outputsofar(sub);

    /* Each zone's last state, as its last event left it. */
    std::map<std::string, std::string> last = {{"stop", "clear"}, {"warn", "clear"}};
    for (const std::string &e : written) {
        for (auto &z : last) {
            if (e.find("\"zone\":\"" + z.first + "\"") == std::string::npos)
                continue;
            if (e.find("\"event\":\"entered\"") != std::string::npos)
                z.second = "occupied";
            if (e.find("\"event\":\"cleared\"") != std::string::npos)
                z.second = "clear";
        }
    }
    std::string late = b.retained();
    for (auto &z : last)
        EXPECT_EQ(payloads(late, "t/zone/" + z.first + "/state"), std::vector<std::string>{z.second}) << late;
    endsubscriber(sub);
}

/* What the broker refuses at the start is a mistake in the configuration,
 * status 2 (the service does not restart on it), with its reason. */
TEST(Mqtt, CredentialsOrACertificateTheBrokerRefusesAreRefusedAtTheStart)
{
    std::string dir = scratchdir();
    broker b(dir);
    walks w(dir);
    struct {
        std::vector<std::string> args;
        int status;
        std::string said;
    } rows[] = {
        {{"--mqtt", b.url(), "--mqtt-credentials", dir + "/bad.cred"}, 2,
         "mqtt: the broker at 127.0.0.1:" + std::to_string(b.port) + " refused the credentials: "},
        {{"--mqtt", b.url(true), "--mqtt-ca", dir + "/other.crt", "--mqtt-credentials", dir + "/good.cred"}, 2,
         "mqtt: the broker at 127.0.0.1:" + std::to_string(b.tlsport) + ": its certificate failed: "},
        {{"--mqtt", b.url(true), "--mqtt-ca", dir + "/ca.crt", "--mqtt-credentials", dir + "/good.cred"}, 3,
         "mqtt: connected to 127.0.0.1:" + std::to_string(b.tlsport) + "; topics under t/"},
        {{"--mqtt", "mqtt://watcher:s3cret@127.0.0.1/t"}, 2, "--mqtt: no user or password in the address"},
        {{"--mqtt", "http://127.0.0.1/t"}, 2, "mqtt://HOST[:PORT][/PREFIX] or mqtts://... is wanted"},
        {{"--mqtt", b.url(), "--mqtt-ca", dir + "/ca.crt"}, 2, "--mqtt-ca is for an mqtts:// broker"},
        {{"--mqtt", "mqtt://127.0.0.1/t/+"}, 2, "is no topic to publish under"},
    };
    for (auto &row : rows) {
        std::vector<std::string> args = {"watch", w.zones, w.recording};
        args.insert(args.end(), row.args.begin(), row.args.end());
        outcome o = rec(args);
        SCOPED_TRACE(row.said);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_NE(o.err.find(row.said), std::string::npos) << o.err;
        if (row.status == 2) {
            EXPECT_EQ(o.out, "");
        }
    }
}

/* The service hands the credentials over as systemd's credential "mqtt";
 * the environment's VARDELLO_MQTT names the broker. */
TEST(Mqtt, AServicesCredentialAndBrokerComeFromItsEnvironment)
{
    std::string dir = scratchdir();
    broker b(dir);
    walks w(dir);
    for (const char *cred : {"good.cred", "bad.cred"}) {
        std::string handed = dir + "/" + cred + ".d";
        runcommand({"/bin/sh", "-c", "mkdir -p " + quote(handed) + " && cp " + quote(dir + "/" + cred) + " " +
                                         quote(handed + "/mqtt")});
        outcome o = runcommand({VARDELLO_REC_BIN, "watch", w.zones, w.recording}, 60,
                               {{"CREDENTIALS_DIRECTORY", handed.c_str()}, {"VARDELLO_MQTT", b.url().c_str()}});
        bool good = !strcmp(cred, "good.cred");
        EXPECT_EQ(o.status, good ? 3 : 2) << o.err;
        EXPECT_NE(o.err.find(good ? "mqtt: connected to" : "refused the credentials"), std::string::npos) << o.err;
    }
}

/* Refused later, once the watch is running, the broker is tried again with
 * a growing wait, and the watch goes on. */
TEST(Mqtt, ARefusalLaterIsTriedAgainWithAGrowingWait)
{
    std::string dir = scratchdir();
    broker b(dir);
    walks w(dir);
    liveserver s(w.recording, 600);
    running watch = livewatch(b, w, s);
    ASSERT_TRUE(waituntil([&] { return readfile(watch.errpath).find("mqtt: connected") != std::string::npos; }, 10));
    b.stop();
    runcommand({"/usr/bin/mosquitto_passwd", "-b", dir + "/pw", "watcher", "changed"});
    b.start();
    ASSERT_TRUE(waituntil([&] { return readfile(watch.errpath).find("trying again in 4 s") != std::string::npos; }, 20))
        << readfile(watch.errpath);
    std::string err = readfile(watch.errpath);
    std::string refused = "mqtt: the broker at 127.0.0.1:" + std::to_string(b.port) +
                          " refused to connect: Connection Refused: not authorised.; trying again in ";
    EXPECT_NE(err.find(refused + "2 s"), std::string::npos) << err;
    EXPECT_NE(err.find(refused + "4 s"), std::string::npos) << err;
    kill(watch.pid, SIGINT);
    outcome o = finish(watch, 20);
    EXPECT_TRUE(o.status == 0 || o.status == 3) << o.status;
}

/* A broker away for the whole run costs events, never time: the watch
 * counts what it could not deliver (beyond the queue's bound, the oldest
 * went first). */
TEST(Mqtt, EventsThatNeverReachedTheBrokerAreCounted)
{
    std::string dir = scratchdir();
    std::string zones = dir + "/zone.json", recording = dir + "/noisy.rec";
    writefile(zones, "{\"corners\": [[1800, -600], [3900, -600], [4500, 1000], [4500, 1500], [1800, 600]]}");
    outcome made = runcommand({SIMSCENE_BIN, "-o", recording, "-n", "3000", "--noise", "10,1", "--mixed", "--lost", "1"});
    ASSERT_EQ(made.status, 0) << made.err;
    double start = now();
    outcome o = rec({"watch", "--rule", "viewer", "-p", "1", zones, recording, "--mqtt",
                     "mqtt://127.0.0.1:" + std::to_string(freeport()) + "/t"});
    EXPECT_EQ(o.status, 3) << o.err;
    size_t events = lines(o.out).size();
    ASSERT_GT(events, (size_t)MQTT_QUEUE_EVENTS);
    EXPECT_NE(o.err.find("is away (Connection refused); watching goes on"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("mqtt: " + std::to_string(events) + " events never reached the broker"), std::string::npos)
        << o.err;
    EXPECT_LT(now() - start, 20);
}

/* serve with zones tells the broker what watch tells it: the same events
 * of the same recording (stamped at serve's pace), and the last states. */
TEST(Mqtt, ServePublishesTheEventsAndStatesWatchDoes)
{
    std::string dir = scratchdir();
    broker b(dir);
    walks w(dir);
    outcome watched = rec({"watch", w.zones, w.recording});
    ASSERT_EQ(watched.status, 3) << watched.err;
    running sub = b.subscribe("served");
    ready(b, sub);
    outcome served = rec({"serve", w.recording, "--zone", w.zones, "--listen", "127.0.0.1:0", "--rate", "50",
                          "--mqtt", b.url(), "--mqtt-credentials", dir + "/good.cred"});
    ASSERT_EQ(served.status, 0) << served.err;
    /* The events without their times, which are each run's own. */
    auto untimed = [](std::vector<std::string> v) {
        for (std::string &e : v)
            e = std::regex_replace(e, std::regex(",\"time\":\"[^\"]*\""), "");
        return v;
    };
    std::vector<std::string> events = lines(watched.out);
    EXPECT_TRUE(waituntil([&] { return payloads(outputsofar(sub), "t/events").size() >= events.size(); }, 10));
    EXPECT_EQ(untimed(payloads(outputsofar(sub), "t/events")), untimed(events));
    endsubscriber(sub);
    std::string late = b.retained();
    EXPECT_EQ(payloads(late, "t/status"), std::vector<std::string>{"offline"});
    for (const char *zone : {"stop", "warn", "door"})
        EXPECT_EQ(payloads(late, std::string("t/zone/") + zone + "/state"), std::vector<std::string>{"clear"}) << late;
    EXPECT_EQ(rec({"serve", w.recording, "--mqtt", b.url()}).status, 2);
}
