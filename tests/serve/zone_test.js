// The zones: under the viewer's rule serve's events are the reports the
// viewer's own zone makes of the same corners on the same recording, frame by
// frame; under the background rule (the default) a visitor makes each zone
// occupied and then clear, as events and as states; the outline, the current
// state and the recent events reach a client that subscribes late; a looped
// recording counts its frames from 0 again. (The zones file's mistakes are one
// table for watch and serve, in tests/rec/zones_test.cpp.)
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const { spawn, spawnSync } = require("child_process");
const h = require("./harness");

const dir = h.scratch("zone");
const visit = path.join(dir, "visit.rec");
spawnSync(process.env.SIMSCENE_BIN, ["-o", visit, "-n", "160", "-e", "40"], { stdio: "inherit" });
// A visitor who waits in the corridor while the room is learned, then walks
// through the doorway zone to the floor ahead of the scanner and stays there.
const later = path.join(dir, "later.rec");
spawnSync(process.env.SIMSCENE_BIN, ["-o", later, "-n", "200", "-e", "60"], { stdio: "inherit" });
const DOOR = [[3900, -1300], [4700, -1300], [4700, -600], [3900, -600]];
const FLOOR = [[2000, -600], [3600, -600], [3600, 100], [2000, 100]];
const twozones = path.join(dir, "two.json");
fs.writeFileSync(twozones, JSON.stringify({ zones: [{ name: "door", corners: DOOR }, { name: "floor", corners: FLOOR, min_points: 3 }] }));

// The README's zone over the visitor's floor, as window presses (column, row)
// and as the corners they make in the scanner's frame: x = 5000 - 10 row,
// y = 6000 - 10 column. The last press only closes it.
const presses = [[660, 320], [660, 110], [500, 50], [450, 50], [540, 320], [672, 332]];
const corners = presses.slice(0, 5).map(([c, r]) => [5000 - 10 * r, 6000 - 10 * c]);

// The viewer with the presses in its first frame, under a virtual X server of
// its own: each report with the number of the frame it came in.
async function viewerReports() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                     { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  let display = "";
  xvfb.stdio[3].on("data", (d) => { display += d; });
  await h.until("Xvfb", () => display.includes("\n"), 10000);
  const run = spawnSync(process.env.VARDELLO_BIN, ["-i", visit, "-p", "1"], {
    encoding: "utf8", maxBuffer: 1 << 28, timeout: 120000,
    env: { ...process.env, DISPLAY: ":" + display.trim(), LD_PRELOAD: process.env.EVENTSHIM,
           E2E_PRESSES: presses.map(([c, r]) => `1:${c},${r}`).join(" ") },
  });
  xvfb.kill();
  assert.strictEqual(run.status, 0, run.stderr);
  const reports = [];
  let frame = 0;
  for (const line of run.stdout.split("\n")) {
    const m = /Le coordinate del nuovo ostacolo sono x=(-?\d+) e y=(-?\d+)/.exec(line);
    if (m) reports.push([frame, Number(m[1]), Number(m[2])]);
    if (line.includes("numelements adesso vale")) ++frame;
  }
  return reports;
}

// The points of a recording by frame and step, as csv gives them.
function pointsOf(file) {
  const csv = h.rec(["csv", file]).trim().split("\n").slice(1);
  return new Map(csv.map((row) => { const f = row.split(","); return [`${f[0]},${f[1]}`, f]; }));
}

function inside(poly, x, y) {
  let odd = false;
  for (let k = 0, j = poly.length - 1; k < poly.length; j = k++)
    if ((poly[k][1] > y) !== (poly[j][1] > y) &&
        x < (poly[j][0] - poly[k][0]) * (y - poly[k][1]) / (poly[j][1] - poly[k][1]) + poly[k][0]) odd = !odd;
  return odd;
}

const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/;
// Each event's keys, in the order watch writes them.
const KEYS = {
  learning: ["event", "time"],
  learned: ["event", "frame", "time", "zones"],
  entered: ["event", "zone", "frame", "time", "points", "nearest"],
  cleared: ["event", "zone", "frame", "time", "seconds"],
  scanner_lost: ["event", "time", "reason"],
  scanner_back: ["event", "time"],
};

