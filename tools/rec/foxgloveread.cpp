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
    if (c->closeafter)
        return;
    ++refused;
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
struct ignored {
    int absent = 0, idtaken = 0, channeltaken = 0;
    uint64_t firstabsent = 0, firstid = 0, firstchannel = 0;
};

void tellignored(const pclient &c, const ignored &n)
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
    ignored n;
    for (const json &s : list) {
        auto id = s.is_object() ? s.find("id") : s.end(), channel = s.is_object() ? s.find("channelId") : s.end();
        if (!s.is_object() || id == s.end() || channel == s.end() || !id->is_number_unsigned() ||
            !channel->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX) {
            refuse(c, "a subscription needs an id and a channelId, whole numbers");
            return;
        }
        uint64_t ch = channel->get<uint64_t>();
        uint32_t sub = id->get<uint32_t>();
        bool taken = false;
        for (const auto &held : c->subscriptions)
            taken = taken || held.second == sub;
        if (taken) {
            n.firstid = n.idtaken++ ? n.firstid : sub;
            continue;
        }
        if (ch < 1 || ch > channels.size()) {
            n.firstabsent = n.absent++ ? n.firstabsent : ch;
            continue;
        }
        if (c->subscriptions.count((int)ch)) {
            n.firstchannel = n.channeltaken++ ? n.firstchannel : ch;
            continue;
        }
        c->subscriptions[(int)ch] = sub;
        everychannel = everychannel || c->subscriptions.size() == channels.size();
        for (const outgoing &o : channels[ch - 1].history)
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

} // namespace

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

} // namespace foxnet
