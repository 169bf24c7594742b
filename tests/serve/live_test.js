// Live: serve --live against the simulated scanner, which is stopped and
// started again on the same name; the scans carry on, and the zones say the
// scanner was lost (every zone unknown) and is back. The name is a link of
// the test's own to the simulator's pseudo-terminal, so nothing shared on the
// machine is touched. A stop while connecting is a stop.
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const net = require("net");
const { spawn } = require("child_process");
const h = require("./harness");

const dir = h.scratch("live");
const port = path.join(dir, "scanner");
// A zone ahead of the scanner, learned in a second of the simulated room.
const zones = path.join(dir, "zones.json");
fs.writeFileSync(zones, JSON.stringify({ zones: [{ name: "ahead", corners: [[500, -1000], [3000, -1000], [3000, 1000], [500, 1000]] }] }));

async function scanner() {
  const child = spawn(process.env.SIMSCANNER_BIN, [], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  await h.until("the simulator's terminal", () => out.includes("\n"), 10000);
  fs.rmSync(port, { force: true });
  fs.symlinkSync(out.trim(), port);
  return child;
}

// The simulated scanner on Ethernet, on the loopback address: on a free port
// (0) the first time, on the same one again; its first line says HOST:PORT.
async function ethernet(listen) {
  const child = spawn(process.env.SIMSCANNER_BIN, ["--tcp", listen], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  await h.until("the simulator's address", () => out.includes("\n"), 10000);
  child.address = out.split("\n")[0].trim();
  return child;
}

h.run({
  "over Ethernet too, the scans carry on after the scanner is stopped and started again, the zones told of it": async () => {
    let sim = await ethernet("0");
    const address = sim.address;
    const server = await h.serve(["--live", "--tcp", address, "--zone", zones, "--learn", "1"]);
    const got = await h.subscribe(server.port, ["/scan", "/zone/state", "/zone/events"]);
    await h.until("live scans", () => got.byTopic["/scan"].length >= 5, 10000);
    assert.match(server.stderr, new RegExp(`connected to the scanner on ${address}\n`));
    const events = got.byTopic["/zone/events"];
    const kinds = () => events.map((e) => e.event);
    await h.until("learned", () => kinds().includes("learned"), 10000);
    assert.notStrictEqual(got.byTopic["/zone/state"].at(-1).zones.ahead, "unknown");

    sim.kill("SIGTERM");
    await new Promise((r) => sim.on("exit", r));
    await h.until("the loss told", () => kinds().includes("scanner_lost"), 5000);
    assert.match(server.stderr, new RegExp(`the scanner on ${address} (failed after \\d+ scans: .+|has sent no whole scan for .+); `));
    const lost = events.find((e) => e.event === "scanner_lost");
    assert.deepStrictEqual(Object.keys(lost), ["event", "time", "reason"]);
    assert.ok(lost.reason.length > 0);
    await h.until("every zone unknown", () => got.byTopic["/zone/state"].at(-1).zones.ahead === "unknown", 2000);
    await h.sleep(1000);
    assert.ok(!kinds().includes("scanner_back"));
    const during = got.byTopic["/scan"].length;
    sim = await ethernet(address.split(":").pop());
    await h.until("scans again", () => got.byTopic["/scan"].length >= during + 10, 15000);
    assert.strictEqual(got.byTopic["/scan"].at(-1).ranges.length, 682);
    await h.until("back, and the zone decided again", () => kinds().includes("scanner_back") &&
      got.byTopic["/zone/state"].at(-1).zones.ahead !== "unknown", 5000);
    // One loss, one return, the room learned once: the same scanner came back.
    assert.deepStrictEqual(kinds().filter((k) => !["entered", "cleared"].includes(k)),
      ["learning", "learned", "scanner_lost", "scanner_back"]);
    assert.match(server.stderr, new RegExp(`connected to the scanner on ${address} again`));
    assert.ok(!got.closed);
    await h.stop(server);
    sim.kill("SIGTERM");
    assert.deepStrictEqual(server.exited, { code: 0, signal: null });
    for (const line of server.stderr.trim().split("\n"))
      assert.match(line, /^vardello-rec serve: /);
  },

  "a stop while connecting is a stop: status 0, no failure told": async () => {
    // A scanner that takes the connection and never answers.
    const silent = net.createServer((socket) => socket.on("error", () => {}));
    await new Promise((r) => silent.listen(0, "127.0.0.1", r));
    const address = `127.0.0.1:${silent.address().port}`;
    for (const signal of ["SIGINT", "SIGTERM"]) {
      const server = await h.serve(["--live", "--tcp", address, "--zone", zones]);
      // Before any scan, the zone is unknown (to be treated as occupied).
      const got = await h.subscribe(server.port, ["/zone/state"]);
      await h.until("the state", () => got.byTopic["/zone/state"].length === 1, 2000);
      assert.deepStrictEqual(got.byTopic["/zone/state"][0].zones, { ahead: "unknown" });
      got.ws.close();
      const started = Date.now();
      server.child.kill(signal);
      await server.ended;
      assert.deepStrictEqual(server.exited, { code: 0, signal: null }, signal + ": " + server.stderr);
      assert.ok(Date.now() - started < 2000, signal + ": ended in " + (Date.now() - started) + " ms");
      assert.doesNotMatch(server.stderr, /cannot connect|no complete reply|failed/, signal);
      assert.match(server.stderr, /0 frames served/, signal);
    }
    silent.close();
  },

  "the scans carry on after the scanner is stopped and started again": async () => {
    let sim = await scanner();
    // Under the viewer's rule too, the zone's events tell of the loss and the return.
    const server = await h.serve(["--live", "--port", port, "--zone", zones, "--rule", "viewer"]);
    const got = await h.subscribe(server.port, ["/scan", "/segments", "/zone/events"]);
    await h.until("live scans", () => got.byTopic["/scan"].length >= 10, 10000);
    assert.match(server.stderr, /connected to the scanner on /);

    sim.kill("SIGTERM");
    await new Promise((r) => sim.on("exit", r));
    await h.until("the loss noticed", () => /the scanner on .+ (failed after \d+ scans|has sent no whole scan)/.test(server.stderr), 10000);
    await h.sleep(1500);
    const during = got.byTopic["/scan"].length;
    sim = await scanner();
    await h.until("scans again", () => got.byTopic["/scan"].length >= during + 10, 15000);
    // Connected once, then once again after each scan that failed: the stop, and any scan a loaded
    // machine let time out (a scan merely late is a loss and a return on the same connection).
    const failures = (server.stderr.match(/the scanner on .+ failed after \d+ scans/g) || []).length;
    assert.ok(failures >= 1, server.stderr);
    assert.strictEqual((server.stderr.match(/connected to the scanner on /g) || []).length, 1 + failures, server.stderr);
    const told = got.byTopic["/zone/events"].filter((e) => e.event).map((e) => e.event);
    assert.ok(told.length >= 2 && told.every((k, i) => k === (i % 2 ? "scanner_back" : "scanner_lost")) &&
              told.at(-1) === "scanner_back", told.join(" "));

    // 10 scans a second, stamped as read; the simulated room's 682 measured steps.
    const stamps = got.stamps["/scan"].slice(-8);
    const gaps = stamps.slice(1).map((t, k) => Number(t - stamps[k]) / 1e6);
    assert.ok(gaps.every((g) => g > 50 && g < 200), gaps.join(" "));
    const last = got.byTopic["/scan"].at(-1);
    assert.strictEqual(last.ranges.length, 682);
    assert.ok(last.ranges.filter((r) => r > 0).length > 600);
    assert.ok(Math.abs(Number(stamps.at(-1)) / 1e6 - Date.now()) < 2000);
    assert.strictEqual(got.byTopic["/segments"].length, got.byTopic["/scan"].length);
    assert.ok(!got.closed);

    await h.stop(server);
    sim.kill("SIGTERM");
    assert.deepStrictEqual(server.exited, { code: 0, signal: null });
  },
});
