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
    /* Unsent messages of one channel a client may hold: 1 is "the newest only". */
    FOX_KEEP_NEWEST = 1,
    FOX_KEEP_EVENTS = 256
};
#define FOX_SUBPROTOCOL "foxglove.websocket.v1"

/* A channel, before the server starts: its id. keep is how many unsent
 * messages a client that falls behind holds (the oldest go); a latched
 * channel's last message goes to every new subscriber. */
int foxadvertise(const char *topic, const char *schemaname, const std::string &schema, int keep, bool latched);
/* Free-form key/values in the server's greeting (later values reach later clients). */
void foxmetadata(const char *key, const std::string &value);
/* The page served over HTTP at /. */
void foxpage(const char *bytes, size_t length);
/* Listens on address:port for up to maxclients WebSocket clients; false with
 * the reason in *why. */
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
    long long dropped;  /* dropped for not reading */
    long long skipped;  /* messages a slow client never got, newer ones taking their place */
};
foxtally foxcounts(void);

#endif
