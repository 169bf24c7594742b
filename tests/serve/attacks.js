// Clients that attack the live view, for its tests and its bench: WebSocket
// by hand on a plain socket, so that how fast they read and what they send
// is theirs to choose. Each comes back when it is dropped, until stopped.
"use strict";
const crypto = require("crypto");
const net = require("net");

// A client's text frame, masked as a client must.
function frame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n])
    : n < 65536 ? Buffer.from([0x81, 0x80 | 126, n >> 8, n & 255])
    : (() => { const b = Buffer.alloc(10); b[0] = 0x81; b[1] = 0x80 | 127; b.writeBigUInt64BE(BigInt(n), 2); return b; })();
  const mask = crypto.randomBytes(4);
  const body = Buffer.alloc(n);
  for (let k = 0; k < n; ++k) body[k] = payload[k] ^ mask[k & 3];
  return Buffer.concat([head, mask, body]);
}

// The handshake; resolves with the socket once the server has switched
// protocols, rejects on anything else.
function handshake(port, localAddress) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: "127.0.0.1", localAddress }, () => {
      s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
              `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString("base64")}\r\nSec-WebSocket-Version: 13\r\n` +
              "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n");
    });
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      s.off("data", onData);
      if (!/^HTTP\/1\.1 101/.test(head.toString("latin1", 0, end))) {
        s.destroy();
        reject(new Error(head.toString("latin1", 0, end).split("\r\n")[0]));
        return;
      }
      resolve(s);
    };
    s.on("data", onData);
    s.on("error", reject);
    s.on("close", () => reject(new Error("closed during the handshake")));
  });
}

// Subscribe messages of nearly 64 KiB, one kind of fault each: channels
// that do not exist, one subscription id over and over, one channel over
// and over.
const floods = {};
function flood(kind) {
  if (!floods[kind]) {
    const subs = [];
    for (let k = 0, size = 0; size < 60000; ++k) {
      const s = kind === "absent" ? { id: 1000 + k, channelId: 100000 + k }
        : kind === "ids" ? { id: 7, channelId: 1 + (k % 2) } : { id: 1000 + k, channelId: 1 };
      subs.push(s);
      size += JSON.stringify(s).length + 1;
    }
    floods[kind] = frame(JSON.stringify({ op: "subscribe", subscriptions: subs }));
  }
  return floods[kind];
}

// One attacker: reads at bytesPerSecond (0: never), subscribes to the scans
// and, with kind, sends subscribe floods as fast as the server takes them.
// Comes back whenever it is dropped; stop() ends it.
function attacker(port, { bytesPerSecond, kind, localAddress }) {
  const a = { connections: 0, refusedOrClosed: 0, sentMessages: 0, stopped: false, socket: null };
  const once = async () => {
    let s;
    try { s = await handshake(port, localAddress); } catch (e) { return; }
    a.socket = s;
    ++a.connections;
    s.on("error", () => {});
    s.write(frame(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: 1 }] })));
    if (bytesPerSecond === 0) {
      // A paused socket never hears that it was dropped: it comes back on
      // its own after a while.
      s.pause();
      const timer = setTimeout(() => s.destroy(), 6000);
      s.on("close", () => clearTimeout(timer));
    } else {
      // A read, then a pause as long as those bytes take at the rate.
      s.on("data", (d) => {
        s.pause();
        setTimeout(() => { if (!s.destroyed) s.resume(); }, (d.length * 1000) / bytesPerSecond);
      });
    }
    // The same masked bytes each time: the server unmasks what it is sent.
    const send = () => {
      while (kind && !s.destroyed && !a.stopped) {
        ++a.sentMessages;
        if (!s.write(flood(kind))) { s.once("drain", send); return; }
      }
    };
    send();
    await new Promise((r) => s.on("close", r));
    ++a.refusedOrClosed;
  };
  a.done = (async () => {
    while (!a.stopped) {
      await once();
      if (!a.stopped) await new Promise((r) => setTimeout(r, 100));
    }
  })();
  a.stop = async () => {
    a.stopped = true;
    if (a.socket) a.socket.destroy();
    await a.done;
  };
  return a;
}

module.exports = { frame, handshake, flood, attacker };
