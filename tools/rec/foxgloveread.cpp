/*
 * What the live view's clients send: subscriptions and their ends. Anything
 * else the protocol allows (publishing, services, parameters) is refused
 * with a status, and the client closed.
 */
#include "foxglovenet.h"

namespace foxnet {

namespace {

/* Says why, closes, and takes nothing more from the client. */
void refuse(const pclient &c, const std::string &why)
{
    // Only the first refusal is counted and reported.
    if (c->closeafter)
        return;
    ++refused;
    note(c->name + " refused: " + why);
    // Set before the queue is emptied: deliver passes over such a client, so no channel message
    // gets in behind the status.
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
        // The order matters: the kinds are checked before get reads the values, and the id must
        // fit the 32 bits it is kept in. Negative numbers and fractions are refused.
        if (!s.is_object() || !s.contains("id") || !s.contains("channelId") || !s["id"].is_number_unsigned() ||
            !s["channelId"].is_number_unsigned() || s["id"].get<uint64_t>() > UINT32_MAX) {
            refuse(c, "a subscription needs an id and a channelId, whole numbers");
            return;
        }
        uint64_t ch = s["channelId"].get<uint64_t>();
        uint32_t id = s["id"].get<uint32_t>();
        bool taken = false;
        // unsubscribe finds a subscription by its id alone, so an id may stand for one channel
        // only.
        for (const auto &held : c->subscriptions)
            taken = taken || held.second == id;
        // Channel ids start at 1: with three channels, 1 to 3 pass and 4 gets a warning. Unlike a
        // malformed entry, this leaves the client connected and the rest of the list is still
        // handled.
        if (ch < 1 || ch > channels.size() || taken) {
            sendtext(c, json{{"op", "status"},
                             {"level", 1},
                             {"message", taken ? "subscription id " + std::to_string(id) + " is in use"
                                               : "no channel " + std::to_string(ch)}});
            continue;
        }
        // One id per channel: subscribing to channel 2 as 7 and then as 9 leaves only 9.
        c->subscriptions[(int)ch] = id;
        // Once true it stays true, even after that client unsubscribes or leaves. It is atomic
        // because foxeverychannel can read it from another thread.
        everychannel = everychannel || c->subscriptions.size() == channels.size();
        const channel &chan = channels[ch - 1];
        // The last message goes out with its own stamp, not the present time; before the first
        // publish there is none to send.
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
    // Ids that are not held, or are not numbers, are passed over in silence.
    for (const json &id : list)
        for (auto s = c->subscriptions.begin(); s != c->subscriptions.end(); ++s)
            if (id.is_number_unsigned() && s->second == id.get<uint64_t>()) {
                // The erased iterator cannot be advanced, so the search must stop here.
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
    // With exceptions off, bad JSON comes back as a discarded value, tested next.
    json m = json::parse(beast::buffers_to_string(c->in.data()), nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("op") || !m["op"].is_string()) {
        refuse(c, "not a message of " FOX_SUBPROTOCOL);
        return;
    }
    std::string op = m["op"].get<std::string>();
    // A missing list becomes null, which subscribe and unsubscribe refuse as not being an array.
    if (op == "subscribe")
        subscribe(c, m.value("subscriptions", json()));
    else if (op == "unsubscribe")
        unsubscribe(c, m.value("subscriptionIds", json()));
    else
        refuse(c, "'" + op + "' is not accepted: this server takes no client publishing, service calls or parameters");
}

} // namespace

void readnext(const pclient &c)
{
    c->ws.async_read(c->in, [c](beast::error_code ec, size_t) {
        if (ec) {
            // Ordinary ends of a connection pass quietly; others, such as a message over the size
            // limit, count as refused, unless refuse has already counted this client.
            if (!c->ended && !c->closeafter && ec != websocket::error::closed && ec != net::error::eof &&
                ec != net::error::connection_reset && ec != net::error::operation_aborted) {
                ++refused;
                note(c->name + " refused: " + ec.message());
            }
            endclient(c);
            return;
        }
        received(c);
        // async_read appends to the buffer, so the handled message must go before the next read.
        c->in.consume(c->in.size());
        if (!c->ended && !c->closeafter)
            readnext(c);
    });
}

} // namespace foxnet
