// The reference Foxglove client on a recording: every frame's ranges, in
// order and in metres; the kept segments as `vardello-rec segments` gives
// them; stamps at the recording's pace; what the server offers and refuses.
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const h = require("./harness");

const dir = h.scratch("messages");
const file = path.join(dir, "hundred.rec");
h.rec(["cut", h.SAMPLE, file, "--frames", "0-99"]);

// Ranges in mm per frame, from the tool's own csv of the recording.
function rangesOf(csv) {
  const frames = [];
  for (const row of csv.trim().split("\n").slice(1)) {
    const [frame, , , range] = row.split(",").map(Number);
    (frames[frame] = frames[frame] || []).push(range);
  }
  return frames;
}

function segmentRows(messages) {
  const rows = [];
  for (const m of messages)
    for (const s of m.segments)
      rows.push([m.frame, s.first_step, s.last_step, s.first.x, s.first.y, s.last.x, s.last.y,
                 s.length.toFixed(3), s.longest ? 1 : 0].join(","));
  return rows;
}

// A late client: the zone's last 20 events first, then the new ones. The
// visitor of a synthetic room walks into a zone and is reported over and over.
function lateClient(port) {
  return new Promise((resolve, reject) => {
    const WebSocket = require("ws");
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, ["foxglove.websocket.v1"]);
    const got = { ws, order: [], events: [] };
    ws.on("message", (d, binary) => {
      if (!binary) {
        const m = JSON.parse(d);
        if (m.op !== "advertise") return;
        const id = (topic) => m.channels.find((c) => c.topic === topic).id;
        // One message, so that the replay and the first new segments are
        // queued for this client in one go.
        ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 0, channelId: id("/zone/events") }, { id: 1, channelId: id("/segments") }] }));
        resolve(got);
        return;
      }
      const sub = d.readUInt32LE(1);
      got.order.push(sub);
      if (sub === 0) got.events.push(d.subarray(13).toString());
    });
    ws.on("error", reject);
  });
}

