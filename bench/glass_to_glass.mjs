#!/usr/bin/env node
// Glass to glass: from a change on the X screen to the changed pixels in the viewer's
// page, for pylk and for the viewer a Linux user would otherwise pick (x11vnc behind
// websockify with noVNC, Debian's packages at their default settings), on the same
// 1920x1080 Xvfb, in headless chromium, in the same run.
//
// - latency: a small X client (glass_probe) paints a square in a new colour at random
//   gaps and reports the instant after XSync; the page reports the first animation
//   frame whose presented pixels (video element, canvas or noVNC's canvas) show that
//   colour; a video element's current picture is read in its own YUV format, a canvas
//   through a 1-pixel draw. A calibration in a plain page (the page changes a
//   canvas itself and detects it the same way) gives the harness's own floor.
// - pylk's timeline per sample, from the debug marker the probe paints beside the
//   square (PYLK_DEBUG_MARKER: the frame loop's and encode thread's log lines) and the
//   worker's per-frame times (the "stats" page parameter).
// - idle cost: chromium's CPU while the screen is still;
// - a scripted session (typing into an xterm, paging through a long text, stillness):
//   the server's CPU (pylk; x11vnc plus websockify) and the bytes sent to the page
//   (each side's WebSocket bytes acknowledged on its port), with pylk's own count of
//   the frames it made (plain, paint-over, refine) and of its video bytes.
// Every process runs pinned to the same two cores; rounds alternate pylk and the peer.
//
//   node bench/glass_to_glass.mjs [--samples=N per round (40)] [--rounds=N (2)]
//        [--cores=2,3] [--present=canvas] [--stripes=N (pylk's, default its own)]
//        [--pylk=path] [--probe=path] [--pylk-options="--paintover-burst=1 ..." (more of pylk's options)]
//        [--pylk-log=path (pylk's log, written at the end)]
import { spawn, spawnSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import net from "node:net";
import { basename, dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { args } from "./args.mjs";

import { openBrowser } from "../tests/browser/client/support/chromium.mjs";
import { startPylk, startXvfb } from "../tests/browser/client/support/desktop.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..");
const W = 1920;
const H = 1080;
const SAMPLES = Number(args.samples ?? 40);
const ROUNDS = Number(args.rounds ?? 2);
const CORES = String(args.cores ?? "2,3");
const STILL_SECONDS = 8;
const PYLK = args.pylk && args.pylk !== true ? args.pylk : join(ROOT, "build/release/pylk/pylk");
const PROBE = args.probe && args.probe !== true ? args.probe : join(ROOT, "build/release/bench/glass_probe");
// The marker's top left corner; the square (96 px) sits right below it.
const MARK = { x: 1300, y: 700 };
const SQUARE = { x: MARK.x, y: MARK.y + 48, size: 96 };
const COLOURS = ["e02020", "20c040", "2050e0", "e0c020", "c020c0", "20c0c0", "f08030", "8040f0"];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();

// ---------------------------------------------------------------------------------
// Processes: pinning, CPU time of a process tree, bytes sent on a port.

function pin(pid) {
  spawnSync("taskset", ["-a", "-cp", CORES, String(pid)], { stdio: "ignore" });
}

function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / 100 };
  } catch {
    return null;
  }
}

function tree(root) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const s = procStat(name);
    if (!s) continue;
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(Number(name));
  }
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return out;
}

// CPU seconds of processes and their descendants (living ones).
function cpuOf(pids) {
  let sum = 0;
  for (const root of pids) for (const p of tree(root)) sum += procStat(p)?.cpu ?? 0;
  return sum;
}

function pinTree(root) {
  for (const p of tree(root)) pin(p);
}

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};

// Our own descendants with this command name (never another user's processes).
const ours = (name) => tree(process.pid).filter((p) => p !== process.pid && comm(p) === name);

// Every process this benchmark started, on the same two cores.
function pinOurs() {
  for (const p of tree(process.pid)) if (p !== process.pid) pin(p);
}

// Bytes the server has sent on its established connections from `port`.
function bytesSent(port) {
  const r = spawnSync("ss", ["-tinH", "state", "established", `( sport = :${port} )`], { encoding: "utf8" });
  let sum = 0;
  for (const m of (r.stdout ?? "").matchAll(/bytes_acked:(\d+)/g)) sum += Number(m[1]);
  return sum;
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  child.kill("SIGTERM");
  return new Promise((r) => child.once("exit", r));
}

// ---------------------------------------------------------------------------------
// The X side.

