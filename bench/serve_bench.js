// The live view's cost: from a scan's release by the scan loop (its stamp)
// to its message read off a client's socket on this machine, median and
// worst, and the server's CPU per scan with 1 and with 8 clients; then the
// server under attack for ATTACK_SECONDS (readers at 1 MB/s sending each
// kind of subscribe flood, one that floods and never reads, one that only
// never reads): its peak resident memory and the share of the scans a good
// client beside them receives.
//   NODE_PATH=build/tests/serve/node/node_modules node bench/serve_bench.js build/vardello-rec data/sample.rec
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");
const WebSocket = require("ws");
const attacks = require(path.join(__dirname, "..", "tests", "serve", "attacks.js"));

const [rec, file] = process.argv.slice(2);
const RATE = 5, SECONDS = Number(process.env.SECONDS || 20), TICK = 100; /* clock ticks a second */

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowNs = () => BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6));
const cpuTicks = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(f[11]) + Number(f[12]);
};

async function run(nclients) {
  const server = spawn(rec, ["serve", file, "--loop", "--rate", String(RATE), "--listen", "127.0.0.1:0"], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  server.stderr.on("data", (d) => { err += d; });
  while (!/listening on http:\/\/127\.0\.0\.1:(\d+)/.test(err)) await sleep(10);
  const port = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(err)[1];
  const delays = [];
  let measuring = false, scans = 0;
  await Promise.all(Array.from({ length: nclients }, (_, k) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, ["foxglove.websocket.v1"]);
    ws.on("message", (d, binary) => {
      if (!binary) {
        const m = JSON.parse(d);
        if (m.op === "advertise") {
          ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 0, channelId: m.channels.find((c) => c.topic === "/scan").id }] }));
          resolve();
        }
        return;
      }
      const received = nowNs();
      if (!measuring) return;
      if (k === 0) ++scans;
      delays.push(Number(received - d.readBigUInt64LE(5)) / 1e6);
    });
  })));
  await sleep(1000);
  measuring = true;
  const before = cpuTicks(server.pid);
  await sleep(SECONDS * 1000);
  const cpu = cpuTicks(server.pid) - before;
  measuring = false;
  server.kill("SIGTERM");
  await new Promise((r) => server.on("exit", r));
  delays.sort((a, b) => a - b);
  return { nclients, scans, median: delays[delays.length >> 1], p99: delays[Math.floor(delays.length * 0.99)],
           worst: delays[delays.length - 1], cpuPerScanUs: (cpu / TICK / scans) * 1e6 };
}

const kB = (pid, key) => Number(new RegExp(key + ":\\s+(\\d+)").exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

async function underAttack(seconds) {
  const server = spawn(rec, ["serve", file, "--loop", "--rate", String(RATE), "--listen", "127.0.0.1:0"], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  server.stderr.on("data", (d) => { err += d; });
  while (!/listening on http:\/\/127\.0\.0\.1:(\d+)/.test(err)) await sleep(10);
  const port = Number(/listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(err)[1]);
  const stamps = [];
  const good = new WebSocket(`ws://127.0.0.1:${port}/`, ["foxglove.websocket.v1"]);
  good.on("message", (d, binary) => {
    if (!binary) {
      const m = JSON.parse(d);
      if (m.op === "advertise") good.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 0, channelId: m.channels.find((c) => c.topic === "/scan").id }] }));
      return;
    }
    stamps.push(d.readBigUInt64LE(5));
  });
  await sleep(1000);
  const before = kB(server.pid, "VmRSS");
  const from = stamps.length;
  const all = [
    ...["absent", "ids", "channels"].map((kind) => attacks.attacker(port, { bytesPerSecond: 1e6, kind })),
    attacks.attacker(port, { bytesPerSecond: 0, kind: "absent" }),
    attacks.attacker(port, { bytesPerSecond: 0 }),
  ];
  await sleep(seconds * 1000);
  const got = stamps.slice(from);
  for (const a of all) await a.stop();
  await sleep(1000);
  const peak = kB(server.pid, "VmHWM"), after = kB(server.pid, "VmRSS");
  good.close();
  server.kill("SIGTERM");
  await new Promise((r) => server.on("exit", r));
  const expected = Number(got[got.length - 1] - got[0]) / (1e9 / (10 * RATE)) + 1;
  const drops = (err.match(/dropped: /g) || []).length;
  console.log(`under attack for ${seconds} s: resident ${before} kB before, at most ${peak} kB, ${after} kB after the attackers left; ` +
              `the good client got ${got.length} of ${expected} scans (${(100 * got.length / expected).toFixed(1)} %); ` +
              `${all.reduce((n, a) => n + a.connections, 0)} attacking connections, ${drops} dropped, ` +
              `${all.reduce((n, a) => n + a.sentMessages, 0)} flood messages of 64 KiB sent`);
}

(async () => {
  for (const n of [0, 1, 8]) {
    const r = n === 0 ? await run(1).then((x) => x) : await run(n);
    if (n === 0) continue; // a first run only to warm the caches and the page cache
    console.log(`${r.nclients} client(s): ${r.scans} scans, scan read to client: median ${r.median.toFixed(3)} ms, ` +
                `99th ${r.p99.toFixed(3)} ms, worst ${r.worst.toFixed(3)} ms; server CPU ${r.cpuPerScanUs.toFixed(0)} µs per scan`);
  }
  await underAttack(Number(process.env.ATTACK_SECONDS || 30));
  process.exit(0);
})();
