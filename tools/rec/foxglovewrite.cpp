/*
 * What the live view sends each client: one message in flight at a time,
 * the rest queued, a slow client keeping only the newest few of a channel
 * and at most FOX_REPLIES_MAX replies of the protocol's own: one that lets
 * more wait is dropped. A refused client is closed once its status has gone
 * out.
 */
#include "foxglovenet.h"

#include <array>

namespace foxnet {

namespace {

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

} // namespace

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
    c->replies = 0;
    c->subscriptions.clear();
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

} // namespace foxnet