function startProbe(x) {
  const child = spawn(PROBE, [`--at=${MARK.x},${MARK.y}`], { env: x.env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (l) => waiting.shift()?.(l));
  const next = () => new Promise((r) => waiting.push(r));
  const ready = next();
  return {
    child,
    ready,
    async paint(n, colour) {
      const answer = next();
      child.stdin.write(`paint ${n} ${colour}\n`);
      const m = /^painted (\d+) (\d+)/.exec(await answer);
      return Number(m[2]) / 1000;
    },
    stop: () => (child.stdin.end(), stopChild(child)),
  };
}

// A typing and paging session in an xterm at the top left corner.
async function scriptedSession(x) {
  const term = spawn("xterm", ["-geometry", "100x40+0+0", "-e", "bash", "--norc", "--noprofile"], {
    env: { ...x.env, PS1: "$ " },
    stdio: "ignore",
  });
  pin(term.pid);
  await sleep(1500);
  const xdo = (...a) => spawnSync("xdotool", a, { env: x.env });
  xdo("mousemove", "200", "200");
  const started = now();
  xdo("type", "--delay", "60", "echo the quick brown fox jumps over the lazy dog; ls -l /usr/bin | head -30");
  xdo("key", "Return");
  await sleep(500);
  xdo("type", "--delay", "60", "less /usr/share/common-licenses/GPL-3");
  xdo("key", "Return");
  await sleep(500);
  for (let i = 0; i < 8; i++) {
    xdo("key", "--delay", "80", ...Array(10).fill("Down"));
    xdo("key", "space");
  }
  xdo("key", "q");
  await sleep(3000); // stillness, paint-over included
  const seconds = (now() - started) / 1000;
  await stopChild(term);
  await sleep(500);
  return seconds;
}

// ---------------------------------------------------------------------------------
// The page side: reading the presented pixels back in an animation frame.

// Runs in the page. `source` names how to find the presented picture.
function installDetector(source) {
  const probe = document.createElement("canvas");
  probe.width = probe.height = 1;
  const pctx = probe.getContext("2d", { willReadFrequently: true });
  const read = (x, y) => {
    let img = null;
    let sy = y;
    if (source === "calibration") {
      img = window.__calibration;
    } else if (source === "novnc") {
      img = document.querySelector("#noVNC_container canvas") ?? document.querySelector("canvas");
    } else {
      const videos = [...document.querySelectorAll("video.stripe")];
      if (videos.length) {
        let top = 0;
        for (const v of videos) {
          if (y < top + v.videoHeight) {
            img = v;
            sy = y - top;
            break;
          }
          top += v.videoHeight;
        }
      } else {
        img = document.getElementById("screen");
      }
    }
    if (!img) return [-1, -1, -1];
    if (img instanceof HTMLVideoElement && typeof VideoFrame === "function") {
      const yuv = readVideoPixel(img, x, sy);
      if (yuv) return yuv;
    }
    try {
      pctx.drawImage(img, x, sy, 1, 1, 0, 0, 1, 1);
      return [...pctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    } catch {
      return [-1, -1, -1];
    }
  };
  // The element's current picture, read in its own format: drawing a video element
  // into a canvas converts the whole picture to RGB first (several milliseconds for a
  // 1080p stripe in software), a cost of the measurement and not of what is shown.
  // 2x2 pixels of 4:2:0 at even coordinates, turned to RGB with BT.601 limited range.
  function readVideoPixel(video, x, y) {
    let frame = null;
    try {
      frame = new VideoFrame(video);
      if (frame.format !== "I420" && frame.format !== "NV12") return null;
      const rect = { x: x & ~1, y: y & ~1, width: 2, height: 2 };
      const size = frame.allocationSize({ rect });
      const buf = new Uint8Array(size);
      // copyTo is asynchronous in name only for CPU-backed frames; read its layout.
      const layout = computeLayout(frame.format, rect);
      frame.copyTo(buf, { rect, layout });
      const Y = buf[layout[0].offset];
      const U = buf[layout[1].offset];
      const V = frame.format === "I420" ? buf[layout[2].offset] : buf[layout[1].offset + 1];
      const c = 1.164 * (Y - 16);
      const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
      return [clamp(c + 1.596 * (V - 128)), clamp(c - 0.392 * (U - 128) - 0.813 * (V - 128)), clamp(c + 2.017 * (U - 128))];
    } catch {
      return null;
    } finally {
      frame?.close();
    }
  }
  function computeLayout(format, rect) {
    const w = rect.width;
    const h = rect.height;
    if (format === "I420")
      return [
        { offset: 0, stride: w },
        { offset: w * h, stride: w / 2 },
        { offset: w * h + (w / 2) * (h / 2), stride: w / 2 },
      ];
    return [
      { offset: 0, stride: w },
      { offset: w * h, stride: w },
    ];
  }
  window.__g2g = {
    read,
    // Resolves with the time of the first animation frame that shows the colour.
    arm(x, y, rgb) {
      this.done = null;
      const near = (p) => p.every((v, i) => Math.abs(v - rgb[i]) <= 40);
      const step = () => {
        if (near(read(x, y))) this.done = performance.timeOrigin + performance.now();
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    },
  };
}

const rgbOf = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));

async function detectOnce(page, colour, change) {
  await page.evaluate(([x, y, rgb]) => window.__g2g.arm(x, y, rgb), [
    SQUARE.x + SQUARE.size / 2,
    SQUARE.y + SQUARE.size / 2,
    rgbOf(colour),
  ]);
  const changed = await change();
  const handle = await page.waitForFunction(() => window.__g2g.done, null, { timeout: 5000, polling: 20 }).catch(() => null);
  if (!handle) return { changed, detected: null };
  return { changed, detected: await handle.jsonValue() };
}

// The harness's floor: a plain page fills a canvas itself at a random moment.
async function calibrate(browser, samples) {
  const page = await browser.context.newPage();
  const out = [];
  try {
    await page.setContent(`<canvas id=c width=${W} height=${H} style="position:fixed;left:0;top:0"></canvas>`);
    await page.evaluate(() => (window.__calibration = document.getElementById("c")));
    await page.evaluate(installDetector, "calibration");
    for (let i = 0; i < samples; i++) {
      const colour = COLOURS[i % COLOURS.length];
      const r = await detectOnce(page, colour, () =>
        page.evaluate(
          ([hex, x, y, s, wait]) =>
            new Promise((resolve) =>
              setTimeout(() => {
                const c = window.__calibration.getContext("2d");
                c.fillStyle = "#" + hex;
                c.fillRect(x, y, s, s);
                resolve(performance.timeOrigin + performance.now());
              }, wait),
            ),
          [colour, SQUARE.x, SQUARE.y, SQUARE.size, 20 + Math.random() * 100],
        ),
      );
      if (r.detected) out.push(r.detected - r.changed);
    }
  } finally {
    await page.close();
  }
  return out;
}

// ---------------------------------------------------------------------------------
// One system's turn: open its page, take the samples, measure stillness and the session.

async function openViewer(browser, url, source, ready) {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    // Keep every statistics record the worker posts (the per-frame times ride on them).
    window.__records = [];
    const Native = window.Worker;
    window.Worker = class extends Native {
      constructor(...a) {
        super(...a);
        this.addEventListener("message", (ev) => {
          if (ev.data?.t === "stats" && ev.data.frames) window.__records.push(ev.data);
        });
      }
    };
  });
  await page.goto(url);
  await page.waitForFunction(ready, null, { timeout: 60000, polling: 100 });
  await page.evaluate(installDetector, source);
  return page;
}

