// End to end: viewers that join and leave a busy desktop at random moments must all end
// with an exact picture once the desktop goes still and the paint-over has run. Checked
// per 64x64 block, so that a few coarse blocks cannot hide in a good average. The moments
// come from a seed that the test prints; PYLK_BLOCKS_SEED=<n> replays one, and
// PYLK_LIVE_PIPELINE=0 skips the file (exit 77).
//   PYLK_BINARY=build/asan/pylk/pylk node tests/browser/client/live_blocks.test.mjs
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const BINARY = process.env.PYLK_BINARY ?? join(ROOT, "build/release/pylk/pylk");

if (process.env.PYLK_LIVE_PIPELINE === "0") {
  console.log("skipped: PYLK_LIVE_PIPELINE=0");
  process.exit(77);
}
if (!existsSync(BINARY)) {
  console.error(`no pylk binary at ${BINARY} (set PYLK_BINARY)`);
  process.exit(1);
}

const { spawn } = await import("node:child_process");
const { after, before, test } = await import("node:test");
const assert = (await import("node:assert/strict")).default;
const { makePicture, pngToRgb } = await import("./support/h264.mjs");
const { openBrowser } = await import("./support/chromium.mjs");
const { showPicture, startPylk, startXvfb } = await import("./support/desktop.mjs");

const W = 1280;
const H = 720;
const BLOCK = 64;
// Mean absolute luma difference a block may keep (of 255). Luma, because coloured text
// loses more than this in its chroma alone through 4:2:0 subsampling.
const LIMIT = 8;
const SEED = process.env.PYLK_BLOCKS_SEED ? Number(process.env.PYLK_BLOCKS_SEED) : Math.floor(Math.random() * 2 ** 31);

// mulberry32: small, and the same moments for the same seed on every machine.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function luma(rgb) {
  const y = new Float32Array(rgb.length / 3);
  for (let i = 0, j = 0; j < y.length; i += 3, j++) y[j] = 0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2];
  return y;
}

// The blocks whose mean absolute luma difference exceeds LIMIT: [{x, y, diff}], worst
// first; `worst` holds the largest difference of any block.
function badBlocks(page, screen) {
  const a = luma(page);
  const b = luma(screen);
  const bad = [];
  for (let by = 0; by < H; by += BLOCK) {
    for (let bx = 0; bx < W; bx += BLOCK) {
      let sum = 0;
      let n = 0;
      for (let y = by; y < Math.min(by + BLOCK, H); y++) {
        for (let x = bx; x < Math.min(bx + BLOCK, W); x++, n++) sum += Math.abs(a[y * W + x] - b[y * W + x]);
      }
      bad.worst = Math.max(bad.worst ?? 0, sum / n);
      if (sum / n > LIMIT) bad.push({ x: bx, y: by, diff: Math.round((sum / n) * 10) / 10 });
    }
  }
  return bad.sort((p, q) => q.diff - p.diff);
}

let dir;
let browser;
const children = [];

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "pylk-client-blocks-"));
  browser = await openBrowser({ viewport: { width: W, height: H } });
});

