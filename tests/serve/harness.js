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

// The tool serving args; resolves once it says where it listens.
function serve(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(REC, ["serve", "--listen", "127.0.0.1:0", ...args], { stdio: ["ignore", "pipe", "pipe"] });
    const server = { child, stderr: "", port: 0, exited: null };
    server.ended = new Promise((done) => child.on("exit", (code, signal) => {
      server.exited = { code, signal };
      done(server.exited);
    }));
    child.stderr.on("data", (d) => {
      server.stderr += d;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(server.stderr);
      if (m && !server.port) {
        server.port = Number(m[1]);
        resolve(server);
      }
    });
    child.on("exit", () => { if (!server.port) reject(new Error("serve ended before listening: " + server.stderr)); });
  });
}

async function stop(server) {
  if (!server.exited) server.child.kill("SIGTERM");
  return server.ended;
}

// The reference client, subscribed to the topics named; messages are
// gathered per topic as parsed JSON, with their stamps in nanoseconds.
function subscribe(port, topics) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
    const client = new FoxgloveClient({ ws });
    const got = { ws, client, byTopic: {}, stamps: {}, serverInfo: null, channels: [], closed: false };
    const bySub = {};
    for (const t of topics) { got.byTopic[t] = []; got.stamps[t] = []; }
    client.on("serverInfo", (info) => { got.serverInfo = info; });
    client.on("advertise", (channels) => {
      got.channels.push(...channels);
      for (const c of channels)
        if (topics.includes(c.topic)) bySub[client.subscribe(c.id)] = c.topic;
      resolve(got);
    });
    client.on("message", ({ subscriptionId, timestamp, data }) => {
      const topic = bySub[subscriptionId];
      got.byTopic[topic].push(JSON.parse(Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString()));
      got.stamps[topic].push(timestamp);
    });
    client.on("close", () => { got.closed = true; });
    client.on("error", reject);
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

// Runs the named cases one after the other; any failure fails the file.
async function run(cases) {
  let failed = 0;
  for (const [name, fn] of Object.entries(cases)) {
    try {
      await fn();
      console.log("ok   " + name);
    } catch (e) {
      ++failed;
      console.log("FAIL " + name + "\n" + (e && e.stack ? e.stack : e));
    }
  }
  process.exit(failed ? 1 : 0);
}

module.exports = { REC, SAMPLE, scratch, rec, serve, stop, subscribe, sleep, until, run };
