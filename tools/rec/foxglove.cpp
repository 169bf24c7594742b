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
int pendinghttp;
std::atomic<long long> accepted, refused, dropped, skipped;
std::atomic<bool> everychannel;

void note(const std::string &line)
{
    fprintf(stderr, "vardello-rec serve: %s\n", line.c_str());
}

/* A new client hears the server's info and its channels. */
void greet(const pclient &c)
{
    c->open = true;
    ++accepted;
    note(c->name + " connected (" + std::to_string(clients.size()) + " of " + std::to_string(clientmax) + ")");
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
        for (const pclient &c : stalled) {
            ++dropped;
            note(c->name + " dropped: it has read nothing for " + std::to_string(FOX_STALL_MS / 1000) + " s");
            endclient(c);
        }
        watch();
    });
}

void deliver(int ch, uint64_t stamp, const std::shared_ptr<const std::string> &payload)
{
    channel &chan = channels[(size_t)ch - 1];
    if (chan.latched) {
        chan.last = payload;
        chan.laststamp = stamp;
    }
    std::vector<pclient> now = clients;
    for (const pclient &c : now)
        if (c->open && !c->closeafter && c->subscriptions.count(ch))
            enqueue(c, outgoing{ch, stamp, payload});
}

} // namespace

int foxadvertise(const char *topic, const char *schemaname, const std::string &schema, int keep, bool latched)
{
    channels.push_back(channel{topic, schemaname, schema, keep < 1 ? 1 : keep, latched, nullptr, 0});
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

bool foxstart(const char *address, int port, int maxclients, std::string *why)
{
    beast::error_code ec;
    net::ip::address where = net::ip::make_address(address, ec);
    if (ec) {
        *why = std::string("not an address: ") + address;
        return false;
    }
    io = new net::io_context(1);
    acceptor = new tcp::acceptor(*io);
    tcp::endpoint at(where, (unsigned short)port);
    acceptor->open(at.protocol(), ec);
    if (!ec)
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(at, ec);
    if (!ec)
        acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *why = ec.message();
        delete acceptor;
        delete io;
        acceptor = nullptr;
        io = nullptr;
        return false;
    }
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
