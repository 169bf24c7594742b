// What the live view's tests share: the real vardello-rec serve started on a
// free port, the reference Foxglove client connected to it, and the tool's
// other subcommands for what the messages must equal.
"use strict";
const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const WebSocket = require("ws");
const { FoxgloveClient } = require("@foxglove/ws-protocol");

const REC = process.env.REC_BIN;
const SCRATCH = process.env.SERVE_SCRATCH;
const SAMPLE = process.env.VARDELLO_SAMPLE;
if (!REC || !SCRATCH || !SAMPLE) throw new Error("REC_BIN, SERVE_SCRATCH and VARDELLO_SAMPLE must be set");

function scratch(name) {
  const dir = path.join(SCRATCH, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function rec(args) {
  return execFileSync(REC, args, { encoding: "utf8", maxBuffer: 1 << 28 });
}

// Every program a test starts, so that none outlives its case, failed or not.
const children = new Set();
function track(child) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}
// Asked to stop first (Chromium then takes its own helpers with it), killed
// when it has not within 2 s.
async function killAll() {
  const left = [...children];
  const exited = (c) => new Promise((r) => (c.exitCode !== null || c.signalCode !== null ? r() : c.on("exit", r)));
  for (const c of left) c.kill("SIGTERM");
  await Promise.all(left.map((c) => Promise.race([exited(c), sleep(2000).then(() => { c.kill("SIGKILL"); return exited(c); })])));
}
process.on("exit", () => { for (const c of children) c.kill("SIGKILL"); });
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"])
  process.on(signal, () => process.exit(1));

// The tool serving args (listening on a free port unless args say where);
// resolves once it says where it listens. stackKiB: the stack its threads
// get, smaller than the usual 8 MiB as on some systems.
function serve(args, listen = ["--listen", "127.0.0.1:0"], { stackKiB } = {}) {
  return new Promise((resolve, reject) => {
    const argv = ["serve", ...listen, ...args];
    const child = track(stackKiB
      ? spawn("sh", ["-c", `ulimit -s ${stackKiB} && exec "$0" "$@"`, REC, ...argv], { stdio: ["ignore", "pipe", "pipe"] })
      : spawn(REC, argv, { stdio: ["ignore", "pipe", "pipe"] }));
    const server = { child, stderr: "", port: 0, exited: null };
    server.ended = new Promise((done) => child.on("exit", (code, signal) => {
      server.exited = { code, signal };
      done(server.exited);
    }));
    const timer = setTimeout(() => reject(new Error("serve said nothing of listening in 15 s: " + server.stderr)), 15000);
    child.stderr.on("data", (d) => {
      server.stderr += d;
      const m = /listening on http:\/\/(?:\[[^\]]*\]|[^:/]+):(\d+)\//.exec(server.stderr);
      if (m && !server.port) {
        server.port = Number(m[1]);
        clearTimeout(timer);
        resolve(server);
      }
    });
    child.on("exit", () => {
      clearTimeout(timer);
      if (!server.port) reject(new Error("serve ended before listening: " + server.stderr));
    });
  });
}

// The server's end, which must come within ms: a server that never ends
// fails the case then instead of holding it to the test's time limit.
async function ended(server, ms) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`serve did not end within ${ms} ms: ${server.stderr}`)), ms);
  });
  try {
    return await Promise.race([server.ended, late]);
  } finally {
    clearTimeout(timer);
  }
}

async function stop(server) {
  if (!server.exited) server.child.kill("SIGTERM");
  return ended(server, 10000);
}

// The reference client, subscribed to the topics named; messages are
// gathered per topic as parsed JSON, with their stamps in nanoseconds, and
// the server's statuses in order. Rejects when the server closes or says
// nothing of its channels within 10 s.
function subscribe(port, topics, host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { reject(new Error("no channels advertised within 10 s")); ws.close(); }, 10000);
    const ws = new WebSocket(`ws://${host}:${port}/`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
    const client = new FoxgloveClient({ ws });
    const got = { ws, client, byTopic: {}, stamps: {}, order: [], statuses: [], serverInfo: null, channels: [], closed: false };
    const bySub = {};
    for (const t of topics) { got.byTopic[t] = []; got.stamps[t] = []; }
    client.on("serverInfo", (info) => { got.serverInfo = info; });
    client.on("advertise", (channels) => {
      got.channels.push(...channels);
      for (const c of channels)
        if (topics.includes(c.topic)) bySub[client.subscribe(c.id)] = c.topic;
      clearTimeout(timer);
      resolve(got);
    });
    client.on("message", ({ subscriptionId, timestamp, data }) => {
      const topic = bySub[subscriptionId];
      got.byTopic[topic].push(JSON.parse(Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString()));
      got.stamps[topic].push(timestamp);
      got.order.push(topic);
    });
    client.on("status", (s) => got.statuses.push(s));
    client.on("close", (e) => {
      got.closed = true;
      clearTimeout(timer);
      reject(new Error("the server closed the connection" + (e && e.code ? ` (${e.code})` : "")));
    });
    client.on("error", (e) => { clearTimeout(timer); reject(e); });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function until(what, test, ms) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(20);
  }
}

// Runs the named cases one after the other, each within limitMs; any failure
// fails the file, and whatever a case started is ended with it.
// SERVE_CASE=REGEX runs only the cases whose names match.
async function run(cases, limitMs = 90000) {
  let failed = 0;
  const only = process.env.SERVE_CASE ? new RegExp(process.env.SERVE_CASE) : null;
  for (const [name, fn] of Object.entries(cases)) {
    if (only && !only.test(name)) continue;
    let timer;
    try {
      await Promise.race([fn(), new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no end within ${limitMs} ms`)), limitMs);
      })]);
      console.log("ok   " + name);
    } catch (e) {
      ++failed;
      console.log("FAIL " + name + "\n" + (e && e.stack ? e.stack : e));
    } finally {
      clearTimeout(timer);
      await killAll();
    }
  }
  process.exit(failed ? 1 : 0);
}

module.exports = { REC, SAMPLE, scratch, rec, serve, ended, stop, subscribe, sleep, until, run, track };
