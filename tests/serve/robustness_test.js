// Clients that misbehave: one that stops reading slows neither another
// client nor the scan loop and is dropped, and gets only the newest scan
// when it reads again; garbage, a huge frame, deep nesting, publishing, a
// service call or a parameter write are refused and disconnected while the
// others carry on; faulty subscriptions get one status a message; slow and
// malformed HTTP neither shuts others out nor goes unanswered; clients
// coming and going leave no memory or descriptors behind and are logged as
// leaving; a full server turns the next one away; and under all the attacks
// at once memory stays bounded while a good client gets its scans.
"use strict";
const assert = require("assert");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const WebSocket = require("ws");
const h = require("./harness");
const attacks = require("./attacks");

const dir = h.scratch("robustness");
const twohundred = path.join(dir, "twohundred.rec");
h.rec(["cut", h.SAMPLE, twohundred, "--frames", "0-199"]);

// A plain WebSocket client that gathers the server's statuses and its
// messages by subscription id.
function open(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, ["foxglove.websocket.v1"]);
    const got = { ws, statuses: [], bySub: {}, channels: {}, closedWith: null };
    ws.on("message", (d, binary) => {
      if (binary) {
        const sub = d.readUInt32LE(1);
        (got.bySub[sub] = got.bySub[sub] || []).push(JSON.parse(d.subarray(13).toString()));
        return;
      }
      const m = JSON.parse(d);
      if (m.op === "status") got.statuses.push(m);
      if (m.op === "advertise") {
        for (const c of m.channels) got.channels[c.topic] = c.id;
        resolve(got);
      }
    });
    ws.on("close", (code) => { got.closedWith = code; });
    ws.on("error", reject);
  });
}

// This machine's own address on a network, seen by the server as another
// machine's; null when it has none.
function outsideAddress() {
  for (const list of Object.values(os.networkInterfaces()))
    for (const a of list) if (a.family === "IPv4" && !a.internal) return a.address;
  return null;
}

// Connections that send part of a request and then nothing.
function slowRequests(port, n, host = "127.0.0.1") {
  return Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = net.connect(port, host, () => { s.write("GET / HTTP/1.1\r\nHost: x\r\n"); resolve(s); });
    s.on("error", () => {});
  })));
}

function countMessages(got, topic) {
  return got.byTopic[topic].length;
}

async function rateOver(got, ms) {
  const before = countMessages(got, "/scan");
  await h.sleep(ms);
  return ((countMessages(got, "/scan") - before) * 1000) / ms;
}

function closedWithin(ws, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    ws.on("close", (code) => { clearTimeout(timer); resolve(code); });
  });
}

