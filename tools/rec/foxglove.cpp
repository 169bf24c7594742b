/*
 * The live view's server on Boost.Beast: HTTP and the WebSocket protocol on
 * one port, every connection driven by one network thread. A client's state
 * is touched only on that thread, so nothing here takes a lock; the scanner
 * loop hands each message over with a post and goes on. A client that falls
 * behind holds at most a few unsent messages per channel, the newest ones,
 * and one whose socket stops taking data is dropped.
 */
#include "foxglove.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;

namespace {

enum {
    HTTP_HEADER_LIMIT = 8192,
    HTTP_TIMEOUT_S = 5,
    HTTP_PENDING_MAX = 64,   /* connections still sending their request */
    SEND_BUFFER = 65536,     /* a small kernel buffer, so that a stall shows soon */
    WATCH_MS = 250,
    IDLE_TIMEOUT_S = 30,     /* a silent client is pinged at half this, and closed at it */
    DRAIN_MS = 20,
    DRAIN_ROUNDS = 50        /* a second for the last messages to go out */
};
enum { OP_MESSAGE_DATA = 1, DATA_HEADER = 13 };

struct channel {
    std::string topic, schemaname, schema;
    int keep;
    bool latched;
    std::shared_ptr<const std::string> last;
    uint64_t laststamp;
};
std::vector<channel> channels; /* id = index + 1 */
json metadata = json::object();
std::string page;

/* One message waiting for a client: channel 0 is the protocol's own text. */
struct outgoing {
    int channel;
    uint64_t stamp;
    std::shared_ptr<const std::string> payload;
};

struct client {
    websocket::stream<beast::tcp_stream> ws;
    std::string name;
    beast::flat_buffer in;
    std::map<int, uint32_t> subscriptions; /* channel id -> the client's subscription id */
    std::deque<outgoing> queue;
    outgoing inflight;
    unsigned char header[DATA_HEADER];
    bool open = false;       /* handshake done */
    bool writing = false;
    bool closeafter = false; /* refused: close once the status has gone */
    bool ended = false;
    std::chrono::steady_clock::time_point since; /* the write in flight began */
    explicit client(tcp::socket s) : ws(std::move(s)) {}
};
typedef std::shared_ptr<client> pclient;

/* An HTTP request being read, before it is a page or a WebSocket client. */
struct request {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    http::response<http::string_body> response;
    std::string name;
    explicit request(tcp::socket s) : stream(std::move(s)) {}
};
typedef std::shared_ptr<request> prequest;

net::io_context *io;
tcp::acceptor *acceptor;
net::steady_timer *watchdog;
std::thread network;
std::vector<pclient> clients;
int clientmax;
int pendinghttp;
std::atomic<long long> accepted, refused, dropped, skipped;
std::atomic<bool> everychannel;

std::string peername(const tcp::socket &s)
{
    beast::error_code ec;
    tcp::endpoint e = s.remote_endpoint(ec);
    if (ec)
        return "a client";
    return e.address().to_string() + ":" + std::to_string(e.port());
}

void note(const std::string &line)
{
    fprintf(stderr, "vardello-rec serve: %s\n", line.c_str());
}

void endclient(const pclient &c)
{
    if (c->ended)
        return;
    c->ended = true;
    for (size_t k = 0; k < clients.size(); ++k)
        if (clients[k] == c) {
            clients.erase(clients.begin() + (long)k);
            break;
        }
    beast::get_lowest_layer(c->ws).close();
    c->queue.clear();
}

void writenext(const pclient &c);

void written(const pclient &c, beast::error_code ec)
{
    c->writing = false;
    c->inflight.payload.reset();
    if (ec) {
        endclient(c);
        return;
    }
    writenext(c);
}

void writenext(const pclient &c)
{
    if (c->writing || c->ended)
        return;
    while (!c->queue.empty()) {
        c->inflight = std::move(c->queue.front());
        c->queue.pop_front();
        if (c->inflight.channel == 0)
            break;
        /* Unsubscribed since it was queued: nobody wants it now. */
        auto sub = c->subscriptions.find(c->inflight.channel);
        if (sub != c->subscriptions.end()) {
            c->header[0] = OP_MESSAGE_DATA;
            for (int k = 0; k < 4; ++k)
                c->header[1 + k] = (unsigned char)(sub->second >> (8 * k));
            for (int k = 0; k < 8; ++k)
                c->header[5 + k] = (unsigned char)(c->inflight.stamp >> (8 * k));
            break;
        }
        c->inflight.payload.reset();
    }
    if (!c->inflight.payload) {
        if (c->closeafter) {
            c->writing = true;
            c->since = std::chrono::steady_clock::now();
            c->ws.async_close(websocket::close_reason(websocket::close_code::policy_error),
                              [c](beast::error_code) { endclient(c); });
        }
        return;
    }
    c->writing = true;
    c->since = std::chrono::steady_clock::now();
    const std::string &p = *c->inflight.payload;
    if (c->inflight.channel == 0) {
        c->ws.text(true);
        c->ws.async_write(net::buffer(p), [c](beast::error_code ec, size_t) { written(c, ec); });
    } else {
        c->ws.binary(true);
        std::array<net::const_buffer, 2> parts = {net::buffer(c->header, DATA_HEADER), net::buffer(p)};
        c->ws.async_write(parts, [c](beast::error_code ec, size_t) { written(c, ec); });
    }
}

/* Queues a message, the oldest unsent one of its channel giving way when
 * the client already holds as many as the channel keeps. */
void enqueue(const pclient &c, outgoing m)
{
    if (m.channel != 0) {
        int keep = channels[(size_t)m.channel - 1].keep, held = 0;
        for (const outgoing &o : c->queue)
            held += o.channel == m.channel;
        for (auto o = c->queue.begin(); held >= keep && o != c->queue.end();) {
            if (o->channel == m.channel) {
                o = c->queue.erase(o);
                --held;
                ++skipped;
            } else {
                ++o;
            }
        }
    }
    c->queue.push_back(std::move(m));
    writenext(c);
}

void sendtext(const pclient &c, const json &j)
{
    enqueue(c, outgoing{0, 0, std::make_shared<const std::string>(j.dump())});
}

/* Says why, closes, and takes nothing more from the client. */
void refuse(const pclient &c, const std::string &why)
{
    if (c->closeafter)
        return;
    ++refused;
    note(c->name + " refused: " + why);
    c->closeafter = true;
    c->subscriptions.clear();
    c->queue.clear();
    sendtext(c, json{{"op", "status"}, {"level", 2}, {"message", why}});
}

void subscribe(const pclient &c, const json &list)
{
    if (!list.is_array()) {
        refuse(c, "subscribe without a list of subscriptions");
        return;
    }
    for (const json &s : list) {
        if (!s.is_object() || !s.contains("id") || !s.contains("channelId") || !s["id"].is_number_unsigned() ||
            !s["channelId"].is_number_unsigned() || s["id"].get<uint64_t>() > UINT32_MAX) {
            refuse(c, "a subscription needs an id and a channelId, whole numbers");
            return;
        }
        uint64_t ch = s["channelId"].get<uint64_t>();
        uint32_t id = s["id"].get<uint32_t>();
        bool taken = false;
        for (const auto &held : c->subscriptions)
            taken = taken || held.second == id;
        if (ch < 1 || ch > channels.size() || taken) {
            sendtext(c, json{{"op", "status"},
                             {"level", 1},
                             {"message", taken ? "subscription id " + std::to_string(id) + " is in use"
                                               : "no channel " + std::to_string(ch)}});
            continue;
        }
        c->subscriptions[(int)ch] = id;
        everychannel = everychannel || c->subscriptions.size() == channels.size();
        const channel &chan = channels[ch - 1];
        if (chan.latched && chan.last)
            enqueue(c, outgoing{(int)ch, chan.laststamp, chan.last});
    }
}

void unsubscribe(const pclient &c, const json &list)
{
    if (!list.is_array()) {
        refuse(c, "unsubscribe without a list of subscription ids");
        return;
    }
    for (const json &id : list)
        for (auto s = c->subscriptions.begin(); s != c->subscriptions.end(); ++s)
            if (id.is_number_unsigned() && s->second == id.get<uint64_t>()) {
                c->subscriptions.erase(s);
                break;
            }
}

void received(const pclient &c)
{
    if (!c->ws.got_text()) {
        refuse(c, "binary messages are not accepted: this server takes no client publishing or service calls");
        return;
    }
    json m = json::parse(beast::buffers_to_string(c->in.data()), nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("op") || !m["op"].is_string()) {
        refuse(c, "not a message of " FOX_SUBPROTOCOL);
        return;
    }
    std::string op = m["op"].get<std::string>();
    if (op == "subscribe")
        subscribe(c, m.value("subscriptions", json()));
    else if (op == "unsubscribe")
        unsubscribe(c, m.value("subscriptionIds", json()));
    else
        refuse(c, "'" + op + "' is not accepted: this server takes no client publishing, service calls or parameters");
}

void readnext(const pclient &c)
{
    c->ws.async_read(c->in, [c](beast::error_code ec, size_t) {
        if (ec) {
            if (!c->ended && !c->closeafter && ec != websocket::error::closed && ec != net::error::eof &&
                ec != net::error::connection_reset && ec != net::error::operation_aborted) {
                ++refused;
                note(c->name + " refused: " + ec.message());
            }
            endclient(c);
            return;
        }
        received(c);
        c->in.consume(c->in.size());
        if (!c->ended && !c->closeafter)
            readnext(c);
    });
}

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

/* Whether a comma-separated header value names the protocol. */
bool offers(beast::string_view list, beast::string_view wanted)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        beast::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == wanted)
            return true;
        if (comma == beast::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

void respond(const prequest &r, http::status status, const char *type, std::string body)
{
    const auto &req = r->parser.get();
    r->response = http::response<http::string_body>(status, req.version());
    r->response.set(http::field::server, "vardello-rec");
    r->response.set(http::field::content_type, type);
    r->response.set(http::field::cache_control, "no-store");
    r->response.keep_alive(false);
    bool head = req.method() == http::verb::head;
    r->response.body() = std::move(body);
    r->response.prepare_payload();
    if (head)
        r->response.body().clear();
    r->stream.expires_after(std::chrono::seconds(HTTP_TIMEOUT_S));
    http::async_write(r->stream, r->response, [r](beast::error_code, size_t) {
        beast::error_code ignored;
        r->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        r->stream.close();
    });
}

void upgrade(const prequest &r)
{
    const auto &req = r->parser.get();
    if (!offers(req[http::field::sec_websocket_protocol], FOX_SUBPROTOCOL)) {
        ++refused;
        note(r->name + " refused: it does not speak " FOX_SUBPROTOCOL);
        respond(r, http::status::bad_request, "text/plain", "This server speaks " FOX_SUBPROTOCOL " only.\n");
        return;
    }
    if ((int)clients.size() >= clientmax) {
        ++refused;
        note(r->name + " refused: " + std::to_string(clientmax) + " clients already");
        respond(r, http::status::service_unavailable, "text/plain", "Too many clients.\n");
        return;
    }
    pclient c = std::make_shared<client>(r->stream.release_socket());
    c->name = r->name;
    clients.push_back(c);
    tcp::socket &s = beast::get_lowest_layer(c->ws).socket();
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(net::socket_base::send_buffer_size(SEND_BUFFER), ignored);
    c->ws.read_message_max(FOX_CLIENT_MESSAGE_MAX);
    c->ws.auto_fragment(false);
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(HTTP_TIMEOUT_S);
    t.idle_timeout = std::chrono::seconds(IDLE_TIMEOUT_S);
    t.keep_alive_pings = true;
    c->ws.set_option(t);
    c->ws.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
        res.set(http::field::sec_websocket_protocol, FOX_SUBPROTOCOL);
        res.set(http::field::server, "vardello-rec");
    }));
    c->ws.async_accept(req, [c, r](beast::error_code ec) {
        if (ec) {
            endclient(c);
            return;
        }
        greet(c);
    });
}

void handle(const prequest &r)
{
    const auto &req = r->parser.get();
    if (websocket::is_upgrade(req)) {
        upgrade(r);
        return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        respond(r, http::status::method_not_allowed, "text/plain", "Only GET.\n");
        return;
    }
    beast::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    if (target == "/" || target == "/index.html")
        respond(r, http::status::ok, "text/html; charset=utf-8", page);
    else
        respond(r, http::status::not_found, "text/plain", "Not found: the page is at /.\n");
}

void readrequest(tcp::socket s)
{
    if (pendinghttp >= HTTP_PENDING_MAX) {
        beast::error_code ignored;
        s.close(ignored);
        return;
    }
    prequest r = std::make_shared<request>(std::move(s));
    r->name = peername(r->stream.socket());
    r->parser.header_limit(HTTP_HEADER_LIMIT);
    r->parser.body_limit(0);
    r->stream.expires_after(std::chrono::seconds(HTTP_TIMEOUT_S));
    ++pendinghttp;
    http::async_read(r->stream, r->buffer, r->parser, [r](beast::error_code ec, size_t) {
        --pendinghttp;
        if (ec) {
            r->stream.close();
            return;
        }
        handle(r);
    });
}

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
