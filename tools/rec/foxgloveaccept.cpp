/*
 * The live view's WebSocket handshake: a request that asked for the
 * protocol becomes a client, greeted once the handshake is done.
 */
#include "foxglovenet.h"

namespace foxnet {

void wsaccept(const prequest &r)
{
    const auto &req = r->parser.get();
    pclient c = std::make_shared<client>(r->stream.release_socket());
    c->name = r->name;
    c->address = r->address;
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

} // namespace foxnet
