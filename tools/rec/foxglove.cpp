/*
 * The live view's server on Boost.Beast: HTTP and the WebSocket protocol on
 * one port, every connection driven by one network thread. A client's state
 * is touched only on that thread, so nothing here takes a lock; the scanner
 * loop hands each message over with a post and goes on. A client that falls
 * behind holds at most a few unsent messages per channel, the newest ones,
 * and one whose socket stops taking data is dropped. This file holds the
 * calls of the scanner loop, the listening socket and the watch on stalled
 * clients; the connections are in foxglovehttp.cpp, foxgloveaccept.cpp,
 * foxgloveread.cpp and foxglovewrite.cpp.
 */
#include "foxglovenet.h"

#include <thread>
#include <unistd.h>

using namespace foxnet;

namespace foxnet {

std::vector<channel> channels;
json metadata = json::object();
std::string page;
net::io_context *io;
std::vector<pclient> clients;
int clientmax;
std::list<prequest> pending;
std::atomic<long long> accepted, refused, dropped, skipped;
std::atomic<bool> everychannel;

void note(const std::string &line)
{
    fprintf(stderr, "vardello-rec serve: %s\n", line.c_str());
}

/* A client's own text as a log line may hold it: quoted, whatever is not
 * plain printable ASCII escaped, and cut short, so that no client can forge
 * a line or flood one. */
std::string shown(const std::string &text)
{
    std::string out = "\"";
    size_t k = 0;
    for (; k < text.size() && k < LOG_TEXT_MAX; ++k) {
        unsigned char b = (unsigned char)text[k];
        if (b == '"' || b == '\\') {
            out += '\\';
            out += (char)b;
        } else if (b >= 0x20 && b < 0x7f) {
            out += (char)b;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    out += '"';
    if (k < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

namespace {

std::string howmany(void)
{
    return std::to_string(clients.size()) + " of " + std::to_string(clientmax);
}

/* The ways a peer ends a connection on its own: a close frame, or simply
 * going away, before or after the handshake. */
bool gone(beast::error_code ec)
{
    return ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::not_connected || ec == net::error::broken_pipe || ec == net::error::connection_aborted ||
           ec == net::error::shut_down;
}

} // namespace

/* A client's connection ended with ec: said once, in words for what
 * happened. A connection the server closed itself was said when it did. */
void farewell(const pclient &c, beast::error_code ec)
{
    bool tell = c->open && !c->told && !c->ended && ec != net::error::operation_aborted;
    endclient(c);
    if (!tell)
        return;
    c->told = true;
    std::string now = " (" + howmany() + " clients now)";
    if (gone(ec)) {
        note(c->name + " left" + now);
    } else if (ec == beast::error::timeout) {
        ++dropped;
        note(c->name + " dropped: silent for " + std::to_string(IDLE_TIMEOUT_S) + " s, pings unanswered" + now);
    } else {
        ++refused;
        note(c->name + " refused: it broke the WebSocket protocol (" + ec.message() + ")" + now);
    }
}

/* Drops a client that does not take what it is sent. */
void drop(const pclient &c, const std::string &why)
{
    if (c->ended)
        return;
    c->told = true;
    ++dropped;
    endclient(c);
    note(c->name + " dropped: " + why + " (" + howmany() + " clients now)");
}

/* A new client hears the server's info and its channels. */
void greet(const pclient &c)
{
    c->open = true;
    ++accepted;
    note(c->name + " connected (" + howmany() + ")");
    json list = json::array();
    for (size_t k = 0; k < channels.size(); ++k)
        list.push_back({{"id", k + 1},
                        {"topic", channels[k].topic},
                        {"encoding", "json"},
                        {"schemaName", channels[k].schemaname},
                        {"schema", channels[k].schema},
                        {"schemaEncoding", "jsonschema"}});
    sendtext(c, json{{"op", "serverInfo"},
                     {"name", "vardello-rec"},
                     {"capabilities", json::array()},
                     {"supportedEncodings", json::array()},
                     {"metadata", metadata},
                     {"sessionId", std::to_string(getpid())}});
    sendtext(c, json{{"op", "advertise"}, {"channels", list}});
    readnext(c);
}

} // namespace foxnet

namespace {

tcp::acceptor *acceptor;
net::steady_timer *watchdog;
std::thread network;

void acceptnext(void)
{
    acceptor->async_accept([](beast::error_code ec, tcp::socket s) {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec) {
            readrequest(std::move(s));
            acceptnext();
            return;
        }
        /* Out of descriptors, most likely: try again shortly rather than spin. */
        auto pause = std::make_shared<net::steady_timer>(*io, std::chrono::milliseconds(100));
        pause->async_wait([pause](beast::error_code e) {
            if (!e)
                acceptnext();
        });
    });
}

void watch(void)
{
    watchdog->expires_after(std::chrono::milliseconds(WATCH_MS));
    watchdog->async_wait([](beast::error_code ec) {
        if (ec)
            return;
        auto now = std::chrono::steady_clock::now();
        std::vector<pclient> stalled;
        for (const pclient &c : clients)
            if (c->writing && now - c->since > std::chrono::milliseconds(FOX_STALL_MS))
                stalled.push_back(c);
        for (const pclient &c : stalled)
            drop(c, "it has read nothing for " + std::to_string(FOX_STALL_MS / 1000) + " s");
        watch();
    });
}

void deliver(int ch, uint64_t stamp, const std::shared_ptr<const std::string> &payload)
{
    channel &chan = channels[(size_t)ch - 1];
    if (chan.replay > 0) {
        chan.history.push_back(outgoing{ch, stamp, payload});
        while ((int)chan.history.size() > chan.replay)
            chan.history.pop_front();
    }
    std::vector<pclient> now = clients;
    for (const pclient &c : now)
        if (c->open && !c->closeafter && c->subscriptions.count(ch))
            enqueue(c, outgoing{ch, stamp, payload});
}

} // namespace

int foxadvertise(const char *topic, const char *schemaname, const std::string &schema, int keep, int replay)
{
    replay = replay < 0 ? 0 : replay;
    keep = keep < 1 ? 1 : keep;
    /* A late subscriber's replay must not push itself out of its own queue. */
    if (keep < replay)
        keep = replay;
    channels.push_back(channel{topic, schemaname, schema, keep, replay, {}});
    return (int)channels.size();
}

void foxmetadata(const char *key, const std::string &value)
{
    if (!io) {
        metadata[key] = value;
        return;
    }
    /* Once running, the greeting is the network thread's: clients that come
     * later see the new value. */
    std::string k = key;
    net::post(*io, [k, value] { metadata[k] = value; });
}

void foxpage(const char *bytes, size_t length)
{
    page.assign(bytes, length);
}

namespace {

/* Where address:port may be listened on: the address itself, or what the
 * name resolves to, in the resolver's order. */
std::vector<tcp::endpoint> resolve(const char *address, int port, std::string *why)
{
    std::vector<tcp::endpoint> at;
    beast::error_code ec;
    net::ip::address where = net::ip::make_address(address, ec);
    if (!ec) {
        at.emplace_back(where, (unsigned short)port);
        return at;
    }
    tcp::resolver resolver(*io);
    auto found = resolver.resolve(address, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        *why = std::string("no such address or host name: ") + address + " (" + ec.message() + ")";
        return at;
    }
    for (const auto &e : found)
        at.push_back(e.endpoint());
    return at;
}

bool listenon(const tcp::endpoint &at, beast::error_code &ec)
{
    ec = {};
    acceptor->open(at.protocol(), ec);
    if (!ec)
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(at, ec);
    if (!ec)
        acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor->close(ignored);
    }
    return !ec;
}

} // namespace

bool foxstart(const char *address, int port, int maxclients, std::string *why)
{
    io = new net::io_context(1);
    acceptor = new tcp::acceptor(*io);
    beast::error_code ec;
    bool bound = false;
    for (const tcp::endpoint &at : resolve(address, port, why)) {
        if (listenon(at, ec)) {
            bound = true;
            break;
        }
        *why = ec.message();
    }
    if (!bound) {
        delete acceptor;
        delete io;
        acceptor = nullptr;
        io = nullptr;
        return false;
    }
    net::ip::address where = acceptor->local_endpoint(ec).address();
    if (!ec && where.is_unspecified())
        note("warning: listening on every address of this machine (" + where.to_string() +
             "): anyone who can reach it may watch the scans; 127.0.0.1 keeps them to this machine");
    clientmax = maxclients;
    watchdog = new net::steady_timer(*io);
    acceptnext();
    watch();
    network = std::thread([] { io->run(); });
    return true;
}

int foxport(void)
{
    beast::error_code ec;
    return acceptor ? acceptor->local_endpoint(ec).port() : 0;
}

void foxpublish(int channel, uint64_t stamp, std::string payload)
{
    auto p = std::make_shared<const std::string>(std::move(payload));
    net::post(*io, [channel, stamp, p] { deliver(channel, stamp, p); });
}

namespace {

/* At the end, clients get what is still queued for them, for a moment. */
void finish(int rounds)
{
    bool busy = false;
    for (const pclient &c : clients)
        busy = busy || (c->open && (c->writing || !c->queue.empty()));
    if (busy && rounds > 0) {
        auto pause = std::make_shared<net::steady_timer>(*io, std::chrono::milliseconds(DRAIN_MS));
        pause->async_wait([pause, rounds](beast::error_code) { finish(rounds - 1); });
        return;
    }
    beast::error_code ignored;
    acceptor->close(ignored);
    watchdog->cancel();
    /* Requests still coming in end here, while the network still runs. */
    for (const prequest &r : pending) {
        r->listed = false;
        r->stream.close();
    }
    pending.clear();
    std::vector<pclient> all = clients;
    for (const pclient &c : all)
        endclient(c);
    io->stop();
}

} // namespace

void foxstop(void)
{
    if (!io)
        return;
    net::post(*io, [] { finish(DRAIN_ROUNDS); });
    network.join();
    clients.clear();
    delete watchdog;
    delete acceptor;
    delete io;
    watchdog = nullptr;
    acceptor = nullptr;
    io = nullptr;
}

bool foxeverychannel(void)
{
    return everychannel.load();
}

foxtally foxcounts(void)
{
    return foxtally{accepted.load(), refused.load(), dropped.load(), skipped.load()};
}
