// The browser page in headless Chromium, at a desktop's 1280x800 and a
// phone's 400x800: a screenshot of one scan served over and over, with a
// zone, holds every point of the scan where the scanner's frame puts it
// and no white or cyan anywhere else, the zone in its colour, the grid in
// red at whole metres through the scanner, and the legend; a pinch zooms
// about the fingers; behind an HTTPS proxy the page connects with wss:; the
// zones and events of the zones' channels (from the reference Foxglove
// server) are drawn in their states' colours and listed, and with the real
// serve a zone a visitor stands in is drawn occupied; the page fetches
// nothing but itself.
"use strict";
const assert = require("assert");
const fs = require("fs");
const http = require("http");
const net = require("net");
const path = require("path");
const tls = require("tls");
const { spawn, execFileSync } = require("child_process");
const WebSocket = require("ws");
const { FoxgloveServer } = require("@foxglove/ws-protocol");
const h = require("./harness");

const dir = h.scratch("page");
const one = path.join(dir, "one.rec");
h.rec(["cut", h.SAMPLE, one, "--frames", "0-0"]);
const corners = [[1800, -600], [3900, -600], [4500, 1000], [4500, 1500], [1800, 600]];
const zone = path.join(dir, "zone.json");
fs.writeFileSync(zone, JSON.stringify({ corners }));
const PAGE = fs.readFileSync(path.join(__dirname, "..", "..", "tools", "rec", "servepage.html"));

const DESKTOP = { width: 1280, height: 800, mobile: false };
const PHONE = { width: 400, height: 800, mobile: true };

