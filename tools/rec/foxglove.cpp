/*
 * The live view's server on Boost.Beast: HTTP for the browser page and the
 * Foxglove WebSocket protocol on one port, every connection driven by one
 * network thread. The scanner loop hands each message over with a post and
 * goes on; a client that falls behind keeps only the newest few messages of
 * a channel, and one whose socket stops taking data is dropped. Read top to
 * bottom, the file follows a client's life: its request, the handshake, what
 * it sends, what it is sent, its end; then the listening socket and the
 * calls of the scanner loop.
 */
#include "foxglove.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;

enum {
    HTTP_HEADER_LIMIT = 8192,
    HTTP_TIMEOUT_S = 5,
    HTTP_PENDING_MAX = 64,   /* connections still sending their request... */
    HTTP_PENDING_PER_PEER = 8, /* ...and of them from one other machine */
    HTTP_GRACE_MS = 500,     /* a request still coming in after this gives way to a newcomer */
    SEND_BUFFER = 65536,     /* a small kernel buffer, so that a stall shows soon */
    WATCH_MS = 250,
    IDLE_TIMEOUT_S = 30,     /* a silent client is pinged at half this, and closed at it */
    DRAIN_MS = 20,
    DRAIN_ROUNDS = 50,       /* a second for the last messages to go out */
    LOG_TEXT_MAX = 40        /* characters of a client's own text in a log line */
};
enum { OP_MESSAGE_DATA = 1, DATA_HEADER = 13 };

/* One message waiting for a client: channel 0 is the protocol's own text. */
struct outgoing {
    int channel;
    uint64_t stamp;
    std::shared_ptr<const std::string> payload;
};

struct channel {
    std::string topic, schemaname, schema;
    int keep, replay;
    std::deque<outgoing> history; /* the last replay messages, for a new subscriber */
};

struct client {
    /* Without permessage-deflate, which is never offered: its code is not
     * compiled at all. */
    websocket::stream<beast::tcp_stream, false> ws;
    std::string name, address; /* "address:port", and the address alone */
    beast::flat_buffer in;
    std::map<int, uint32_t> subscriptions; /* channel id -> the client's subscription id */
    std::deque<outgoing> queue;
    int replies = 0;         /* of the queue, the protocol's own text */
    outgoing inflight;
    unsigned char header[DATA_HEADER];
    bool open = false;       /* handshake done */
    bool writing = false;
    bool closeafter = false; /* refused: close once the status has gone */
    bool ended = false;
    bool told = false;       /* its leaving or dropping has been logged */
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
    std::string name, address;
    bool local = false;  /* from this machine */
    bool listed = false; /* among the pending requests */
    std::chrono::steady_clock::time_point began;
    explicit request(tcp::socket s) : stream(std::move(s)) {}
};
typedef std::shared_ptr<request> prequest;

/* The server's whole state. The channels, the page and the first metadata
 * are set by the caller before foxstart; from then on everything is the
 * network thread's alone, so nothing takes a lock, except the counts and
 * everychannel, which the caller reads. */
struct server {
    std::vector<channel> channels;      /* id = index + 1 */
    json metadata = json::object();     /* the greeting's key/values */
    std::string page;                   /* served at / */
    net::io_context *io = nullptr;      /* set while running */
    tcp::acceptor *acceptor = nullptr;
    net::steady_timer *watchdog = nullptr; /* looks for stalled writes every WATCH_MS */
    std::thread network;
    std::vector<pclient> clients;       /* past the handshake's start, in order of arrival */
    int clientmax = 0;
    std::list<prequest> pending;        /* requests still being read, oldest first */
    std::atomic<long long> accepted{0}, refused{0}, dropped{0}, skipped{0};
    std::atomic<bool> everychannel{false};
};
server fox;

/* How the parts of a client's life call each other back. */
void respond(const prequest &r, http::status status, const char *type, std::string body);
void readnext(const pclient &c);
void enqueue(const pclient &c, outgoing m);
void sendtext(const pclient &c, const json &j);
void farewell(const pclient &c, beast::error_code ec);
void drop(const pclient &c, const std::string &why);
void endclient(const pclient &c);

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

std::string howmany(void)
{
    return std::to_string(fox.clients.size()) + " of " + std::to_string(fox.clientmax);
}

/* ---- The request. A request has a few seconds to come whole, and requests
 * still coming in are bounded, in all and from one address, the oldest
 * giving way to a newcomer, so that slow peers cannot shut others out. */

