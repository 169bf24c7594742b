// Clients that misbehave: one that stops reading slows neither another
// client nor the scan loop and is dropped; garbage, a huge frame, publishing,
// a service call or a parameter write are refused and disconnected while the
// others carry on; clients coming and going leave no memory or descriptors
// behind; a full server turns the next one away.
"use strict";
const assert = require("assert");
const fs = require("fs");
const net = require("net");
const WebSocket = require("ws");
const h = require("./harness");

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
  return { rss: Number(/VmRSS:\s+(\d+)/.exec(status)[1]), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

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

  "garbage, a huge frame, publishing, services and parameter writes are refused and disconnected": async () => {
    const server = await h.serve([h.SAMPLE, "--loop", "--rate", "5"]);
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
    }
    // Raw garbage on the socket before any handshake, and a handshake without the protocol.
    for (const bytes of [Buffer.alloc(20000, 0xff), Buffer.from("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")]) {
      const reply = await new Promise((resolve) => {
        const s = net.connect(server.port, "127.0.0.1", () => s.write(bytes));
        let got = "";
        s.on("data", (d) => { got += d; });
        s.on("close", () => resolve(got));
        s.on("error", () => {});
      });
      assert.ok(reply === "" || /^HTTP\/1\.1 (400|431)/.test(reply), reply.slice(0, 40));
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
