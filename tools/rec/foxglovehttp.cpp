/*
 * The live view's HTTP side: a request is read, then answered with the page
 * or an error, or handed on to the WebSocket handshake when it asks for one
 * and the server can take it.
 */
#include "foxglovenet.h"

namespace foxnet {

namespace {

// The name is fixed once, while the socket is fresh: a peer that has already gone makes
// remote_endpoint fail, and the log then says "a client".
std::string peername(const tcp::socket &s)
{
    beast::error_code ec;
    tcp::endpoint e = s.remote_endpoint(ec);
    if (ec)
        return "a client";
    return e.address().to_string() + ":" + std::to_string(e.port());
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
    // An absent header reads as empty, so it is refused here too; wsaccept then names the protocol
    // in its answer without looking again.
    if (!offers(req[http::field::sec_websocket_protocol], FOX_SUBPROTOCOL)) {
        ++refused;
        note(r->name + " refused: it does not speak " FOX_SUBPROTOCOL);
        respond(r, http::status::bad_request, "text/plain", "This server speaks " FOX_SUBPROTOCOL " only.\n");
        return;
    }
    // Clients still in their handshake count as well, since wsaccept adds them to the list before
    // it starts.
    if ((int)clients.size() >= clientmax) {
        ++refused;
        note(r->name + " refused: " + std::to_string(clientmax) + " clients already");
        respond(r, http::status::service_unavailable, "text/plain", "Too many clients.\n");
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
    const auto &req = r->parser.get();
    r->response = http::response<http::string_body>(status, req.version());
    r->response.set(http::field::server, "vardello-rec");
    r->response.set(http::field::content_type, type);
    r->response.set(http::field::cache_control, "no-store");
    r->response.keep_alive(false);
    bool head = req.method() == http::verb::head;
    r->response.body() = std::move(body);
    r->response.prepare_payload();
    // The length header was set from the full body above, so a HEAD request learns the page's size
    // and gets no body.
    if (head)
        r->response.body().clear();
    // A fresh deadline for the write; the one set for the read would otherwise still be running.
    r->stream.expires_after(std::chrono::seconds(HTTP_TIMEOUT_S));
    // The handler's copy of r keeps the stream and the response alive until the write has ended,
    // well or badly.
    http::async_write(r->stream, r->response, [r](beast::error_code, size_t) {
        beast::error_code ignored;
        r->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        r->stream.close();
    });
}

void readrequest(tcp::socket s)
{
    // Over the limit a connection is closed unanswered, so that idle ones cannot pile up.
    if (pendinghttp >= HTTP_PENDING_MAX) {
        beast::error_code ignored;
        s.close(ignored);
        return;
    }
    prequest r = std::make_shared<request>(std::move(s));
    r->name = peername(r->stream.socket());
    r->parser.header_limit(HTTP_HEADER_LIMIT);
    // A request that announces a body fails the read and is closed without an answer.
    r->parser.body_limit(0);
    r->stream.expires_after(std::chrono::seconds(HTTP_TIMEOUT_S));
    ++pendinghttp;
    http::async_read(r->stream, r->buffer, r->parser, [r](beast::error_code ec, size_t) {
        // Counted down before the result is looked at, so that failures and timeouts give their
        // place back too.
        --pendinghttp;
        if (ec) {
            r->stream.close();
            return;
        }
        handle(r);
    });
}

} // namespace foxnet