void peername(const tcp::socket &s, std::string *name, std::string *address, bool *local)
{
    beast::error_code ec;
    tcp::endpoint e = s.remote_endpoint(ec);
    if (ec) {
        *name = "a client";
        return;
    }
    net::ip::address a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    *local = a.is_loopback();
    *address = e.address().to_string();
    *name = (e.address().is_v6() ? "[" + *address + "]" : *address) + ":" + std::to_string(e.port());
}

void unlist(const prequest &r)
{
    if (!r->listed)
        return;
    r->listed = false;
    for (auto p = fox.pending.begin(); p != fox.pending.end(); ++p)
        if (*p == r) {
            fox.pending.erase(p);
            break;
        }
}

/* Room for one more request being read: when its address (another
 * machine's) holds its share, or every place is taken, the oldest request
 * there gives way if it has been coming in for long; else the newcomer is
 * the one turned away. */
bool makeroom(const prequest &r)
{
    int same = 0;
    prequest oldestsame;
    for (const prequest &p : fox.pending)
        if (p->address == r->address && same++ == 0)
            oldestsame = p;
    prequest out;
    if (!r->local && same >= HTTP_PENDING_PER_PEER)
        out = oldestsame;
    else if ((int)fox.pending.size() >= HTTP_PENDING_MAX)
        out = fox.pending.front();
    else
        return true;
    if (r->began - out->began < std::chrono::milliseconds(HTTP_GRACE_MS))
        return false;
    unlist(out);
    out->stream.close();
    return true;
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

/* ---- The handshake: a request that asked for the protocol becomes a
 * client, greeted with the server's info and its channels once done. */

void greet(const pclient &c)
{
    c->open = true;
    ++fox.accepted;
    note(c->name + " connected (" + howmany() + ")");
    json list = json::array();
    for (size_t k = 0; k < fox.channels.size(); ++k)
        list.push_back({{"id", k + 1},
                        {"topic", fox.channels[k].topic},
                        {"encoding", "json"},
                        {"schemaName", fox.channels[k].schemaname},
                        {"schema", fox.channels[k].schema},
                        {"schemaEncoding", "jsonschema"}});
    sendtext(c, json{{"op", "serverInfo"},
                     {"name", "vardello-rec"},
                     {"capabilities", json::array()},
                     {"supportedEncodings", json::array()},
                     {"metadata", fox.metadata},
                     {"sessionId", std::to_string(getpid())}});
    sendtext(c, json{{"op", "advertise"}, {"channels", list}});
    readnext(c);
}

void wsaccept(const prequest &r)
{
    const auto &req = r->parser.get();
    pclient c = std::make_shared<client>(r->stream.release_socket());
    c->name = r->name;
    c->address = r->address;
    fox.clients.push_back(c);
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
    /* r rides along so that the request it was parsed from outlives the handshake. */
    c->ws.async_accept(req, [c, r](beast::error_code ec) {
        if (ec) {
            endclient(c);
            return;
        }
        greet(c);
    });
}

void upgrade(const prequest &r)
{
    const auto &req = r->parser.get();
    if (!offers(req[http::field::sec_websocket_protocol], FOX_SUBPROTOCOL)) {
        ++fox.refused;
        note(r->name + " refused: it does not speak " FOX_SUBPROTOCOL);
        respond(r, http::status::bad_request, "text/plain", "This server speaks " FOX_SUBPROTOCOL " only.\n");
        return;
    }
    if ((int)fox.clients.size() >= fox.clientmax) {
        ++fox.refused;
        note(r->name + " refused: " + std::to_string(fox.clientmax) + " clients already");
        respond(r, http::status::service_unavailable, "text/plain", "Too many clients.\n");
        return;
    }
    /* Another machine may hold half the places, so that one peer cannot
     * take them all; this machine's own clients (a proxy in front, the
     * page beside Foxglove) are not held to it. */
    int share = (fox.clientmax + 1) / 2, same = 0;
    for (const pclient &c : fox.clients)
        same += c->address == r->address;
    if (!r->local && same >= share) {
        ++fox.refused;
        note(r->name + " refused: " + std::to_string(same) + " clients from " + r->address + " already");
        respond(r, http::status::service_unavailable, "text/plain", "Too many clients from this address.\n");
        return;
    }
    wsaccept(r);
}

/* A whole request: the page, an error, or the WebSocket handshake. */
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
        respond(r, http::status::ok, "text/html; charset=utf-8", fox.page);
    else
        respond(r, http::status::not_found, "text/plain", "Not found: the page is at /.\n");
}