async function chromium(screen, extra = []) {
  const browser = h.track(spawn(process.env.CHROMIUM, ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--remote-debugging-port=0", "--user-data-dir=" + path.join(dir, "profile"), `--window-size=${screen.width},${screen.height}`,
    ...extra, "about:blank"], { stdio: ["ignore", "ignore", "pipe"] }));
  let err = "";
  browser.stderr.on("data", (d) => { err += d; });
  await h.until("DevTools", () => /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)/.test(err), 30000);
  const port = /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)/.exec(err)[1];
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const ws = new WebSocket(targets.find((t) => t.type === "page").webSocketDebuggerUrl);
  await new Promise((r) => ws.on("open", r));
  let next = 0;
  const waiting = new Map(), requests = [];
  ws.on("message", (d) => {
    const m = JSON.parse(d);
    if (m.id && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
    if (m.method === "Network.requestWillBeSent") requests.push(m.params.request.url);
  });
  const call = (method, params = {}) => new Promise((resolve, reject) => {
    const id = ++next;
    const timer = setTimeout(() => reject(new Error(method + ": no answer from Chromium in 20 s")), 20000);
    waiting.set(id, (m) => { clearTimeout(timer); resolve(m); });
    ws.send(JSON.stringify({ id, method, params }));
  });
  const evaluate = async (expression) => (await call("Runtime.evaluate", { expression, returnByValue: true })).result.result.value;
  await call("Network.enable");
  await call("Page.enable");
  await call("Emulation.setDeviceMetricsOverride", { width: screen.width, height: screen.height, deviceScaleFactor: 1, mobile: screen.mobile });
  if (screen.mobile) await call("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 5 });
  const shot = async () => {
    const r = await call("Page.captureScreenshot", { format: "png", clip: { x: 0, y: 0, width: screen.width, height: screen.height, scale: 1 } });
    return pixels(Buffer.from(r.result.data, "base64"), screen.width);
  };
  // Waits for n frames drawn after now (or, with from 0, since the start).
  const frames = async (n, from) => {
    if (from === undefined) from = (await evaluate("window.drawnFrames")) || 0;
    for (let k = 0; k < 300; ++k) {
      if (((await evaluate("window.drawnFrames")) || 0) >= from + n) return;
      await h.sleep(50);
    }
    throw new Error("the page drew no frames; its status: " + (await evaluate("document.getElementById('status').textContent")));
  };
  const boxes = async (ids) => JSON.parse(await evaluate(`JSON.stringify(${JSON.stringify(ids)}.map((id) => document.getElementById(id).getBoundingClientRect()))`));
  return { browser, call, evaluate, shot, frames, boxes, requests, close: () => { ws.close(); browser.kill(); } };
}

// The screenshot as RGB pixels, through ImageMagick.
function pixels(png, width) {
  const raw = execFileSync("convert", ["png:-", "-depth", "8", "rgb:-"], { input: png, maxBuffer: 1 << 26 });
  return { png, at: (c, r) => [raw[(r * width + c) * 3], raw[(r * width + c) * 3 + 1], raw[(r * width + c) * 3 + 2]] };
}
const same = (p, q) => p.every((v, k) => Math.abs(v - q[k]) < 40);
const WHITE = [255, 255, 255], CYAN = [0, 255, 255], YELLOW = [255, 255, 0], MAGENTA = [255, 0, 255], GREY = [160, 160, 160];
const RED = [255, 0, 0], BLACK = [0, 0, 0];

// Where a point of the scanner's frame (mm; x ahead, y to the left) is at
// first: the viewer's 12 m by 8 m fitted to the window, its middle 1 m
// ahead of the scanner at the window's middle, x up the screen.
function fitted(screen) {
  const scale = Math.min(screen.width / 12000, screen.height / 8000);
  return { scale, at: (x, y) => [Math.round(screen.width / 2 - y * scale), Math.round(screen.height / 2 - (x - 1000) * scale)] };
}

function near(img, c, r, colours) {
  for (let dc = -1; dc <= 1; ++dc)
    for (let dr = -1; dr <= 1; ++dr)
      if (colours.some((k) => same(img.at(c + dc, r + dr), k))) return true;
  return false;
}

// Every point of the scan white or cyan at its place (or under a zone's
// edge, or under a panel), and no white or cyan elsewhere but in panels.
function checkPoints(img, screen, at, panels, edge) {
  const inside = (c, r, slack) => panels.some((b) => c >= b.left - slack && c <= b.right + slack && r >= b.top - slack && r <= b.bottom + slack);
  const csv = h.rec(["csv", one]).trim().split("\n").slice(1).map((row) => row.split(",").map(Number));
  const mine = new Set();
  let missing = 0, shown = 0;
  for (const [, , , , x, y] of csv) {
    const [c, r] = at(x, y);
    // A point just outside the view may still show the edge of its square.
    for (let dc = -2; dc <= 2; ++dc) for (let dr = -2; dr <= 2; ++dr) if (c + dc >= 0 && c + dc < screen.width) mine.add((r + dr) * screen.width + c + dc);
    if (c < 2 || c > screen.width - 3 || r < 2 || r > screen.height - 3) continue;
    if (inside(c, r, 2)) continue;
    ++shown;
    if (!near(img, c, r, [WHITE, CYAN]) && !near(img, c, r, [edge])) ++missing;
  }
  assert.ok(shown > 300, `${shown} points in view`);
  assert.strictEqual(missing, 0, `${missing} of ${shown} points missing`);
  let stray = 0;
  for (let r = 0; r < screen.height; ++r)
    for (let c = 0; c < screen.width; ++c)
      if (!mine.has(r * screen.width + c) && !inside(c, r, 1) && (same(img.at(c, r), WHITE) || same(img.at(c, r), CYAN))) ++stray;
  assert.strictEqual(stray, 0, `${stray} white or cyan pixels where no point is`);
}

h.run({
  "at a desktop's and a phone's size the page fills the window with the scan, its segments' ends, the zone, the grid and the legend": async () => {
    const server = await h.serve([one, "--loop", "--zone", zone, "--rule", "viewer"]);
    for (const screen of [DESKTOP, PHONE]) {
      const b = await chromium(screen);
      try {
        await b.call("Page.navigate", { url: `http://127.0.0.1:${server.port}/` });
        await b.frames(5);
        const size = JSON.parse(await b.evaluate("JSON.stringify([document.getElementById('view').width, document.getElementById('view').height, !!document.querySelector('meta[name=viewport]')])"));
        assert.deepStrictEqual(size, [screen.width, screen.height, true], "the canvas fills the window");
        const img = await b.shot();
        fs.writeFileSync(path.join(dir, `page-${screen.width}.png`), img.png);
        const panels = await b.boxes(["status", "legend", "events"]);
        const { scale, at } = fitted(screen);
        checkPoints(img, screen, at, panels, YELLOW);
        // The zone, today's single one, in the viewer's yellow: each
        // corner's square and the middle of each edge.
        corners.forEach(([x, y], k) => {
          const [c, r] = at(x, y);
          assert.ok(near(img, c, r, [YELLOW]), `corner ${k + 1}`);
          const [x2, y2] = corners[(k + 1) % corners.length];
          const [mc, mr] = at((x + x2) / 2, (y + y2) / 2);
          assert.ok(near(img, mc, mr, [YELLOW]), `edge ${k + 1}`);
        });
        // The grid: lines at whole steps of metres through the scanner (1 m
        // at the desktop's 10 mm a pixel, 2 m at the phone's 30), red.
        const step = scale >= 0.06 ? 1000 : 2000;
        for (const [x, y] of [[step, -5500], [2 * step, -5500], [-step, -5500], [3500, -step], [3500, step], [3500, 0]]) {
          const [c, r] = at(x, y);
          const onLine = x % step === 0 ? [[c - 12, r], [c - 18, r]] : [[c, r - 12], [c, r + 12]];
          assert.ok(onLine.some(([lc, lr]) => near(img, lc, lr, [RED])), `the grid line through x ${x}, y ${y}`);
        }
        assert.ok(same(img.at(at(4500, -4500)[0] + 7, at(4500, -4500)[1] + 7), BLACK), "empty floor");
        const legend = await b.evaluate("document.getElementById('legend').innerText");
        for (const words of ["scan point", "segment end", "zone", `grid: ${step / 1000} m`, "x ahead", "y left", "scanner at 0"])
          assert.ok(legend.includes(words), `the legend has "${words}": ${legend}`);
        const [, box] = panels;
        assert.ok(box.right <= screen.width && box.bottom <= screen.height && box.width > 100, "the legend fits: " + JSON.stringify(box));
        assert.deepStrictEqual([...new Set(b.requests.map((u) => new URL(u).host))], [`127.0.0.1:${server.port}`]);
      } finally {
        b.close();
      }
    }
    await h.stop(server);
  },

  "a pinch zooms about the fingers and a swipe pans, and the points follow": async () => {
    const server = await h.serve([one, "--loop"]);
    const b = await chromium(PHONE);
    try {
      await b.call("Page.navigate", { url: `http://127.0.0.1:${server.port}/` });
      await b.frames(3);
      const before = fitted(PHONE);
      const [c0, r0] = before.at(0, 0);
      const touch = (type, spread) => b.call("Input.dispatchTouchEvent", {
        type, touchPoints: type === "touchEnd" ? [] : [{ x: c0 - spread, y: r0, id: 1 }, { x: c0 + spread, y: r0, id: 2 }],
      });
      await touch("touchStart", 40);
      for (const spread of [50, 60, 70, 80]) await touch("touchMove", spread);
      await touch("touchEnd", 80);
      const scale = await b.evaluate("window.view.scale");
      assert.ok(Math.abs(scale / before.scale - 2) < 0.01, `zoomed by ${scale / before.scale}`);
      await b.frames(3);
      const img = await b.shot();
      // The scanner stays under the fingers' middle; everything else is
      // twice as far from it.
      const at = (x, y) => { const [c, r] = before.at(x, y); return [Math.round(c0 + 2 * (c - c0)), Math.round(r0 + 2 * (r - r0))]; };
      checkPoints(img, PHONE, at, await b.boxes(["status", "legend", "events"]), YELLOW);
      // One finger pans: everything follows it.
      const swipe = (type, dx, dy) => b.call("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x: 200 + dx, y: 600 + dy, id: 3 }] });
      await swipe("touchStart", 0, 0);
      for (const k of [1, 2, 3, 4]) await swipe("touchMove", 10 * k, -15 * k);
      await swipe("touchEnd", 40, -60);
      await b.frames(3);
      const moved = (x, y) => { const [c, r] = at(x, y); return [c + 40, r - 60]; };
      checkPoints(await b.shot(), PHONE, moved, await b.boxes(["status", "legend", "events"]), YELLOW);
    } finally {
      b.close();
      await h.stop(server);
    }
  },

  "behind an HTTPS proxy the page connects back with wss:": async () => {
    const server = await h.serve([one, "--loop"]);
    const key = path.join(dir, "key.pem"), cert = path.join(dir, "cert.pem");
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert], { stdio: "ignore" });
    // TLS ends here; the bytes go on to serve as they are.
    const proxy = tls.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (s) => {
      const inner = net.connect(server.port, "127.0.0.1");
      s.pipe(inner).pipe(s);
      s.on("error", () => inner.destroy());
      inner.on("error", () => s.destroy());
    });
    await new Promise((r) => proxy.listen(0, "127.0.0.1", r));
    const b = await chromium(DESKTOP, ["--ignore-certificate-errors"]);
    try {
      const url = `https://127.0.0.1:${proxy.address().port}/`;
      await b.call("Page.navigate", { url });
      await b.frames(3);
      assert.deepStrictEqual([...new Set(b.requests.map((u) => new URL(u).protocol))], ["https:"]);
      assert.match(server.stderr, /connected \(1 of 8\)/);
    } finally {
      b.close();
      proxy.close();
      await h.stop(server);
    }
  },

  "every zone is drawn in its state's colour, and the latest events are listed, newest first": async () => {
    // The zones' channels as the reference Foxglove server carries them:
    // their last word, and the last 20 events, for each new subscriber.
    const fox = new FoxgloveServer({ name: "zones" });
    const schema = JSON.stringify({ type: "object" });
    const ids = {};
    for (const topic of ["/scan", "/zone", "/zone/state", "/zone/events"])
      ids[topic] = fox.addChannel({ topic, encoding: "json", schemaName: "x", schema });
    const stamp = () => BigInt(Date.now()) * 1000000n;
    const zones = [
      { name: "stop", corners: [[1000, -500], [2000, -500], [2000, 500], [1000, 500]] },
      { name: "warn", corners: [[2500, -1500], [3500, -1500], [3500, -500.5], [2500, -500.5]] },
      { name: "side", corners: [[2500, 800], [3500, 800], [3500, 1800]] },
    ];
    const events = Array.from({ length: 25 }, (_, k) => k % 2
      ? { event: "entered", zone: "stop", frame: 10 * k, time: `2027-01-04T12:00:${String(k).padStart(2, "0")}.000000Z`, points: k, nearest: { step: 300, x: 1432, y: -77, range: 1434 } }
      : { event: "cleared", zone: "stop", frame: 10 * k, time: `2027-01-04T12:00:${String(k).padStart(2, "0")}.000000Z`, seconds: 1.5 });
    const latched = {
      "/scan": [{ timestamp: { sec: 0, nsec: 0 }, frame_id: "laser", start_angle: -2, end_angle: 2, ranges: [1, 1, 1], intensities: [] }],
      "/zone": [{ timestamp: { sec: 0, nsec: 0 }, corners: zones[0].corners, zones }],
      "/zone/state": [{ timestamp: { sec: 0, nsec: 0 }, zones: { stop: "occupied", warn: "clear" } }],
      "/zone/events": events.slice(-20),
    };
    fox.on("subscribe", (channel) => {
      const topic = Object.keys(ids).find((t) => ids[t] === channel);
      for (const m of latched[topic]) fox.sendMessage(channel, stamp(), Buffer.from(JSON.stringify(m)));
    });
    const web = http.createServer((req, res) => { res.writeHead(200, { "content-type": "text/html" }); res.end(PAGE); });
    const wss = new WebSocket.Server({ server: web, handleProtocols: (p) => (p.has("foxglove.websocket.v1") ? "foxglove.websocket.v1" : false) });
    wss.on("connection", (conn, req) => fox.handleConnection(conn, req.socket.remoteAddress));
    await new Promise((r) => web.listen(0, "127.0.0.1", r));
    const b = await chromium(DESKTOP);
    try {
      await b.call("Page.navigate", { url: `http://127.0.0.1:${web.address().port}/` });
      for (let k = 0; k < 100 && (await b.evaluate("document.querySelectorAll('#events div').length")) < 20; ++k) await h.sleep(50);
      await b.frames(1, 0);
      await h.sleep(200);
      const img = await b.shot();
      const { at } = fitted(DESKTOP);
      for (const [z, colour] of [[zones[0], MAGENTA], [zones[1], YELLOW], [zones[2], GREY]])
        z.corners.forEach(([x, y], k) => {
          const [c, r] = at(x, y);
          assert.ok(near(img, c, r, [colour]), `${z.name}: corner ${k + 1} in ${colour}`);
        });
      const rows = JSON.parse(await b.evaluate("JSON.stringify([...document.querySelectorAll('#events div')].map((d) => d.textContent))"));
      assert.strictEqual(rows.length, 20);
      assert.match(rows[0], /cleared stop after 1\.5 s$/);
      assert.match(rows[1], /entered stop: 23 points, nearest at 1\.43 m$/);
      assert.match(rows[19], /entered stop: 5 points/);
      const legend = await b.evaluate("document.getElementById('legend').innerText");
      for (const words of ["zone clear", "zone occupied", "zone unknown"]) assert.ok(legend.includes(words), words);
    } finally {
      b.close();
      wss.close();
      web.close();
    }
  },
  "with the real serve, a zone a visitor stands in is drawn occupied, the other clear": async () => {
    // The visitor waits out of reach while the room is learned (2 s), then
    // walks in and paces the floor zone for the rest of the recording.
    const visit = path.join(dir, "visit.rec");
    execFileSync(process.env.SIMSCENE_BIN, ["-o", visit, "-n", "400", "-e", "30"]);
    const zones = path.join(dir, "zones.json");
    const DOOR = [[3900, -1300], [4700, -1300], [4700, -600], [3900, -600]];
    const FLOOR = [[2000, -600], [3600, -600], [3600, 100], [2000, 100]];
    fs.writeFileSync(zones, JSON.stringify({ zones: [{ name: "door", corners: DOOR }, { name: "floor", corners: FLOOR }] }));
    const server = await h.serve([visit, "--zone", zones, "--learn", "2", "--rate", "2"]);
    const b = await chromium(DESKTOP);
    try {
      await b.call("Page.navigate", { url: `http://127.0.0.1:${server.port}/` });
      let state = "";
      for (let k = 0; k < 200 && state !== "occupied"; ++k) {
        state = await b.evaluate("typeof states === 'object' ? states.floor : ''");
        if (state !== "occupied") await h.sleep(50);
      }
      assert.strictEqual(state, "occupied");
      await b.frames(2);
      const img = await b.shot();
      const { at } = fitted(DESKTOP);
      for (const [poly, colour, name] of [[FLOOR, MAGENTA, "floor"], [DOOR, YELLOW, "door"]])
        poly.forEach(([x, y], k) => {
          const [c, r] = at(x, y);
          assert.ok(near(img, c, r, [colour]), `${name}: corner ${k + 1} in ${colour}`);
        });
      const rows = JSON.parse(await b.evaluate("JSON.stringify([...document.querySelectorAll('#events div')].map((d) => d.textContent))"));
      assert.ok(rows.some((r) => /entered floor/.test(r)), rows.join("\n"));
    } finally {
      b.close();
      await h.stop(server);
    }
  },
});
