/*
 * The live view's server: one port carrying the Foxglove WebSocket protocol
 * (foxglove.websocket.v1, channels advertised by the server, no client
 * publishing, services or parameters) and plain HTTP for the browser page.
 * The network runs on a thread of its own; publishing hands a message over
 * and returns, so the scanner loop never waits for a client.
 */
#ifndef FOXGLOVE_H
#define FOXGLOVE_H

#include <cstdint>
#include <string>

enum {
    FOX_DEFAULT_PORT = 8765,
    FOX_DEFAULT_CLIENTS = 8,
    /* A client whose socket has taken nothing for this long is dropped. */
    FOX_STALL_MS = 3000,
    /* Largest message a client may send: subscriptions are small. */
    FOX_CLIENT_MESSAGE_MAX = 65536,
    /* Containers a client message may nest: a subscribe needs three. */
    FOX_CLIENT_NESTING_MAX = 4,
    /* Replies (statuses, the greeting) that may wait for one client; one
     * that lets more pile up unread is dropped. */
    FOX_REPLIES_MAX = 64,
    /* Unsent messages of one channel a client may hold: 1 is "the newest only". */
    FOX_KEEP_NEWEST = 1,
    FOX_KEEP_EVENTS = 256,
    /* Replay counts: the last message only, and the zone's recent events. */
    FOX_LATCHED = 1,
    FOX_REPLAY_EVENTS = 20
};
#define FOX_SUBPROTOCOL "foxglove.websocket.v1"

/* A channel, before the server starts: its id. keep is how many unsent
 * messages a client that falls behind holds (the oldest go; never fewer
 * than replay). The channel's last replay messages go to every new
 * subscriber, oldest first, with their own stamps: 0 for a stream of scans,
 * FOX_LATCHED (1; true does the same) for a state whose last word stands,
 * FOX_REPLAY_EVENTS for the zone's events, so that a late client sees what
 * happened before it came:
 *   foxadvertise("/zone/events", "vardello.ZoneEvent", schema, FOX_KEEP_EVENTS, FOX_REPLAY_EVENTS); */
int foxadvertise(const char *topic, const char *schemaname, const std::string &schema, int keep, int replay);
/* Free-form key/values in the server's greeting (later values reach later clients). */
void foxmetadata(const char *key, const std::string &value);
/* The page served over HTTP at /. */
void foxpage(const char *bytes, size_t length);
/* Listens on address:port (an address, or a name resolved to its first
 * address that can be bound) for up to maxclients WebSocket clients; false
 * with the reason in *why. Listening on every address of the machine
 * (0.0.0.0, ::) is said on standard error as a warning. */
bool foxstart(const char *address, int port, int maxclients, std::string *why);
/* The port it listens on (useful when asked for port 0). */
int foxport(void);
/* A message on a channel, stamped in nanoseconds since the epoch. Never blocks. */
void foxpublish(int channel, uint64_t stamp, std::string payload);
/* Whether some client has subscribed to every channel. */
bool foxeverychannel(void);
/* Closes every client and stops the network thread. */
void foxstop(void);

/* What the server has seen, for the closing line. */
struct foxtally {
    long long clients;  /* WebSocket clients accepted */
    long long refused;  /* turned away: full, or breaking the protocol */
    long long dropped;  /* dropped for not reading, or for letting replies pile up */
    long long skipped;  /* messages a slow client never got, newer ones taking their place */
};
foxtally foxcounts(void);

#endif
