// The browser page in headless Chromium: a screenshot of one scan served
// over and over, with a zone, holds every point of the scan where the viewer
// puts it and nowhere else, the zone's corners and edges in yellow, the grid
// in red, black elsewhere; the page fetches nothing but itself.
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const { spawn, execFileSync } = require("child_process");
const WebSocket = require("ws");
const h = require("./harness");

const dir = h.scratch("page");
const one = path.join(dir, "one.rec");
h.rec(["cut", h.SAMPLE, one, "--frames", "0-0"]);
const corners = [[1800, -600], [3900, -600], [4500, 1000], [4500, 1500], [1800, 600]];
const zone = path.join(dir, "zone.json");
fs.writeFileSync(zone, JSON.stringify({ corners }));

async function chromium() {
  const browser = spawn(process.env.CHROMIUM, ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--remote-debugging-port=0", "--user-data-dir=" + path.join(dir, "profile"), "--window-size=1200,800", "about:blank"],
    { stdio: ["ignore", "ignore", "pipe"] });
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
  const call = (method, params = {}) => new Promise((resolve) => {
    const id = ++next;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  return { browser, call, requests, close: () => { ws.close(); browser.kill(); } };
}

// The screenshot as rows of RGB, through ImageMagick.
function pixels(png) {
  const raw = execFileSync("convert", ["png:-", "-depth", "8", "rgb:-"], { input: png, maxBuffer: 1 << 26 });
  return { at: (c, r) => [raw[(r * 1200 + c) * 3], raw[(r * 1200 + c) * 3 + 1], raw[(r * 1200 + c) * 3 + 2]] };
}
const same = (p, q) => p.every((v, k) => Math.abs(v - q[k]) < 40);
const WHITE = [255, 255, 255], CYAN = [0, 255, 255], YELLOW = [255, 255, 0], RED = [255, 0, 0], BLACK = [0, 0, 0];

// The pixel holding a point of the scanner's frame, as the viewer's window has it.
function pixelOf(x, y) {
  return [Math.floor((6000 - y) / 10), 799 - Math.floor((3000 + x) / 10)];
}

h.run({
  "the page draws the scan, its segments' ends and the zone where the viewer does": async () => {
    const server = await h.serve([one, "--loop", "--zone", zone]);
    const b = await chromium();
    try {
      await b.call("Network.enable");
      await b.call("Page.enable");
      await b.call("Emulation.setDeviceMetricsOverride", { width: 1200, height: 800, deviceScaleFactor: 1, mobile: false });
      await b.call("Page.navigate", { url: `http://127.0.0.1:${server.port}/` });
      let drawn = 0;
      for (let k = 0; k < 200 && drawn < 5; ++k) {
        const r = await b.call("Runtime.evaluate", { expression: "window.drawnFrames", returnByValue: true });
        drawn = r.result.result.value || 0;
        await h.sleep(100);
      }
      assert.ok(drawn >= 5, "frames drawn: " + drawn);
      const shot = await b.call("Page.captureScreenshot", { format: "png", clip: { x: 0, y: 0, width: 1200, height: 800, scale: 1 } });
      const png = Buffer.from(shot.result.data, "base64");
      fs.writeFileSync(path.join(dir, "page.png"), png);
      const img = pixels(png);
      // The status line lies over the view at the top right; its text (the
      // source's path among it) may cover a point there.
      const box = (await b.call("Runtime.evaluate", {
        expression: "JSON.stringify(document.getElementById('status').getBoundingClientRect())",
        returnByValue: true,
      })).result.result.value;
      const status = JSON.parse(box);
      const understatus = (c, r) =>
        c >= status.left - 1 && c <= status.right + 1 && r >= status.top - 1 && r <= status.bottom + 1;

      const near = (c, r, colours) => {
        for (let dc = -1; dc <= 1; ++dc)
          for (let dr = -1; dr <= 1; ++dr)
            if (colours.some((k) => same(img.at(c + dc, r + dr), k))) return true;
        return false;
      };
      // Every point is white or cyan (a segment's end) at its place, unless a
      // yellow edge of the zone runs over it.
      const csv = h.rec(["csv", one]).trim().split("\n").slice(1).map((row) => row.split(",").map(Number));
      const mine = new Set();
      let missing = 0;
      for (const [, , , , x, y] of csv) {
        const [c, r] = pixelOf(x, y);
        if (c < 1 || c > 1198 || r < 1 || r > 798) continue;
        for (let dc = -1; dc <= 1; ++dc) for (let dr = -1; dr <= 1; ++dr) mine.add((r + dr) * 1200 + c + dc);
        if (!near(c, r, [WHITE, CYAN]) && !near(c, r, [YELLOW]) && !understatus(c, r)) ++missing;
      }
      assert.strictEqual(missing, 0);
      // And no white or cyan anywhere else.
      let stray = 0;
      for (let r = 0; r < 800; ++r)
        for (let c = 0; c < 1200; ++c)
          if (!mine.has(r * 1200 + c) && (same(img.at(c, r), WHITE) || same(img.at(c, r), CYAN))) ++stray;
      assert.strictEqual(stray, 0);

      // The zone: each corner's square and the middle of each edge in yellow.
      corners.forEach(([x, y], k) => {
        const [c, r] = pixelOf(x, y);
        assert.ok(near(c, r, [YELLOW]), `corner ${k + 1}`);
        const [x2, y2] = corners[(k + 1) % corners.length];
        const [mc, mr] = pixelOf((x + x2) / 2, (y + y2) / 2);
        assert.ok(near(mc, mr, [YELLOW]), `edge ${k + 1}`);
      });
      // The grid: the lines at 1 m in red; black where nothing is.
      assert.ok(same(img.at(100, 400), RED) || same(img.at(101, 400), RED), "the line at x = 1000 mm");
      assert.ok(near(600, 799 - 500, [RED]), "the line at y = 5000 mm");
      assert.ok(same(img.at(1150, 50), BLACK), "empty floor");
      assert.deepStrictEqual([...new Set(b.requests.map((u) => new URL(u).host))], [`127.0.0.1:${server.port}`]);
    } finally {
      b.close();
      await h.stop(server);
    }
  },
});