void respond(const prequest &r, http::status status, const char *type, std::string body)
{
    /* A request that could not be read has no version or method to go by. */
    bool whole = r->parser.is_header_done();
    const auto &req = r->parser.get();
    r->response = http::response<http::string_body>(status, whole ? req.version() : 11);
    r->response.set(http::field::server, "vardello-rec");
    r->response.set(http::field::content_type, type);
    r->response.set(http::field::cache_control, "no-store");
    r->response.keep_alive(false);
    bool head = whole && req.method() == http::verb::head;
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

/* Where every connection starts. */
void readrequest(tcp::socket s)
{
    prequest r = std::make_shared<request>(std::move(s));
    peername(r->stream.socket(), &r->name, &r->address, &r->local);
    r->began = std::chrono::steady_clock::now();
    if (!makeroom(r)) {
        r->stream.close();
        return;
    }
    r->parser.header_limit(HTTP_HEADER_LIMIT);
    r->parser.body_limit(0);
    /* The whole request, not each piece of it, within the time. */
    r->stream.expires_after(std::chrono::seconds(HTTP_TIMEOUT_S));
    fox.pending.push_back(r);
    r->listed = true;
    http::async_read(r->stream, r->buffer, r->parser, [r](beast::error_code ec, size_t) {
        bool evicted = !r->listed;
        unlist(r);
        if (!ec) {
            handle(r);
        } else if (!evicted && ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            /* Not HTTP, or too much of it: said so, and closed. */
            if (ec == http::error::header_limit)
                respond(r, http::status::request_header_fields_too_large, "text/plain", "Request header too large.\n");
            else if (ec == http::error::body_limit)
                respond(r, http::status::payload_too_large, "text/plain", "This server takes no request body.\n");
            else
                respond(r, http::status::bad_request, "text/plain", "Not an HTTP request this server understands.\n");
        } else {
            r->stream.close();
        }
    });
}

/* ---- What a client sends: subscriptions and their ends. Anything else the
 * protocol allows (publishing, services, parameters) is refused with a
 * status, and the client closed. */

/* Says why, closes, and takes nothing more from the client. */
void refuse(const pclient &c, const std::string &why)
{
    if (c->closeafter)
        return;
    ++fox.refused;
    c->told = true;
    note(c->name + " refused: " + why);
    c->closeafter = true;
    c->subscriptions.clear();
    c->queue.clear();
    c->replies = 0;
    sendtext(c, json{{"op", "status"}, {"level", 2}, {"message", why}});
}

/* What one message asked for and could not have: told in one status, however
 * many entries it held, so that a reply never outgrows its request. */
struct ignoredsubs {
    int absent = 0, idtaken = 0, channeltaken = 0;
    uint64_t firstabsent = 0, firstid = 0, firstchannel = 0;
};

void tellignored(const pclient &c, const ignoredsubs &n)
{
    std::vector<std::string> parts;
    if (n.absent)
        parts.push_back(std::to_string(n.absent) + " name no channel (the first: " + std::to_string(n.firstabsent) + ")");
    if (n.idtaken)
        parts.push_back(std::to_string(n.idtaken) + " reuse a subscription id (the first: " + std::to_string(n.firstid) + ")");
    if (n.channeltaken)
        parts.push_back(std::to_string(n.channeltaken) + " name a channel already subscribed (the first: " +
                        std::to_string(n.firstchannel) + ")");
    if (parts.empty())
        return;
    std::string text = std::to_string(n.absent + n.idtaken + n.channeltaken) + " subscriptions ignored: ";
    for (size_t k = 0; k < parts.size(); ++k)
        text += (k ? "; " : "") + parts[k];
    /* A reused id is the client's error, the rest a warning; as the
     * protocol's own server has it, the first subscription stands. */
    sendtext(c, json{{"op", "status"}, {"level", n.idtaken ? 2 : 1}, {"message", text}});
}

void subscribe(const pclient &c, const json &list)
{
    if (!list.is_array()) {
        refuse(c, "subscribe without a list of subscriptions");
        return;
    }
    ignoredsubs n;
    for (const json &s : list) {
        auto id = s.is_object() ? s.find("id") : s.end(), chan = s.is_object() ? s.find("channelId") : s.end();
        if (!s.is_object() || id == s.end() || chan == s.end() || !id->is_number_unsigned() ||
            !chan->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX) {
            refuse(c, "a subscription needs an id and a channelId, whole numbers");
            return;
        }
        uint64_t ch = chan->get<uint64_t>();
        uint32_t sub = id->get<uint32_t>();
        bool taken = false;
        for (const auto &held : c->subscriptions)
            taken = taken || held.second == sub;
        if (taken) {
            n.firstid = n.idtaken++ ? n.firstid : sub;
            continue;
        }
        if (ch < 1 || ch > fox.channels.size()) {
            n.firstabsent = n.absent++ ? n.firstabsent : ch;
            continue;
        }
        if (c->subscriptions.count((int)ch)) {
            n.firstchannel = n.channeltaken++ ? n.firstchannel : ch;
            continue;
        }
        c->subscriptions[(int)ch] = sub;
        fox.everychannel = fox.everychannel || c->subscriptions.size() == fox.channels.size();
        for (const outgoing &o : fox.channels[ch - 1].history)
            enqueue(c, o);
    }
    tellignored(c, n);
}

void unsubscribe(const pclient &c, const json &list)
{
    if (!list.is_array()) {
        refuse(c, "unsubscribe without a list of subscription ids");
        return;
    }
    int unknown = 0;
    uint64_t first = 0;
    for (const json &id : list) {
        bool found = false;
        for (auto s = c->subscriptions.begin(); !found && s != c->subscriptions.end(); ++s)
            if (id.is_number_unsigned() && s->second == id.get<uint64_t>()) {
                c->subscriptions.erase(s);
                found = true;
            }
        if (!found)
            first = unknown++ ? first : (id.is_number_unsigned() ? id.get<uint64_t>() : 0);
    }
    if (unknown)
        sendtext(c, json{{"op", "status"},
                         {"level", 1},
                         {"message", std::to_string(unknown) + " subscription ids unknown, ignored (the first: " +
                                         std::to_string(first) + ")"}});
}

/* The client's message as JSON, or discarded when it is not JSON or nests
 * deeper than any message of the protocol: what lies deeper is never built,
 * so no depth of nesting reaches the stack. */
json parsemessage(const std::string &text, bool *toodeep)
{
    *toodeep = false;
    return json::parse(
        text,
        [toodeep](int depth, json::parse_event_t event, json &) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= FOX_CLIENT_NESTING_MAX)
                *toodeep = true;
            return !*toodeep;
        },
        false);
}

