// Live: serve --live against the simulated scanner, which is stopped and
// started again on the same name; the scans carry on. The name is a link of
// the test's own to the simulator's pseudo-terminal, so nothing shared on the
// machine is touched.
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");
const h = require("./harness");

const dir = h.scratch("live");
const port = path.join(dir, "scanner");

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
  "over Ethernet too, the scans carry on after the scanner is stopped and started again": async () => {
    let sim = await ethernet("0");
    const address = sim.address;
    const server = await h.serve(["--live", "--tcp", address]);
    const got = await h.subscribe(server.port, ["/scan"]);
    await h.until("live scans", () => got.byTopic["/scan"].length >= 5, 10000);
    assert.match(server.stderr, new RegExp(`scanner connected on ${address}`));
    sim.kill("SIGTERM");
    await new Promise((r) => sim.on("exit", r));
    await h.until("the loss noticed", () => /stopped answering; connecting again/.test(server.stderr), 10000);
    const during = got.byTopic["/scan"].length;
    sim = await ethernet(address.split(":").pop());
    await h.until("scans again", () => got.byTopic["/scan"].length >= during + 5, 15000);
    assert.strictEqual(got.byTopic["/scan"].at(-1).ranges.length, 682);
    assert.ok(!got.closed);
    await h.stop(server);
    sim.kill("SIGTERM");
    assert.deepStrictEqual(server.exited, { code: 0, signal: null });
  },

  "the scans carry on after the scanner is stopped and started again": async () => {
    let sim = await scanner();
    const server = await h.serve(["--live", "--port", port]);
    const got = await h.subscribe(server.port, ["/scan", "/segments"]);
    await h.until("live scans", () => got.byTopic["/scan"].length >= 10, 10000);
    assert.match(server.stderr, /scanner connected on /);

    sim.kill("SIGTERM");
    await new Promise((r) => sim.on("exit", r));
    await h.until("the loss noticed", () => /stopped answering; connecting again/.test(server.stderr), 10000);
    await h.sleep(1500);
    const during = got.byTopic["/scan"].length;
    sim = await scanner();
    await h.until("scans again", () => got.byTopic["/scan"].length >= during + 10, 15000);
    assert.strictEqual((server.stderr.match(/scanner connected on /g) || []).length, 2);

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