async function turn(sys, browser, probe, x, sampleBase) {
  const page = await openViewer(browser, sys.url, sys.source, sys.ready);
  const result = { latency: [], samples: [], stillCpu: 0, serverCpu: 0, xserverCpu: 0, sessionBytes: 0, sessionSeconds: 0, misses: 0 };
  try {
    await sleep(2000);
    // Latency.
    let last = "";
    for (let i = 0; i < SAMPLES; i++) {
      await sleep(150 + Math.random() * 550);
      const n = sampleBase + i;
      let colour = COLOURS[Math.floor(Math.random() * COLOURS.length)];
      if (colour === last) colour = COLOURS[(COLOURS.indexOf(colour) + 1) % COLOURS.length];
      last = colour;
      const r = await detectOnce(page, colour, () => probe.paint(n, colour));
      if (r.detected === null) result.misses++;
      else {
        result.latency.push(r.detected - r.changed);
        result.samples.push({ n: n & 0xffff, painted: r.changed, detected: r.detected });
      }
    }
    result.records = await page.evaluate(() => window.__records ?? []);
    // Stillness: chromium's CPU (and the server's) over 8 s, in a page as a user opens it
    // (without the statistics overlay the timeline needs) and clicks into it once (a
    // page may start its sound only after a gesture).
    if (sys.plainUrl) {
      await page.goto(sys.plainUrl);
      await page.waitForFunction(sys.ready, null, { timeout: 60000, polling: 100 });
    }
    await page.mouse.click(W - 200, H - 200);
    await sleep(2000);
    const c0 = cpuOf([browser.pid]);
    const s0 = cpuOf(sys.pids());
    await sleep(STILL_SECONDS * 1000);
    result.stillCpu = cpuOf([browser.pid]) - c0;
    result.stillServerCpu = cpuOf(sys.pids()) - s0;
    // The scripted session.
    const b0 = bytesSent(sys.port);
    const v0 = cpuOf(sys.pids());
    const k0 = await sys.counters?.();
    const xserver = ours("Xvfb");
    const x0 = cpuOf(xserver);
    result.sessionSeconds = await scriptedSession(x);
    result.serverCpu = cpuOf(sys.pids()) - v0;
    result.xserverCpu = cpuOf(xserver) - x0;
    result.sessionBytes = bytesSent(sys.port) - b0;
    const k1 = await sys.counters?.();
    if (k0 && k1) result.counters = Object.fromEntries(Object.keys(k1).map((k) => [k, k1[k] - (k0[k] ?? 0)]));
  } finally {
    await page.close();
  }
  return result;
}

