#!/usr/bin/env node
// The browser client's frame rate (window.fps) and decode time per frame
// (pylkStats.decodeMs: arrival to presentation) in headless chromium, for a
// full-motion 1920×1080 screen, drawing and not drawing ("nodraw"), in the worker's
// canvas and in per-stripe video elements.
//
//   node bench/client_browser.mjs                 the test server streams a pre-encoded clip
//   node bench/client_browser.mjs --pylk[=path]   the real pylk streams full motion on an Xvfb
//                                                 (needs the live video pipeline)
// Options: --seconds=N per mode (default 8), --stripes=N (test server; default 1),
//          --fps=N (default 60).
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { args } from "./args.mjs";

import { encodeStripes } from "../tests/browser/client/support/h264.mjs";
import { startTestServer } from "../tests/browser/client/support/server.mjs";
import { openBrowser } from "../tests/browser/client/support/chromium.mjs";
import { playMotion, startPylk, startXvfb } from "../tests/browser/client/support/desktop.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..");
const W = 1920;
const H = 1080;
const seconds = Number(args.seconds ?? 8);
const fps = Number(args.fps ?? 60);

const MODES = [
  ["canvas, drawing", "present=canvas"],
  ["canvas, nodraw", "present=canvas&nodraw"],
  ["video elements", ""],
];

async function measure(browser, url) {
  const page = await browser.context.newPage();
  try {
    await page.goto(url);
    await page.waitForFunction(() => window.fps > 0, null, { timeout: 30000 });
    await new Promise((r) => setTimeout(r, 2000)); // past the first keyframe and warm-up
    const records = [];
    for (let i = 0; i < seconds; i++) {
      await page.waitForFunction((n) => window.pylkStats.__seen !== n, i, { timeout: 5000 }).catch(() => {});
      records.push(await page.evaluate((n) => ((window.pylkStats.__seen = n), { ...window.pylkStats }), i));
      await new Promise((r) => setTimeout(r, 1000));
    }
    const mean = (key) => records.reduce((s, r) => s + (r[key] ?? 0), 0) / records.length;
    return { fps: mean("fps"), decodeMs: mean("decodeMs"), kbps: mean("kbps"), codec: records.at(-1).codec };
  } finally {
    await page.close();
  }
}

function report(source, results) {
  console.log(`\nbrowser client, ${source}, ${W}x${H} full motion, ${seconds} s per mode`);
  console.log("mode                 fps    decode ms/frame   Mbps   codec");
  for (const [name, r] of results) {
    console.log(
      `${name.padEnd(18)} ${r.fps.toFixed(1).padStart(6)}   ${r.decodeMs.toFixed(2).padStart(10)}      ${(r.kbps / 1000).toFixed(1).padStart(6)}   ${r.codec}`,
    );
  }
  const draw = results.find(([n]) => n === "canvas, drawing")[1];
  const nodraw = results.find(([n]) => n === "canvas, nodraw")[1];
  console.log(`drawing costs ${(draw.decodeMs - nodraw.decodeMs).toFixed(2)} ms per frame; fps drawing/nodraw = ${(draw.fps / nodraw.fps).toFixed(2)}`);
}

const browser = await openBrowser({ viewport: { width: W, height: H } });
const results = [];
try {
  if (args.pylk) {
    const binary = args.pylk === true ? join(ROOT, "build/release/pylk/pylk") : args.pylk;
    const x = await startXvfb(W, H);
    const motion = playMotion(x, W, H, fps);
    const pylk = await startPylk(binary, x, [`--framerate=${fps}`]);
    try {
      for (const [name, query] of MODES) results.push([name, await measure(browser, pylk.url(query ? "&" + query : ""))]);
    } finally {
      await pylk.stop();
      await motion.stop();
      await x.stop();
    }
    report("real pylk on Xvfb", results);
  } else {
    const n = Number(args.stripes ?? 1);
    const rows = Math.ceil(H / n / 16) * 16;
    const stripes = [];
    for (let top = 0; top < H; top += rows) stripes.push([top, Math.min(rows, H - top)]);
    const started = performance.now();
    const clip = encodeStripes({
      input: `testsrc2=size=${W}x${H}:rate=${fps}`,
      lavfi: true,
      width: W,
      height: H,
      stripes,
      frames: 4 * fps,
      qp: 26,
    });
    console.log(`encoded ${4 * fps} frames x ${stripes.length} stripes in ${((performance.now() - started) / 1000).toFixed(1)} s`);
    const server = await startTestServer({ width: W, height: H, stripes, pictures: { motion: clip }, fps, maxInFlight: 7 });
    try {
      for (const [name, query] of MODES) results.push([name, await measure(browser, server.url(query ? "?" + query : ""))]);
    } finally {
      await server.close();
    }
    report(`test server, ${stripes.length} stripe(s), ${fps} fps offered`, results);
  }
} finally {
  await browser.close();
}