h.run({
  "every frame's ranges in metres, its segments as the segments subcommand gives them, at the recording's pace": async () => {
    // Twice the recording's pace: slow enough that a client on a busy
    // machine keeps up, so that no frame is replaced by a newer one.
    const server = await h.serve([file, "--wait", "--rate", "2"]);
    const got = await h.subscribe(server.port, ["/scan", "/segments"]);
    const exit = await h.ended(server, 30000);
    assert.deepStrictEqual(exit, { code: 0, signal: null }, server.stderr);

    const scans = got.byTopic["/scan"];
    const expected = rangesOf(h.rec(["csv", file]));
    assert.strictEqual(scans.length, 100);
    scans.forEach((m, k) => {
      assert.deepStrictEqual(m.ranges, expected[k].map((mm) => mm / 1000), `frame ${k}`);
      assert.strictEqual(m.frame_id, "laser");
    });

    const rows = h.rec(["segments", file, "-j", "1"]).trim().split("\n").slice(1);
    assert.strictEqual(got.byTopic["/segments"].length, 100);
    assert.deepStrictEqual(segmentRows(got.byTopic["/segments"]), rows);

    // 600 rpm at twice the pace: a scan every 50 ms, each stamped in its
    // message as in the protocol's header.
    const stamps = got.stamps["/scan"];
    stamps.forEach((t, k) => {
      assert.strictEqual(t - stamps[0], BigInt(k) * 50000000n, `stamp of frame ${k}`);
      const inner = scans[k].timestamp;
      assert.strictEqual(BigInt(inner.sec) * 1000000000n + BigInt(inner.nsec), t);
    });
    assert.deepStrictEqual(got.stamps["/segments"], stamps);
    // The recording's 100 frames played in about five seconds, not faster.
    const spanMs = Number(stamps[99] - stamps[0]) / 1e6;
    assert.strictEqual(spanMs, 4950);
  },

  "the greeting offers no publishing, services or parameters, and the scan's angles are the recording's": async () => {
    const server = await h.serve([file, "--wait", "--rate", "10"]);
    const got = await h.subscribe(server.port, ["/scan", "/segments"]);
    await h.ended(server, 30000);
    assert.deepStrictEqual(got.serverInfo.capabilities, []);
    assert.deepStrictEqual(got.channels.map((c) => [c.topic, c.encoding, c.schemaName]),
                           [["/scan", "json", "foxglove.LaserScan"], ["/segments", "json", "vardello.Segments"]]);
    for (const c of got.channels) JSON.parse(c.schema);
    // The sample's 240-degree scanner: steps 44..725 of 1024 a turn, the front at 384.
    const m = got.byTopic["/scan"][0];
    const perStep = 2 * Math.PI / Number(got.serverInfo.metadata.area_total);
    assert.strictEqual(m.start_angle, (44 - 384) * perStep);
    assert.strictEqual(m.end_angle, (725 - 384) * perStep);
    assert.strictEqual(m.ranges.length, 725 - 44 + 1);
  },

  "a client that comes late is first sent the zone's last 20 events": async () => {
    const visit = path.join(dir, "visit.rec");
    execFileSync(process.env.SIMSCENE_BIN, ["-o", visit, "-n", "400", "-e", "40"]);
    const zone = path.join(dir, "zone.json");
    fs.writeFileSync(zone, JSON.stringify({ corners: [[1800, -600], [3900, -600], [4500, 1000], [4500, 1500], [1800, 600]] }));
    const server = await h.serve([visit, "--zone", zone, "--rule", "viewer", "-p", "1", "--loop", "--rate", "4"]);
    const early = await h.subscribe(server.port, ["/zone/events"]);
    await h.until("more than 20 events", () => early.byTopic["/zone/events"].length > 40, 30000);
    const late = await lateClient(server.port);
    await h.until("new events for the late client", () => late.order.indexOf(1) >= 0 && late.events.length > 25, 10000);
    await h.stop(server);
    const replayed = late.order.indexOf(1);
    assert.strictEqual(replayed, 20, "events before the first new segments");
    // In order and whole: the late client's events are a run of the early one's.
    const all = early.byTopic["/zone/events"].map((e) => JSON.stringify(e));
    const at = all.indexOf(late.events[0]);
    assert.ok(at > 0, "the first replayed event is among the earlier ones, not the first");
    assert.deepStrictEqual(late.events.slice(0, 25), all.slice(at, at + 25));
  },

  "a recording it cannot read, a taken port and bad options end with status 1": async () => {
    const { spawnSync } = require("child_process");
    const server = await h.serve([file, "--loop"]);
    const cases = [
      [["serve", path.join(dir, "missing.rec")], /missing\.rec/],
      [["serve", file, "--listen", `127.0.0.1:${server.port}`], /cannot listen on 127\.0\.0\.1:\d+: Address already in use/],
      [["serve", file, "--listen", "nowhere.invalid:80"], /cannot listen on nowhere\.invalid:80: no such address or host name: nowhere\.invalid/],
      [["serve", file, "--listen", "127.0.0.1"], /--listen: '127\.0\.0\.1' is not ADDR:PORT/],
      [["serve", file, "--tcp", "127.0.0.1:10940"], /--port and --tcp name the scanner of --live/],
      [["serve", "--live", "--port", "/dev/null", "--tcp", "127.0.0.1:10940"], /--port and --tcp name two scanners/],
      [["serve", "--live", "--tcp", "host:0"], /--tcp: '0' is not a whole number from 1 to 65535/],
      [["serve", file, "--rate", "0"], /--rate/],
      [["serve", file, "--clients", "0"], /--clients/],
      [["serve"], /Usage: vardello-rec serve/],
    ];
    for (const [args, message] of cases) {
      const r = spawnSync(h.REC, args, { encoding: "utf8", timeout: 10000 });
      // An option refused is status 2, which a restart cannot mend; a file or a port, 1.
      assert.strictEqual(r.status, /missing|cannot listen/.test(String(message)) ? 1 : 2, args.join(" "));
      assert.match(r.stderr, message, args.join(" "));
    }
    await h.stop(server);
  },

  "it listens on 127.0.0.1:8765 unless told, takes names, and warns when it listens on every address": async () => {
    // The default port may be another program's on a shared machine: then
    // the refusal names the address it tried.
    const plain = await h.serve([file, "--loop"], []).catch((e) => e);
    if (plain instanceof Error) {
      assert.match(plain.message, /cannot listen on 127\.0\.0\.1:8765: Address already in use/);
    } else {
      assert.match(plain.stderr, /listening on http:\/\/127\.0\.0\.1:8765\/ \(Foxglove: ws:\/\/127\.0\.0\.1:8765\/\)/);
      await h.stop(plain);
    }
    const cases = [
      ["localhost:0", /listening on http:\/\/localhost:\d+\//, false],
      ["0.0.0.0:0", /listening on http:\/\/0\.0\.0\.0:\d+\//, true],
      ["[::]:0", /listening on http:\/\/\[::\]:\d+\//, true],
      [":0", /listening on http:\/\/127\.0\.0\.1:\d+\//, false],
    ];
    for (const [listen, line, warned] of cases) {
      const server = await h.serve([file, "--loop"], ["--listen", listen]);
      const got = await h.subscribe(server.port, ["/scan"]);
      await h.until("a scan", () => got.byTopic["/scan"].length > 0, 5000);
      got.ws.close();
      await h.stop(server);
      assert.match(server.stderr, line, listen);
      const warning = /vardello-rec serve: warning: listening on every address of this machine \((0\.0\.0\.0|::)\): anyone who can reach it may watch the scans/;
      assert.strictEqual(warning.test(server.stderr), warned, listen + ": " + server.stderr);
    }
  },
});