// ---------------------------------------------------------------------------------
// pylk's timeline from its log and the worker's per-frame times.

function logTime(line) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)Z/.exec(line);
  return m ? Date.parse(m[1] + "Z") + Number(m[2]) * 1000 : null;
}

function timelines(log, samples, records) {
  const lines = log.split("\n");
  const frames = records.flatMap((r) => r.frames ?? []);
  const out = [];
  for (const s of samples) {
    const at = lines.findIndex((l) => l.includes(`marker grab frame ${s.n} age`));
    if (at < 0) continue;
    let damageUs = null;
    let grabUs = null;
    let capAt = null;
    for (let k = at - 1; k >= Math.max(0, at - 4); k--) {
      const d = /damage seen (\d+) us before the grab/.exec(lines[k]);
      if (d && damageUs === null) damageUs = Number(d[1]);
      const c = /cap dt .* grab (\d+) us/.exec(lines[k]);
      if (c && grabUs === null) {
        grabUs = Number(c[1]);
        capAt = logTime(lines[k]);
      }
    }
    const sentLine = lines.slice(at + 1, at + 40).find((l) => l.includes("marker sent age"));
    if (!sentLine || capAt === null) continue;
    const sentAt = logTime(sentLine);
    const encodeUs = Number(/encode (\d+) us/.exec(sentLine)[1]);
    const grabStart = capAt - grabUs / 1000;
    const seen = damageUs === null ? null : grabStart - damageUs / 1000;
    const shownAt = frames.findIndex((fr) => fr.arrived >= sentAt - 1 && fr.arrived < s.detected);
    const f = shownAt < 0 ? undefined : frames[shownAt];
    // How long the page had shown no new picture (video elements pause after a while).
    const still = shownAt > 0 ? f.arrived - frames[shownAt - 1].shown : null;
    out.push({
      "X change → damage seen": seen === null ? null : seen - s.painted,
      "damage seen → grab": damageUs === null ? null : damageUs / 1000,
      "grab (copy)": grabUs / 1000,
      "conversion, hand-over": sentAt - encodeUs / 1000 - capAt,
      "encode": encodeUs / 1000,
      "sent → worker": f ? f.arrived - sentAt : null,
      "worker → decoded": f && f.decoded ? f.decoded - f.arrived : null,
      "decoded → presented": f && f.decoded ? f.shown - f.decoded : null,
      "presented → detected": f ? s.detected - f.shown : null,
      total: s.detected - s.painted,
      stillBefore: still,
    });
  }
  return out;
}

// ---------------------------------------------------------------------------------

const pct = (v, p) => {
  if (!v.length) return NaN;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
};
const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : "-");

