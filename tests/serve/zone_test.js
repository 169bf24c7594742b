// The zone: serve's events are the reports the viewer's own zone makes of
// the same corners on the same recording, frame by frame; the outline goes to
// every subscriber; a zone file that is no zone is refused.
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const { spawn, spawnSync } = require("child_process");
const h = require("./harness");

const dir = h.scratch("zone");
const visit = path.join(dir, "visit.rec");
spawnSync(process.env.SIMSCENE_BIN, ["-o", visit, "-n", "160", "-e", "40"], { stdio: "inherit" });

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

h.run({
  "the events are the viewer's reports for the same corners, with the frame, step and stamp of their scan": async () => {
    const zone = path.join(dir, "zone.json");
    fs.writeFileSync(zone, JSON.stringify({ corners }));
    const server = await h.serve([visit, "--zone", zone, "-p", "1", "--wait", "--rate", "20"]);
    const got = await h.subscribe(server.port, ["/scan", "/segments", "/zone", "/zone/events"]);
    await server.ended;
    const expected = await viewerReports();
    assert.ok(expected.length > 5, "the visitor is reported: " + expected.length);
    const events = got.byTopic["/zone/events"];
    assert.deepStrictEqual(events.map((e) => [e.frame, e.x, e.y]), expected);

    // Each event's step is where its scan holds that point, and its time the
    // scan's stamp: the first frame's, and 5 ms a frame at twenty times the
    // pace (a client on a busy machine may be sent only the newest of some
    // scans, so the stamps are not counted off the scans it got).
    const csv = h.rec(["csv", visit]).trim().split("\n").slice(1);
    const points = new Map(csv.map((row) => { const f = row.split(","); return [`${f[0]},${f[1]}`, f]; }));
    const first = got.stamps["/scan"][0];
    for (const e of events) {
      assert.ok(points.has(`${e.frame},${e.step}`), `frame ${e.frame} step ${e.step}`);
      assert.strictEqual(e.time, Number(first + BigInt(e.frame) * 5000000n) / 1e9, `time of frame ${e.frame}`);
    }
    assert.deepStrictEqual(got.byTopic["/zone"].map((m) => m.corners), [corners]);
    assert.match(server.stderr, new RegExp(`160 frames served, ${expected.length} zone reports`));
  },

  "a late subscriber still gets the outline": async () => {
    const zone = path.join(dir, "zone.json");
    const server = await h.serve([visit, "--zone", zone, "--loop"]);
    await h.sleep(300);
    const got = await h.subscribe(server.port, ["/zone"]);
    await h.until("the outline", () => got.byTopic["/zone"].length === 1, 5000);
    assert.deepStrictEqual(got.byTopic["/zone"][0].corners, corners);
    await h.stop(server);
  },

  "a zone file that is no zone is refused before anything is served": async () => {
    const cases = [
      ["not json", "{corners", /not a zone/],
      ["no corners", JSON.stringify({ points: corners }), /not a zone/],
      ["two corners", JSON.stringify({ corners: corners.slice(0, 2) }), /3 to 9 corners, not 2/],
      ["ten corners", JSON.stringify({ corners: Array.from({ length: 10 }, (_, k) => [1000 + 300 * k, 0]) }), /not 10/],
      ["a corner on x = 0", JSON.stringify({ corners: [[1000, 0], [0, 500], [2000, 500]] }), /corner 2 lies on the scanner's lateral line/],
      ["a corner that would close", JSON.stringify({ corners: [[1000, 0], [1100, 100], [2000, 500]] }), /corner 2 is within 250 mm of the first/],
      ["fractions", JSON.stringify({ corners: [[1000.5, 0], [1500, 500], [2000, 500]] }), /corner 1 is not \[x, y\] in whole millimetres/],
    ];
    for (const [what, text, message] of cases) {
      const zone = path.join(dir, "bad.json");
      fs.writeFileSync(zone, text);
      const r = spawnSync(h.REC, ["serve", visit, "--zone", zone, "--listen", "127.0.0.1:0"], { encoding: "utf8", timeout: 10000 });
      assert.strictEqual(r.status, 1, what);
      assert.match(r.stderr, message, what);
      assert.doesNotMatch(r.stderr, /listening/, what);
    }
  },
});