void received(const pclient &c)
{
    if (!c->ws.got_text()) {
        refuse(c, "binary messages are not accepted: this server takes no client publishing or service calls");
        return;
    }
    bool toodeep;
    json m = parsemessage(beast::buffers_to_string(c->in.data()), &toodeep);
    if (toodeep) {
        refuse(c, "a message nested more than " + std::to_string(FOX_CLIENT_NESTING_MAX) +
                      " levels deep is no message of " FOX_SUBPROTOCOL);
        return;
    }
    auto op = m.is_object() ? m.find("op") : m.end();
    if (m.is_discarded() || !m.is_object() || op == m.end() || !op->is_string()) {
        refuse(c, "not a message of " FOX_SUBPROTOCOL);
        return;
    }
    /* The lists are looked at where they lie: a client's JSON is never copied. */
    static const json none;
    const std::string &name = op->get_ref<const std::string &>();
    auto subs = m.find("subscriptions"), ids = m.find("subscriptionIds");
    if (name == "subscribe")
        subscribe(c, subs == m.end() ? none : *subs);
    else if (name == "unsubscribe")
        unsubscribe(c, ids == m.end() ? none : *ids);
    else
        refuse(c, shown(name) + " is not accepted: this server takes no client publishing, service calls or parameters");
}

void readnext(const pclient &c)
{
    c->ws.async_read(c->in, [c](beast::error_code ec, size_t) {
        if (ec) {
            farewell(c, ec);
            return;
        }
        received(c);
        c->in.consume(c->in.size());
        if (!c->ended && !c->closeafter)
            readnext(c);
    });
}

/* ---- What a client is sent: one message in flight at a time, the rest
 * queued, a slow client keeping only the newest few of a channel and at most
 * FOX_REPLIES_MAX replies of the protocol's own: one that lets more wait is
 * dropped. A refused client is closed once its status has gone out. */

