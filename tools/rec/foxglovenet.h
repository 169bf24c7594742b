/*
 * Inside the live view's server: the records and the state its files share,
 * all of it the network thread's alone. The work is split by the kind of
 * asynchronous operation (accepting and the timers, HTTP, the WebSocket
 * handshake, reading, writing), one file each, so that their heavy template
 * code compiles in parallel.
 */
#ifndef FOXGLOVENET_H
#define FOXGLOVENET_H

#include "foxglove.h"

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
#include <vector>

namespace foxnet {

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

extern std::vector<channel> channels; /* id = index + 1 */
extern json metadata;
extern std::string page;
extern net::io_context *io;
extern std::vector<pclient> clients;
extern int clientmax;
extern std::list<prequest> pending; /* requests still being read, oldest first */
extern std::atomic<long long> accepted, refused, dropped, skipped;
extern std::atomic<bool> everychannel;

/* foxglove.cpp */
void note(const std::string &line);
std::string shown(const std::string &text);
void greet(const pclient &c);
void farewell(const pclient &c, beast::error_code ec);
void drop(const pclient &c, const std::string &why);

/* foxglovehttp.cpp */
void readrequest(tcp::socket s);
void respond(const prequest &r, http::status status, const char *type, std::string body);

/* foxgloveaccept.cpp */
void wsaccept(const prequest &r);

/* foxgloveread.cpp */
void readnext(const pclient &c);

/* foxglovewrite.cpp */
void endclient(const pclient &c);
void enqueue(const pclient &c, outgoing m);
void sendtext(const pclient &c, const json &j);

} // namespace foxnet

#endif
