/*
 * The live view's HTTP side: a request is read, then answered with the page
 * or an error, or handed on to the WebSocket handshake when it asks for one
 * and the server can take it. A request has a few seconds to come whole, and
 * requests still coming in are bounded, in all and from one address, the
 * oldest giving way to a newcomer, so that slow peers cannot shut others out.
 */
#include "foxglovenet.h"

namespace foxnet {

namespace {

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
    for (auto p = pending.begin(); p != pending.end(); ++p)
        if (*p == r) {
            pending.erase(p);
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
    for (const prequest &p : pending)
        if (p->address == r->address && same++ == 0)
            oldestsame = p;
    prequest out;
    if (!r->local && same >= HTTP_PENDING_PER_PEER)
        out = oldestsame;
    else if ((int)pending.size() >= HTTP_PENDING_MAX)
        out = pending.front();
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
    // For "foo, foxglove.websocket.v1" the first comma is at 3: "foo" is compared, four characters
    // go, and the space left in front is trimmed before the next comparison.
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Without a comma the length is npos, which takes the whole rest of the list.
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
    /* Another machine may hold half the places, so that one peer cannot
     * take them all; this machine's own clients (a proxy in front, the
     * page beside Foxglove) are not held to it. */
    int share = (clientmax + 1) / 2, same = 0;
    for (const pclient &c : clients)
        same += c->address == r->address;
    if (!r->local && same >= share) {
        ++refused;
        note(r->name + " refused: " + std::to_string(same) + " clients from " + r->address + " already");
        respond(r, http::status::service_unavailable, "text/plain", "Too many clients from this address.\n");
        return;
    }
    wsaccept(r);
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
    // The query is ignored: "/?a=1" becomes "/", and without a '?' the whole target stays.
    target = target.substr(0, target.find('?'));
    if (target == "/" || target == "/index.html")
        respond(r, http::status::ok, "text/html; charset=utf-8", page);
    else
        respond(r, http::status::not_found, "text/plain", "Not found: the page is at /.\n");
}

} // namespace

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
    pending.push_back(r);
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

} // namespace foxnet