void writenext(const pclient &c);

void written(const pclient &c, beast::error_code ec)
{
    c->writing = false;
    c->inflight.payload.reset();
    if (ec) {
        farewell(c, ec);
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
        if (c->inflight.channel == 0) {
            --c->replies;
            break;
        }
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
    /* Text goes with an empty header, so that both kinds share one write
     * operation and its code is compiled once. */
    bool text = c->inflight.channel == 0;
    c->ws.text(text);
    std::array<net::const_buffer, 2> parts = {net::buffer(c->header, text ? 0 : DATA_HEADER),
                                              net::buffer(*c->inflight.payload)};
    c->ws.async_write(parts, [c](beast::error_code ec, size_t) { written(c, ec); });
}

/* Queues a message, the oldest unsent one of its channel giving way when
 * the client already holds as many as the channel keeps. */
void enqueue(const pclient &c, outgoing m)
{
    if (c->ended)
        return;
    if (m.channel == 0 && c->replies >= FOX_REPLIES_MAX) {
        drop(c, std::to_string(c->replies) + " replies wait unread");
        return;
    }
    if (m.channel == 0) {
        ++c->replies;
    } else {
        int keep = fox.channels[(size_t)m.channel - 1].keep, held = 0;
        for (const outgoing &o : c->queue)
            held += o.channel == m.channel;
        for (auto o = c->queue.begin(); held >= keep && o != c->queue.end();) {
            if (o->channel == m.channel) {
                o = c->queue.erase(o);
                --held;
                ++fox.skipped;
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

/* ---- The end of a client. */

void endclient(const pclient &c)
{
    if (c->ended)
        return;
    c->ended = true;
    for (size_t k = 0; k < fox.clients.size(); ++k)
        if (fox.clients[k] == c) {
            fox.clients.erase(fox.clients.begin() + (long)k);
            break;
        }
    beast::get_lowest_layer(c->ws).close();
    c->queue.clear();
    c->replies = 0;
    c->subscriptions.clear();
}

/* The ways a peer ends a connection on its own: a close frame, or simply
 * going away, before or after the handshake. */
bool gone(beast::error_code ec)
{
    return ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::not_connected || ec == net::error::broken_pipe || ec == net::error::connection_aborted ||
           ec == net::error::shut_down;
}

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
        ++fox.dropped;
        note(c->name + " dropped: silent for " + std::to_string(IDLE_TIMEOUT_S) + " s, pings unanswered" + now);
    } else {
        ++fox.refused;
        note(c->name + " refused: it broke the WebSocket protocol (" + ec.message() + ")" + now);
    }
}

/* Drops a client that does not take what it is sent. */
void drop(const pclient &c, const std::string &why)
{
    if (c->ended)
        return;
    c->told = true;
    ++fox.dropped;
    endclient(c);
    note(c->name + " dropped: " + why + " (" + howmany() + " clients now)");
}

/* ---- The listening socket, the watch on stalled writes, and the messages
 * the scanner loop posts. */

void acceptnext(void)
{
    fox.acceptor->async_accept([](beast::error_code ec, tcp::socket s) {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec) {
            readrequest(std::move(s));
            acceptnext();
            return;
        }
        /* Out of descriptors, most likely: try again shortly rather than spin. */
        auto pause = std::make_shared<net::steady_timer>(*fox.io, std::chrono::milliseconds(100));
        pause->async_wait([pause](beast::error_code e) {
            if (!e)
                acceptnext();
        });
    });
}

void watch(void)
{
    fox.watchdog->expires_after(std::chrono::milliseconds(WATCH_MS));
    fox.watchdog->async_wait([](beast::error_code ec) {
        if (ec)
            return;
        auto now = std::chrono::steady_clock::now();
        std::vector<pclient> stalled;
        for (const pclient &c : fox.clients)
            if (c->writing && now - c->since > std::chrono::milliseconds(FOX_STALL_MS))
                stalled.push_back(c);
        for (const pclient &c : stalled)
            drop(c, "it has read nothing for " + std::to_string(FOX_STALL_MS / 1000) + " s");
        watch();
    });
}

void deliver(int ch, uint64_t stamp, const std::shared_ptr<const std::string> &payload)
{
    channel &chan = fox.channels[(size_t)ch - 1];
    if (chan.replay > 0) {
        chan.history.push_back(outgoing{ch, stamp, payload});
        while ((int)chan.history.size() > chan.replay)
            chan.history.pop_front();
    }
    std::vector<pclient> now = fox.clients;
    for (const pclient &c : now)
        if (c->open && !c->closeafter && c->subscriptions.count(ch))
            enqueue(c, outgoing{ch, stamp, payload});
}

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
    tcp::resolver resolver(*fox.io);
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
    fox.acceptor->open(at.protocol(), ec);
    if (!ec)
        fox.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        fox.acceptor->bind(at, ec);
    if (!ec)
        fox.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        fox.acceptor->close(ignored);
    }
    return !ec;
}