h.run({
  "under the viewer's rule the events are the viewer's reports for the same corners, with the frame, step and stamp of their scan": async () => {
    const zone = path.join(dir, "zone.json");
    fs.writeFileSync(zone, JSON.stringify({ corners }));
    const server = await h.serve([visit, "--zone", zone, "--rule", "viewer", "-p", "1", "--wait", "--rate", "20"]);
    const got = await h.subscribe(server.port, ["/scan", "/segments", "/zone", "/zone/events"]);
    await server.ended;
    assert.deepStrictEqual(got.channels.map((c) => c.topic).sort(), ["/scan", "/segments", "/zone", "/zone/events"]);
    const expected = await viewerReports();
    assert.ok(expected.length > 5, "the visitor is reported: " + expected.length);
    const events = got.byTopic["/zone/events"];
    assert.deepStrictEqual(events.map((e) => [e.frame, e.x, e.y]), expected);

    // Each event's step is where its scan holds that point, and its time the
    // scan's stamp: the first frame's, and 5 ms a frame at twenty times the
    // pace (a client on a busy machine may be sent only the newest of some
    // scans, so the stamps are not counted off the scans it got).
    const points = pointsOf(visit);
    const first = got.stamps["/scan"][0];
    for (const e of events) {
      assert.ok(points.has(`${e.frame},${e.step}`), `frame ${e.frame} step ${e.step}`);
      assert.strictEqual(e.time, Number(first + BigInt(e.frame) * 5000000n) / 1e9, `time of frame ${e.frame}`);
    }
    assert.deepStrictEqual(got.byTopic["/zone"].map((m) => m.corners), [corners]);
    assert.deepStrictEqual(got.byTopic["/zone"][0].zones, [{ name: "zone", corners }]);
    assert.match(server.stderr, new RegExp(`160 frames served, ${expected.length} zone reports`));
    assert.deepStrictEqual(server.exited, { code: 0, signal: null });
  },

  "under the background rule a visitor makes each zone occupied, then clear, once, as events and as states": async () => {
    const server = await h.serve([later, "--zone", twozones, "--learn", "4", "--wait", "--rate", "10"]);
    const got = await h.subscribe(server.port, ["/scan", "/segments", "/zone", "/zone/state", "/zone/events"]);
    await server.ended;
    assert.deepStrictEqual(server.exited, { code: 0, signal: null });
    const events = got.byTopic["/zone/events"];
    for (const e of events) {
      assert.deepStrictEqual(Object.keys(e), KEYS[e.event], JSON.stringify(e));
      assert.match(e.time, ISO);
    }
    // Learning is 4 s of scans at the recording's 10 a second; frame 40 is the first watched.
    assert.deepStrictEqual(events.map((e) => [e.event, e.zone]),
      [["learning", undefined], ["learned", undefined], ["entered", "door"], ["cleared", "door"], ["entered", "floor"]]);
    assert.strictEqual(events[1].frame, 40);
    assert.deepStrictEqual(events[1].zones, ["door", "floor"]);
    // The visitor sets off at frame 60 and takes some 2 s to the doorway.
    const [, , door, cleared, floor] = events;
    assert.ok(door.frame > 60 && door.frame < cleared.frame, JSON.stringify(events));
    // Each entry's nearest point is a point of its scan, inside its zone; the
    // times are the scans' stamps, 10 ms a frame at ten times the pace.
    const points = pointsOf(later);
    for (const [e, poly] of [[door, DOOR], [floor, FLOOR]]) {
      const p = points.get(`${e.frame},${e.nearest.step}`);
      assert.ok(p, `frame ${e.frame} step ${e.nearest.step}`);
      assert.ok(inside(poly, e.nearest.x, e.nearest.y), JSON.stringify(e));
      assert.ok(e.points >= 3, JSON.stringify(e));
      assert.deepStrictEqual([e.nearest.range, e.nearest.x, e.nearest.y], p.slice(3, 6).map(Number), JSON.stringify(e));
    }
    // (Learning starts with the first scan's stamp; a busy client may be sent
    // only the newest of some scans, so the scans it got do not say it.)
    const stamp = (e) => BigInt(new Date(e.time).getTime()) * 1000000n + BigInt(e.time.slice(23, 26)) * 1000n;
    const first = stamp(events[0]);
    // (learned comes with the last scan learned, and names the next, the first watched.)
    for (const e of events.slice(1))
      assert.strictEqual(stamp(e), first + BigInt(e.frame - (e.event === "learned")) * 10000000n, JSON.stringify(e));
    // How long the door was occupied, by the recording's own clock, as watch says it.
    assert.strictEqual(cleared.seconds, Math.round((cleared.frame - door.frame) * 100) / 1000);

    // The states: unknown while learning, then clear, and each change as it comes.
    assert.deepStrictEqual(got.byTopic["/zone/state"].map((m) => m.zones), [
      { door: "unknown", floor: "unknown" }, { door: "clear", floor: "clear" }, { door: "occupied", floor: "clear" },
      { door: "clear", floor: "clear" }, { door: "clear", floor: "occupied" },
    ]);
    assert.deepStrictEqual(got.byTopic["/zone"].map((m) => m.zones),
      [[{ name: "door", corners: DOOR }, { name: "floor", corners: FLOOR }]]);
    assert.deepStrictEqual(got.byTopic["/zone"][0].corners, DOOR);
    assert.match(server.stderr, /learning the background from 40 scans \(4 s\)\n/);
    assert.match(server.stderr, /learned the background from 40 scans\n/);
    assert.match(server.stderr, /armed: watching door, floor from frame 40\n/);
    assert.match(server.stderr, /200 frames served, 2 zone entries/);
    for (const line of server.stderr.trim().split("\n"))
      assert.match(line, /^vardello-rec serve: /);
  },

  "a late subscriber gets the zones, their current state and the recent events": async () => {
    const server = await h.serve([later, "--zone", twozones, "--learn", "4", "--rate", "2", "--heartbeat", "0.2"]);
    // 200 frames at 20 a second: by frame 120 the visitor is on the floor.
    await h.sleep(6000);
    const got = await h.subscribe(server.port, ["/zone", "/zone/state", "/zone/events"]);
    await h.until("the outline and the state", () => got.byTopic["/zone"].length === 1 && got.byTopic["/zone/state"].length >= 1, 5000);
    assert.deepStrictEqual(got.byTopic["/zone"][0].zones.map((z) => z.name), ["door", "floor"]);
    assert.deepStrictEqual(got.byTopic["/zone/state"][0].zones, { door: "clear", floor: "occupied" });
    await h.until("the recent events", () => got.byTopic["/zone/events"].length >= 5, 5000);
    assert.deepStrictEqual(got.byTopic["/zone/events"].slice(0, 5).map((e) => e.event),
      ["learning", "learned", "entered", "cleared", "entered"]);
    // The heartbeat sends the state again while nothing changes.
    await h.until("a heartbeat", () => got.byTopic["/zone/state"].length >= 3, 3000);
    assert.deepStrictEqual(got.byTopic["/zone/state"].at(-1).zones, { door: "clear", floor: "occupied" });
    await h.stop(server);
    assert.deepStrictEqual(server.exited, { code: 0, signal: null });
  },

  "a looped recording counts its frames from 0 again, and its zones see it again": async () => {
    const short = path.join(dir, "short.rec");
    h.rec(["cut", later, short, "--frames", "0-119"]);
    const server = await h.serve([short, "--zone", twozones, "--learn", "4", "--loop", "--rate", "10"]);
    const got = await h.subscribe(server.port, ["/segments", "/zone/events"]);
    await h.until("three passes", () => got.byTopic["/zone/events"].filter((e) => e.event === "entered" && e.zone === "door").length >= 3, 20000);
    await h.stop(server);
    const frames = got.byTopic["/segments"].map((m) => m.frame);
    assert.ok(frames.every((f) => f >= 0 && f < 120), "frames " + Math.max(...frames));
    assert.ok(frames.some((f, k) => k > 0 && f < frames[k - 1]), "a pass starts again at 0");
    // Learned once; the door entered on each pass at the same frame.
    const door = got.byTopic["/zone/events"].filter((e) => e.event === "entered" && e.zone === "door");
    assert.strictEqual(got.byTopic["/zone/events"].filter((e) => e.event === "learned").length, 1);
    assert.ok(door.every((e) => e.frame === door[0].frame), JSON.stringify(door));
  },

  "a hang-up learns the room again, with an event at each end of learning": async () => {
    const server = await h.serve([later, "--zone", twozones, "--learn", "2", "--loop", "--rate", "2", "--wait"]);
    const got = await h.subscribe(server.port, ["/scan", "/segments", "/zone", "/zone/state", "/zone/events"]);
    await h.until("learned", () => got.byTopic["/zone/events"].some((e) => e.event === "learned"), 5000);
    server.child.kill("SIGHUP");
    await h.until("learned again", () => got.byTopic["/zone/events"].filter((e) => e.event === "learned").length === 2, 5000);
    await h.stop(server);
    assert.deepStrictEqual(server.exited, { code: 0, signal: null });
    const kinds = got.byTopic["/zone/events"].map((e) => e.event).filter((k) => k.startsWith("learn"));
    assert.deepStrictEqual(kinds, ["learning", "learned", "learning", "learned"]);
    assert.strictEqual(server.stderr.split("learning the background from 20 scans (2 s)\n").length, 3, server.stderr);
    assert.match(server.stderr, /learning again, as a hang-up signal asks\n/);
  },
  "the zones' options are refused with status 2 where they would do nothing or make no sense": async () => {
    const cases = [
      [["--zone", twozones, "--rule", "both"], "--rule 'both': background or viewer"],
      [["--learn", "3"], "--rule, --learn, --tolerance, --on, --off and --heartbeat are for --zone"],
      [["--zone", twozones, "--rule", "viewer", "--on", "3"], "--on is for the background rule; the viewer's rule learns as the viewer does"],
      [["--zone", twozones, "--rule", "viewer", "--heartbeat", "1"], "--heartbeat is for the background rule; serve's viewer rule publishes no states to repeat"],
      [["--zone", twozones, "--learn", "0"], "--learn: '0' is not a number above 0.001 and at most 86400"],
      [["--zone", twozones, "--off", "0"], "--off: '0' is not a whole number from 1 to 100000"],
    ];
    for (const [args, message] of cases) {
      const r = spawnSync(h.REC, ["serve", visit, "--listen", "127.0.0.1:0", ...args], { encoding: "utf8", timeout: 10000 });
      assert.strictEqual(r.status, 2, args.join(" "));
      assert.strictEqual(r.stderr.split("\n")[0], "vardello-rec serve: " + message, args.join(" "));
    }
  },
});