function procstatus(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return { rss: Number(/VmRSS:\s+(\d+)/.exec(status)[1]), peak: Number(/VmHWM:\s+(\d+)/.exec(status)[1]),
           fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// The resident memory serve keeps under every attack at once, kB.
const MEMORY_BOUND_KB = 32 * 1024;

h.run({
  "a client that stops reading slows neither another client nor the scans, and is dropped": async () => {
    // 50 scans a second of the sample, over and over.
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5"]);
    const fast = await h.subscribe(server.port, ["/scan"]);
    const slow = await h.subscribe(server.port, ["/scan"]);
    await h.until("scans", () => countMessages(fast, "/scan") > 10, 5000);
    const alone = await rateOver(fast, 2000);
    slow.ws._socket.pause(); // reads nothing more
    const besideStalled = await rateOver(fast, 3000);
    assert.ok(alone > 45 && besideStalled > 0.95 * alone, `${alone} a second alone, ${besideStalled} beside the stalled one`);
    // The stamps keep the scan loop's pace while the slow one holds its socket.
    const stamps = fast.stamps["/scan"].slice(-100);
    const gaps = stamps.slice(1).map((t, k) => Number(t - stamps[k]) / 1e6);
    assert.ok(gaps.every((g) => g === 20), "20 ms between scans: " + gaps.filter((g) => g !== 20).join(" "));
    await h.until("the stalled client dropped", () => /dropped: it has read nothing for 3 s/.test(server.stderr), 20000);
    assert.ok(!fast.closed);
    assert.ok((await rateOver(fast, 1000)) > 45);
    await h.stop(server);
    assert.match(server.stderr, /1 dropped, [1-9]\d* messages skipped for slow clients/);
  },

  "garbage, a huge frame, deep nesting, publishing, services and parameter writes are refused and disconnected": async () => {
    // A 2 MiB stack, on which a recursive copy of the deep message overflowed.
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5"], undefined, { stackKiB: 2048 });
    const bystander = await h.subscribe(server.port, ["/scan"]);
    const open = () => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/`, ["foxglove.websocket.v1"]);
      ws.on("open", () => resolve(ws));
      ws.on("error", reject);
    });
    const cases = {
      "a huge frame": (ws) => ws.send("x".repeat(1 << 20)),
      "not JSON": (ws) => ws.send("{op: subscribe"),
      "no op": (ws) => ws.send(JSON.stringify({ subscriptions: [] })),
      "a client channel": (ws) => ws.send(JSON.stringify({ op: "advertise", channels: [{ id: 1, topic: "/cmd", encoding: "json", schemaName: "x" }] })),
      "client message data": (ws) => ws.send(Buffer.from([1, 1, 0, 0, 0, 123])),
      "a service call": (ws) => ws.send(Buffer.from([2, 1, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 106, 115, 111, 110])),
      "a parameter write": (ws) => ws.send(JSON.stringify({ op: "setParameters", parameters: [{ name: "/p", value: 1 }] })),
      "a parameter read": (ws) => ws.send(JSON.stringify({ op: "getParameters", parameterNames: [] })),
      "a malformed subscription": (ws) => ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: -1, channelId: "1" }] })),
      // Deeper than any message of the protocol, and deep enough to have
      // overflowed the stack of a recursive copy.
      "a subscription nested 32,700 deep": (ws) => ws.send('{"op":"subscribe","subscriptions":[' + "[".repeat(32700) + "]".repeat(32700) + "]}"),
      "an object nested 5 deep": (ws) => ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: 1, x: { y: {} } }] })),
      "an op that forges a log line": (ws) => ws.send(JSON.stringify({ op: "x\nvardello-rec serve: forged \u001b[2J" + "y".repeat(500) })),
    };
    for (const [what, misbehave] of Object.entries(cases)) {
      const ws = await open();
      const statuses = [];
      ws.on("message", (d, binary) => { if (!binary) { const m = JSON.parse(d); if (m.op === "status") statuses.push(m); } });
      misbehave(ws);
      const code = await closedWithin(ws, 3000);
      // A huge frame may still be on its way in when the server closes, and
      // then the close frame is lost to the reset that unread data causes.
      const codes = what === "a huge frame" ? [1009, 1006] : [1008];
      assert.ok(codes.includes(code), `${what}: closed with ${code}`);
      if (code === 1008) assert.strictEqual(statuses.length && statuses[0].level, 2, what);
      if (what.includes("nested")) assert.match(statuses[0].message, /nested more than 4 levels deep/, what);
    }
    // The client's text in the log: on one line, escaped, cut short.
    assert.match(server.stderr, /refused: "x\\x0avardello-rec serve: forged \\x1b\[2Jy+"\.\.\. \(533 bytes\) is not accepted/);
    assert.doesNotMatch(server.stderr, /^vardello-rec serve: forged/m);
    // Not HTTP, an endless header line, a body, and a handshake without the protocol: each answered.
    const requests = [
      [Buffer.alloc(20000, 0xff), 400],
      [Buffer.from("GET / HTTP/1.1\r\nHost: x\r\nX: " + "a".repeat(10000) + "\r\n\r\n"), 431],
      [Buffer.from("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"), 413],
      [Buffer.from("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"), 400],
    ];
    for (const [bytes, status] of requests) {
      const reply = await new Promise((resolve) => {
        const s = net.connect(server.port, "127.0.0.1", () => s.write(bytes));
        let got = "";
        s.on("data", (d) => { got += d; });
        s.on("close", () => resolve(got));
        s.on("error", () => {});
      });
      assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), bytes.subarray(0, 30).toString());
    }
    assert.ok(!bystander.closed);
    assert.ok((await rateOver(bystander, 1000)) > 45);
    await h.stop(server);
    assert.match(server.stderr, new RegExp(`${Object.keys(cases).length + 1} refused`));
  },

  "50 clients connecting and leaving, over and over, leave no memory or descriptors behind": async () => {
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5", "--clients", "64"]);
    const round = async () => {
      const all = await Promise.all(Array.from({ length: 50 }, () => h.subscribe(server.port, ["/scan", "/segments"])));
      await h.until("a scan for each", () => all.every((g) => g.byTopic["/scan"].length > 0), 10000);
      await Promise.all(all.map((g) => { const c = closedWithin(g.ws, 5000); g.ws.close(); return c; }));
    };
    for (let k = 0; k < 5; ++k) await round();
    await h.sleep(300);
    const before = procstatus(server.child.pid);
    for (let k = 0; k < 30; ++k) await round();
    await h.sleep(300);
    const after = procstatus(server.child.pid);
    assert.strictEqual(after.fds, before.fds);
    assert.ok(after.rss - before.rss < 1024, `resident ${before.rss} kB, then ${after.rss} kB`);
    await h.stop(server);
    assert.match(server.stderr, /1750 clients, 0 refused/);
    // Each one that left is said to have left, and nothing else of it.
    assert.strictEqual((server.stderr.match(/ left \(\d+ of 64 clients now\)/g) || []).length, 1750);
    assert.doesNotMatch(server.stderr, /refused:|dropped:/);
  },

  "a client that leaves at once, or mid-stream, is logged as leaving": async () => {
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5"]);
    const early = await attacks.handshake(server.port);
    early.destroy();
    const reset = await attacks.handshake(server.port);
    reset.write(attacks.frame(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: 1 }] })));
    await h.sleep(300);
    reset.resetAndDestroy();
    await h.until("both gone", () => (server.stderr.match(/ left \(/g) || []).length === 2, 5000);
    await h.stop(server);
    assert.doesNotMatch(server.stderr, /refused:|dropped:|not connected/);
  },

  "faulty subscriptions: one status a message with the counts, the first subscription kept": async () => {
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5"]);
    const absent = Array.from({ length: 1668 }, (_, k) => ({ id: 100 + k, channelId: 1000 + k }));
    const cases = [
      // [what, subscriptions, status level, message, the subscription ids that get scans, that get segments]
      ["1,668 absent channels", [{ id: 1, channelId: 1 }, ...absent], 1,
        /^1668 subscriptions ignored: 1668 name no channel \(the first: 1000\)$/, [1], []],
      ["a channel twice", [{ id: 1, channelId: 1 }, { id: 2, channelId: 1 }], 1,
        /^1 subscriptions ignored: 1 name a channel already subscribed \(the first: 1\)$/, [1], []],
      ["an id twice", [{ id: 5, channelId: 1 }, { id: 5, channelId: 2 }, { id: 6, channelId: 2 }], 2,
        /^1 subscriptions ignored: 1 reuse a subscription id \(the first: 5\)$/, [5], [6]],
    ];
    for (const [what, subscriptions, level, message, scanSubs, segmentSubs] of cases) {
      const c = await open(server.port);
      c.ws.send(JSON.stringify({ op: "subscribe", subscriptions }));
      await h.until(what + ": scans", () => scanSubs.every((s) => (c.bySub[s] || []).length >= 3), 5000);
      await h.sleep(200);
      assert.strictEqual(c.statuses.length, 1, what);
      assert.strictEqual(c.statuses[0].level, level, what);
      assert.match(c.statuses[0].message, message, what);
      const subs = Object.keys(c.bySub).map(Number).sort((a, b) => a - b);
      assert.deepStrictEqual(subs, [...scanSubs, ...segmentSubs].sort((a, b) => a - b), what);
      for (const s of scanSubs) assert.ok("ranges" in c.bySub[s][0], what);
      for (const s of segmentSubs) assert.ok("segments" in c.bySub[s][0], what);
      assert.strictEqual(c.closedWith, null, what);
      c.ws.close();
    }
    // Unsubscribing ids it never had: one warning with the count; the known one ends.
    const c = await open(server.port);
    c.ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: 1 }] }));
    await h.until("scans", () => (c.bySub[1] || []).length > 0, 5000);
    c.ws.send(JSON.stringify({ op: "unsubscribe", subscriptionIds: [9, 1, 10] }));
    await h.until("the status", () => c.statuses.length > 0, 5000);
    const held = c.bySub[1].length;
    await h.sleep(300);
    assert.deepStrictEqual(c.statuses.map((m) => [m.level, m.message]), [[1, "2 subscription ids unknown, ignored (the first: 9)"]]);
    assert.ok(c.bySub[1].length <= held + 1, "scans after unsubscribing");
    c.ws.close();
    await h.stop(server);
  },

  "a client that stalls and reads again gets only the newest scan of those it missed": async () => {
    // 200 frames in a second; the client stops reading at its first scan
    // and reads again after the last one, while the server still waits to
    // hand out what it holds.
    const server = await h.serve([twohundred, "--wait", "--rate", "20"]);
    const c = await open(server.port);
    c.ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 0, channelId: c.channels["/scan"] }, { id: 1, channelId: c.channels["/segments"] }] }));
    await h.until("a first scan", () => (c.bySub[0] || []).length > 0, 10000);
    c.ws._socket.pause();
    const first = c.bySub[0][0].timestamp;
    const firstNs = BigInt(first.sec) * 1000000000n + BigInt(first.nsec);
    const lastNs = firstNs + 199n * 5000000n;
    await h.until("the last frame's time", () => BigInt(Date.now()) * 1000000n > lastNs + 300000000n, 10000);
    c.ws._socket.resume();
    await h.ended(server, 10000);
    const frames = c.bySub[1].map((m) => m.frame);
    assert.strictEqual(frames[frames.length - 1], 199);
    assert.ok(frames[frames.length - 2] < 198, "frames before the last: " + frames.slice(-5).join(" "));
    const scans = c.bySub[0].map((m) => Number((BigInt(m.timestamp.sec) * 1000000000n + BigInt(m.timestamp.nsec) - firstNs) / 5000000n));
    assert.strictEqual(scans[scans.length - 1], 199);
    assert.ok(scans[scans.length - 2] < 198, "scans before the last: " + scans.slice(-5).join(" "));
    assert.match(server.stderr, /200 frames served.* 0 dropped, [1-9]\d* messages skipped/);
  },

  "slow and endless requests neither shut newcomers out nor stay": async () => {
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5", "--clients", "40"]);
    const started = Date.now();
    const slow = await slowRequests(server.port, 200);
    const closed = slow.map((s) => new Promise((r) => s.on("close", () => r(Date.now() - started))));
    // Newcomers after the grace get in, the oldest slow ones giving way.
    await h.sleep(700);
    const good = await Promise.all(Array.from({ length: 20 }, () => h.subscribe(server.port, ["/scan"])));
    await h.until("a scan for each", () => good.every((g) => g.byTopic["/scan"].length > 0), 10000);
    // And none stays past the time a request has to come whole.
    const times = await Promise.all(closed);
    assert.ok(Math.max(...times) < 7000, "the last slow request closed after " + Math.max(...times) + " ms");
    // A server stopped while requests still come in ends cleanly.
    const busy = await h.serve([h.SAMPLE, "--loop"]);
    await slowRequests(busy.port, 30);
    await h.sleep(200);
    assert.deepStrictEqual(await h.stop(busy), { code: 0, signal: null });
    // From another machine, a share of the places: here this one's own
    // address on a network, which the server takes for another's.
    const outside = outsideAddress();
    if (outside) {
      const far = await h.serve([h.SAMPLE, "--loop", "--clients", "4"], ["--listen", "0.0.0.0:0"]);
      // Of 20 slow requests from one address 8 are held, the rest turned away.
      const held = await slowRequests(far.port, 20, outside);
      await h.sleep(700);
      assert.strictEqual(held.filter((s) => !s.destroyed).length, 8);
      const a = await attacks.handshake(far.port, outside).catch((e) => e);
      assert.ok(!(a instanceof Error), "a newcomer from the same address once its slow ones are old: " + a);
      const b = await attacks.handshake(far.port, outside);
      await assert.rejects(attacks.handshake(far.port, outside), /503/);
      const local = await h.subscribe(far.port, ["/scan"]);
      await h.until("a scan", () => local.byTopic["/scan"].length > 0, 5000);
      a.destroy();
      b.destroy();
      await h.stop(far);
      assert.match(far.stderr, /refused: 2 clients from \S+ already/);
    }
    await h.stop(server);
  },

  "under every attack at once memory stays bounded and a good client gets its scans": async () => {
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5"]);
    const good = await h.subscribe(server.port, ["/scan"]);
    await h.until("scans", () => good.byTopic["/scan"].length > 10, 5000);
    const from = good.stamps["/scan"].length;
    // Readers at 1 MB/s sending subscribe floods of each kind, one that
    // floods and never reads, one that only never reads.
    const all = [
      ...["absent", "ids", "channels"].map((kind) => attacks.attacker(server.port, { bytesPerSecond: 1e6, kind })),
      attacks.attacker(server.port, { bytesPerSecond: 0, kind: "absent" }),
      attacks.attacker(server.port, { bytesPerSecond: 0 }),
    ];
    await h.sleep(10000);
    const stamps = good.stamps["/scan"].slice(from);
    for (const a of all) await a.stop();
    const mem = procstatus(server.child.pid);
    await h.stop(server);
    const expected = Number(stamps[stamps.length - 1] - stamps[0]) / 20e6 + 1;
    assert.ok(stamps.length >= 0.95 * expected, `${stamps.length} of ${expected} scans`);
    assert.ok(mem.peak < MEMORY_BOUND_KB, `resident at most ${mem.peak} kB`);
    // Each attack was made: every attacker got in, the floods were sent.
    assert.ok(all.every((a) => a.connections > 0), all.map((a) => a.connections).join(" "));
    assert.ok(all.slice(0, 4).every((a) => a.sentMessages > 100), all.map((a) => a.sentMessages).join(" "));
    assert.match(server.stderr, /dropped: 64 replies wait unread/);
    assert.match(server.stderr, /dropped: it has read nothing for 3 s/);
  },

  "a full server turns the next client away, and takes one again once a place is free": async () => {
    const server = await h.serve([h.SAMPLE, "--loop", "--clients", "2"]);
    const a = await h.subscribe(server.port, ["/scan"]);
    await h.subscribe(server.port, ["/scan"]);
    await assert.rejects(h.subscribe(server.port, ["/scan"]), /503/);
    a.ws.close();
    await h.until("a place", () => /connected \(2 of 2\)/.test(server.stderr) && a.closed, 5000);
    await h.sleep(200);
    const c = await h.subscribe(server.port, ["/scan"]);
    await h.until("a scan", () => c.byTopic["/scan"].length > 0, 5000);
    await h.stop(server);
    assert.match(server.stderr, /2 clients already/);
  },
});