/* At the end, clients get what is still queued for them, for a moment. */
void finish(int rounds)
{
    bool busy = false;
    for (const pclient &c : fox.clients)
        busy = busy || (c->open && (c->writing || !c->queue.empty()));
    if (busy && rounds > 0) {
        auto pause = std::make_shared<net::steady_timer>(*fox.io, std::chrono::milliseconds(DRAIN_MS));
        pause->async_wait([pause, rounds](beast::error_code) { finish(rounds - 1); });
        return;
    }
    beast::error_code ignored;
    fox.acceptor->close(ignored);
    fox.watchdog->cancel();
    /* Requests still coming in end here, while the network still runs. */
    for (const prequest &r : fox.pending) {
        r->listed = false;
        r->stream.close();
    }
    fox.pending.clear();
    std::vector<pclient> all = fox.clients;
    for (const pclient &c : all)
        endclient(c);
    fox.io->stop();
}

} // namespace

/* ---- The calls of the scanner loop. */

int foxadvertise(const char *topic, const char *schemaname, const std::string &schema, int keep, int replay)
{
    replay = replay < 0 ? 0 : replay;
    keep = keep < 1 ? 1 : keep;
    /* A late subscriber's replay must not push itself out of its own queue. */
    if (keep < replay)
        keep = replay;
    fox.channels.push_back(channel{topic, schemaname, schema, keep, replay, {}});
    return (int)fox.channels.size();
}

void foxmetadata(const char *key, const std::string &value)
{
    if (!fox.io) {
        fox.metadata[key] = value;
        return;
    }
    /* Once running, the greeting is the network thread's: clients that come
     * later see the new value. */
    std::string k = key;
    net::post(*fox.io, [k, value] { fox.metadata[k] = value; });
}

void foxpage(const char *bytes, size_t length)
{
    fox.page.assign(bytes, length);
}

bool foxstart(const char *address, int port, int maxclients, std::string *why)
{
    fox.io = new net::io_context(1);
    fox.acceptor = new tcp::acceptor(*fox.io);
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
        delete fox.acceptor;
        delete fox.io;
        fox.acceptor = nullptr;
        fox.io = nullptr;
        return false;
    }
    net::ip::address where = fox.acceptor->local_endpoint(ec).address();
    if (!ec && where.is_unspecified())
        note("warning: listening on every address of this machine (" + where.to_string() +
             "): anyone who can reach it may watch the scans; 127.0.0.1 keeps them to this machine");
    fox.clientmax = maxclients;
    fox.watchdog = new net::steady_timer(*fox.io);
    acceptnext();
    watch();
    fox.network = std::thread([] { fox.io->run(); });
    return true;
}

int foxport(void)
{
    beast::error_code ec;
    return fox.acceptor ? fox.acceptor->local_endpoint(ec).port() : 0;
}

void foxpublish(int channel, uint64_t stamp, std::string payload)
{
    auto p = std::make_shared<const std::string>(std::move(payload));
    net::post(*fox.io, [channel, stamp, p] { deliver(channel, stamp, p); });
}

void foxstop(void)
{
    if (!fox.io)
        return;
    net::post(*fox.io, [] { finish(DRAIN_ROUNDS); });
    fox.network.join();
    fox.clients.clear();
    delete fox.watchdog;
    delete fox.acceptor;
    delete fox.io;
    fox.watchdog = nullptr;
    fox.acceptor = nullptr;
    fox.io = nullptr;
}

bool foxeverychannel(void)
{
    return fox.everychannel.load();
}

foxtally foxcounts(void)
{
    return foxtally{fox.accepted.load(), fox.refused.load(), fox.dropped.load(), fox.skipped.load()};
}