after(async () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function launch(x, command, args) {
  const child = spawn(command, args, { env: x.env, stdio: "ignore" });
  children.push(child);
  return child;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await ended;
}

// The id of the X window named `name`, once it is mapped.
async function windowNamed(x, name) {
  for (let i = 0; i < 600; i++) {
    try {
      const id = x.run("xdotool", ["search", "--onlyvisible", "--name", name]).trim().split("\n")[0];
      if (id) return id;
    } catch {
      // not mapped yet
    }
    await sleep(100);
  }
  throw new Error(`no window named ${name}`);
}

// Still: two grabs a second apart are the same.
async function waitForStill(x) {
  let last = x.grab();
  for (let i = 0; i < 120; i++) {
    await sleep(1000);
    const now = x.grab();
    if (now.equals(last)) return now;
    last = now;
  }
  throw new Error("the X screen did not go still within 120 s");
}

test("every viewer that joined a busy desktop ends with every block exact", async () => {
  console.log(`seed ${SEED} (PYLK_BLOCKS_SEED=${SEED} replays it)`);
  const rnd = random(SEED);
  const x = await startXvfb(W, H);
  // A desktop as a user's: a plain background, a still picture full of detail, terminals
  // whose text scrolls, and a window that moves across them.
  x.run("xsetroot", ["-solid", "#3a6ea5"]);
  const picture = makePicture(dir, "still", "testsrc2", 480, 270);
  const shown = await showPicture(x, dir, picture);
  const stopFile = join(dir, "stop");
  writeFileSync(join(dir, "scroll.sh"), `while [ ! -e '${stopFile}' ]; do date +%s.%N; seq -s ' ' $RANDOM $((RANDOM + 12)); done\n`);
  const terms = [];
  for (const [i, geometry] of ["80x24+560+40", "90x20+100+380"].entries()) {
    terms.push(launch(x, "xterm", ["-title", `scroll${i}`, "-geometry", geometry, "-hold", "-fa", "DejaVu Sans Mono", "-fs", "10",
      "-fg", i ? "#ffd060" : "white", "-bg", "#202020", "-e", "sh", join(dir, "scroll.sh")]));
  }
  const logo = launch(x, "xlogo", ["-geometry", "200x200+0+0", "-title", "mover"]);
  const moverId = await windowNamed(x, "mover");
  for (let i = 0; i < terms.length; i++) await windowNamed(x, `scroll${i}`);

  const pylk = await startPylk(BINARY, x);
  const viewers = [];
  const errors = [];
  const join_ = async () => {
    const page = await browser.context.newPage();
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(pylk.url("&present=canvas"));
    viewers.push({ page, joined: Date.now() });
  };
  const leave = async (i) => {
    const [v] = viewers.splice(i, 1);
    await v.page.close();
  };
  const events = [];
  const log = (what) => events.push(`${((Date.now() - start) / 1000).toFixed(1)}s ${what}`);
  const start = Date.now();
  try {
    await join_();
    log("join");
    // About 12 s of motion; at moments drawn from the seed a viewer joins or one leaves
    // (at most 4 watch, at least one stays), and a last one joins near the end, while
    // the others watch.
    const plan = [];
    for (let t = 0, open = 1; ; ) {
      t += 300 + rnd() * 1700;
      if (t > 12000) break;
      const joins = open < 4 && (open === 1 || rnd() < 0.6);
      plan.push({ at: t, joins, which: rnd() });
      open += joins ? 1 : -1;
    }
    const busyStart = Date.now();
    let step = 0;
    while (Date.now() < busyStart + 12000) {
      const t = step++ * 0.05;
      x.run("xdotool", ["windowmove", moverId, String(Math.round(540 + 500 * Math.sin(t))), String(Math.round(260 + 220 * Math.cos(t * 1.3)))]);
      while (plan.length && Date.now() - busyStart >= plan[0].at) {
        const { joins, which } = plan.shift();
        if (joins) await join_();
        else await leave(Math.floor(which * viewers.length));
        log(joins ? "join" : "leave");
      }
      await sleep(40);
    }
    await join_();
    log("join while busy");
    await sleep(rnd() * 1500);
    writeFileSync(stopFile, "");
    await stopChild(logo);
    log("motion stops");
    // A viewer that comes when the desktop has just calmed down.
    if (rnd() < 0.5) {
      await sleep(rnd() * 2000);
      await join_();
      log("join while still");
    }
    await waitForStill(x);
    log("still");
    for (const v of viewers) await v.page.waitForFunction(() => window.pylkStats.stripes > 0, null, { timeout: 60000 });
    // Every viewer must reach an exact picture, however long the paint-over takes on a
    // loaded machine; one that never does has blocks that stay wrong.
    const deadline = Date.now() + 60000;
    let worst = [];
    let margin = 0;
    for (;;) {
      const screen = x.grab();
      worst = [];
      margin = 0;
      for (const [i, v] of viewers.entries()) {
        const shot = await pngToRgb(await v.page.screenshot({ clip: { x: 0, y: 0, width: W, height: H } }));
        const bad = badBlocks(shot, screen);
        margin = Math.max(margin, bad.worst);
        if (bad.length) worst.push(`viewer ${i}: ${bad.length} blocks, worst ${JSON.stringify(bad.slice(0, 6))}`);
      }
      if (!x.grab().equals(screen)) throw new Error("the X screen changed after it went still");
      if (!worst.length) {
        log(`every block matches (the worst differs by ${margin.toFixed(1)})`);
        break;
      }
      if (Date.now() > deadline) break;
      await sleep(500);
    }
    console.log(events.join("\n"));
    assert.deepEqual(errors, []);
    assert.ok(!worst.length, `seed ${SEED}: blocks still wrong 60 s after the screen went still:\n${worst.join("\n")}\n` +
      `events:\n${events.join("\n")}`);
  } catch (e) {
    e.message += `\nseed ${SEED}; pylk's log:\n${pylk.log().slice(-6000)}`;
    throw e;
  } finally {
    for (const v of viewers) await v.page.close();
    await pylk.stop();
    for (const t of terms) await stopChild(t);
    await stopChild(logo);
    await shown.stop();
    await x.stop();
  }
});