async function main() {
  const x = await startXvfb(W, H);
  // The probe paints on a dark grey desktop.
  spawnSync("xsetroot", ["-solid", "#303030"], { env: x.env });
  const probe = startProbe(x);
  await probe.ready;

  const pylk = await startPylk(
    PYLK,
    { ...x, env: { ...x.env, PYLK_DEBUG_MARKER: `${MARK.x},${MARK.y}` } },
    [
      ...(args.stripes ? [`--stripes=${args.stripes}`] : []),
      ...(typeof args["pylk-options"] === "string" ? args["pylk-options"].split(/\s+/).filter(Boolean) : []),
    ],
  );
  // The kernel keeps the first 15 bytes of the program name.
  const pylkPid = ours(basename(PYLK).slice(0, 15))[0];
  const vnc = spawn("x11vnc", ["-display", x.display, "-localhost", "-nopw", "-forever", "-shared"], {
    env: x.env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const vncPort = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("x11vnc did not start")), 30000);
    vnc.stdout.on("data", (d) => {
      text += d;
      const m = /PORT=(\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    vnc.stderr.resume();
  });
  const wsPort = await freePort();
  const wsify = spawn("websockify", ["--web", "/usr/share/novnc", `127.0.0.1:${wsPort}`, `127.0.0.1:${vncPort}`], {
    stdio: "ignore",
  });
  await sleep(1500);
  pinOurs();

  const browsers = [];
  const openPinned = async () => {
    const b = await openBrowser({ viewport: { width: W, height: H } });
    pinOurs();
    b.pid = ours("chromium").find((p) => procStat(p)?.ppid === process.pid);
    browsers.push(b);
    return b;
  };

  const present = args.present === "canvas" ? "&present=canvas" : "";
  const systems = [
    {
      name: "pylk",
      url: pylk.url("&stats" + present),
      plainUrl: pylk.url(present),
      source: "pylk",
      ready: () => window.fps > 0,
      pids: () => [pylkPid],
      port: pylk.port,
      // pylk's own counts (frames by kind, video bytes, encode time) from /stats.
      counters: () =>
        fetch(`http://127.0.0.1:${pylk.port}/stats`, {
          headers: { authorization: "Basic " + Buffer.from(`bench:${pylk.password}`).toString("base64") },
        })
          .then((r) => (r.ok ? r.json() : null))
          .catch(() => null),
      results: [],
    },
    {
      name: "x11vnc+noVNC",
      url: `http://127.0.0.1:${wsPort}/vnc.html?autoconnect=true&host=127.0.0.1&port=${wsPort}`,
      source: "novnc",
      ready: () => (document.querySelector("#noVNC_container canvas")?.width ?? 0) >= 1920,
      pids: () => [vnc.pid, wsify.pid],
      port: wsPort,
      results: [],
    },
  ];

  const floor = [];
  let load = [];
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 ? [...systems].reverse() : systems;
      for (const sys of order) {
        const browser = await openPinned();
        if (floor.length < SAMPLES) floor.push(...(await calibrate(browser, Math.min(20, SAMPLES))));
        const logStart = pylk.log().length;
        load.push(Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]));
        const r = await turn(sys, browser, probe, x, round * 1000 + (sys.name === "pylk" ? 0 : 500));
        if (sys.name === "pylk") r.timeline = timelines(pylk.log().slice(logStart), r.samples, r.records);
        sys.results.push(r);
        await browser.close();
        browsers.pop();
      }
    }
  } finally {
    for (const b of browsers) await b.close();
    await stopChild(wsify);
    await stopChild(vnc);
    await pylk.stop();
    if (typeof args["pylk-log"] === "string") writeFileSync(args["pylk-log"], pylk.log());
    await probe.stop();
    await x.stop();
  }

  // Report.
  const all = (sys, key) => sys.results.flatMap((r) => r[key]);
  const sum = (sys, key) => sys.results.reduce((s, r) => s + r[key], 0);
  const [p, v] = systems;
  const fl = pct(floor, 0.5);
  console.log(`\nglass to glass, ${W}x${H} Xvfb, headless chromium, every process pinned to cores ${CORES}; ` +
    `${ROUNDS} rounds x ${SAMPLES} samples each, alternating; load average during the run ${load.map(f1).join(", ")}`);
  console.log(`harness floor (the page changes its own canvas): p50 ${f1(fl)} ms, p90 ${f1(pct(floor, 0.9))} ms`);
  console.log("system            p50 ms   p90 ms   max ms   p50 above floor   misses");
  for (const s of systems) {
    const l = all(s, "latency");
    console.log(
      `${s.name.padEnd(16)} ${f1(pct(l, 0.5)).padStart(7)} ${f1(pct(l, 0.9)).padStart(8)} ${f1(pct(l, 1)).padStart(8)} ` +
        `${f1(pct(l, 0.5) - fl).padStart(12)} ms ${String(sum(s, "misses")).padStart(8)}`,
    );
  }
  const lp = all(p, "latency");
  const lv = all(v, "latency");
  console.log(
    `ratio pylk/peer: p50 ${(pct(lp, 0.5) / pct(lv, 0.5)).toFixed(2)} (target <= 0.7), p90 ${(pct(lp, 0.9) / pct(lv, 0.9)).toFixed(2)} ` +
      `(target <= 0.7); pylk p50 above the floor ${f1(pct(lp, 0.5) - fl)} ms (target <= 33.3 ms, 2 frames at 60 fps)`,
  );
  const tl = all(p, "timeline");
  console.log(`\npylk's timeline, median of each stage over ${tl.length} samples (ms):`);
  if (tl.length) {
    for (const key of Object.keys(tl[0]).filter((k) => k !== "stillBefore")) {
      const vals = tl.map((t) => t[key]).filter((x) => x !== null && Number.isFinite(x));
      console.log(`  ${key.padEnd(24)} ${f1(pct(vals, 0.5)).padStart(7)}   (p90 ${f1(pct(vals, 0.9))}, n ${vals.length})`);
    }
    // The first picture after a still spell against one that follows others closely.
    for (const [name, keep] of [
      ["after >= 500 ms still", (t) => t.stillBefore !== null && t.stillBefore >= 500],
      ["after < 500 ms still", (t) => t.stillBefore !== null && t.stillBefore < 500],
    ]) {
      const part = tl.filter(keep);
      const d = part.map((t) => t["presented → detected"]).filter((x) => x !== null && Number.isFinite(x));
      console.log(`  ${name}: total p50 ${f1(pct(part.map((t) => t.total), 0.5))}, presented → detected p50 ${f1(pct(d, 0.5))} (n ${part.length})`);
    }
  }
  const still = (s) => sum(s, "stillCpu") / s.results.length;
  console.log(`\nchromium CPU during ${STILL_SECONDS} s of stillness: pylk ${still(p).toFixed(2)} s, peer ${still(v).toFixed(2)} s, ` +
    `ratio ${(still(p) / Math.max(0.01, still(v))).toFixed(2)} (target <= 1.5)`);
  console.log(`server CPU during that stillness: pylk ${(sum(p, "stillServerCpu") / p.results.length).toFixed(2)} s, ` +
    `x11vnc+websockify ${(sum(v, "stillServerCpu") / v.results.length).toFixed(2)} s`);
  const cpu = (s) => sum(s, "serverCpu") / s.results.length;
  const bytes = (s) => sum(s, "sessionBytes") / s.results.length;
  console.log(`scripted session (typing, paging through a text, stillness; ${f1(sum(p, "sessionSeconds") / p.results.length)} s): ` +
    `server CPU pylk ${cpu(p).toFixed(2)} s vs x11vnc+websockify ${cpu(v).toFixed(2)} s, ratio ${(cpu(p) / Math.max(0.01, cpu(v))).toFixed(2)} (target <= 1.2); ` +
    `bytes sent ${(bytes(p) / 1024).toFixed(0)} KiB vs ${(bytes(v) / 1024).toFixed(0)} KiB, ratio ${(bytes(p) / Math.max(1, bytes(v))).toFixed(2)} (target <= 0.5)`);
  // The X server copies the pixels each side asks for (pylk: the damaged rectangles;
  // x11vnc: its polling of the screen) and draws the xterm in both turns. Both servers
  // stay attached to the screen in both turns, so this only shows the order of size.
  console.log(`  X server CPU in the session: pylk's turn ${(sum(p, "xserverCpu") / p.results.length).toFixed(2)} s, ` +
    `the peer's turn ${(sum(v, "xserverCpu") / v.results.length).toFixed(2)} s`);
  // Where pylk's CPU and bytes went: frames by kind and the video's share of the wire.
  const counted = p.results.map((r) => r.counters).filter(Boolean);
  if (counted.length) {
    const mean = (key) => counted.reduce((s, c) => s + (c[key] ?? 0), 0) / counted.length;
    const frames = mean("encoded");
    console.log(`  pylk's own count per session: ${frames.toFixed(0)} frames (${mean("paintovers").toFixed(0)} paint-over, ` +
      `${mean("refines").toFixed(0)} refine, ${mean("keyframes").toFixed(0)} key), video ${(mean("bytes") / 1024).toFixed(0)} KiB ` +
      `of the ${(bytes(p) / 1024).toFixed(0)} KiB on the wire, encode ${(mean("encode_us_total") / 1000 / Math.max(1, frames)).toFixed(1)} ms per frame ` +
      `(wall), conversion ${(mean("convert_us_total") / 1000 / Math.max(1, frames)).toFixed(1)} ms per frame`);
  }
}

await main();
