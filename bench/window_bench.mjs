// Nimbra-Support's window against a bare WebKitGTK program (bench/window_peer.cpp: a window,
// a web view, a one-line page, a reply-echo message handler), on one private Xvfb and
// session bus:
// - ten alternating starts of each: process start to the page's first painted frame, as
//   window_start_probe sees it for both (the first time the window shows more than one
//   colour), and the resident memory of the program and its web process at that moment;
// - the round trip of an at-once command (get_permissions) from the page through the
//   real bridge, against the same call answered by the peer's echo handler, both timed in
//   the page and driven through WebKitWebDriver.
// Prints the figures and the ratios (targets: start and memory <= 1.3x, round trip p50 <= 2x,
// p99 <= 3x). Usage: node bench/window_bench.mjs [--build=build/release] [--starts=10] [--calls=2000]
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { args } from "./args.mjs";
import { exited, listeningPortOf, startDesktop, stopChild, until } from "../tests/shell/support.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const build = resolve(root, args.build ?? "build/release");
const STARTS = Number(args.starts ?? 10);
const CALLS = Number(args.calls ?? 2000);
const WARM_UP = 200;

const programs = {
  app: { name: "Nimbra-Support", binary: join(build, "apps/client/Nimbra-Support"),
    ready: "return document.body && document.body.dataset.ready === 'true';",
    call: "() => window.nimbra.invoke('get_permissions', {})" },
  peer: { name: "window_peer", binary: join(build, "bench/window_peer"),
    ready: "return document.readyState === 'complete';",
    // What any bridge does at the least: the call as JSON text there, the answer parsed back.
    call: "() => window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ cmd: 'get_permissions', args: {} }))" +
      ".then((text) => JSON.parse(text))" },
};
const PROBE = join(build, "bench/window_start_probe");

function run(command, commandArgs, env) {
  const child = spawn(command, commandArgs, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  return exited(child).then(({ code }) => {
    if (code !== 0) throw new Error(`${command} ${commandArgs.join(" ")} ended with ${code}: ${err}`);
    return out;
  });
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const median = (values) => quantile(values, 0.5);

async function starts(desktop) {
  const figures = { app: [], peer: [] };
  for (let i = 0; i < STARTS; ++i) {
    // Each round the other one goes first, so neither always meets the warmer caches.
    const order = i % 2 === 0 ? ["app", "peer"] : ["peer", "app"];
    for (const which of order) {
      const out = await run(PROBE, [programs[which].binary], desktop.env);
      figures[which].push(JSON.parse(out.trim().split("\n").pop()));
    }
  }
  return figures;
}

// The processes whose parent is `pid`, with their command names.
function children(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(ppid) === pid && state !== "Z") out.push({ pid: Number(entry), name });
    } catch {}  // gone meanwhile
  }
  return out;
}

const rssKib = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

// The resident memory of the program the driver started and of its web process.
function drivenMemory(driverPid, program) {
  const own = children(driverPid).find((c) => program.binary.endsWith(c.name) || c.name === program.name.slice(0, 15));
  if (!own) throw new Error(`${program.name} is not among the driver's processes`);
  const web = children(own.pid).filter((c) => c.name.startsWith("WebKitWebProces"));
  return { app_rss_kib: rssKib(own.pid), web_rss_kib: web.reduce((sum, c) => sum + rssKib(c.pid), 0) };
}

// Opens `program` through WebKitWebDriver and waits for its page; `measure(warmUp, calls)`
// then times `calls` calls one after the other in the page, in microseconds.
async function drive(desktop, program) {
  const driver = spawn("WebKitWebDriver", ["--port=0"], { env: { ...desktop.env, NIMBRA_WEBDRIVER: "1" },
    stdio: ["ignore", "ignore", "ignore"] });
  const close = async () => {
    stopChild(driver);
    await exited(driver);
  };
  try {
    const port = await until("the driver's port", () => listeningPortOf(driver.pid));
    const wd = async (method, path, body) => {
      const response = await fetch(`http://127.0.0.1:${port}${path}`, { method,
        headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
      const json = await response.json();
      if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
      return json.value;
    };
    const created = await until("a session", () => wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program.binary, args: [] } } } }), 120000);
    const session = created.sessionId;
    await until("the page", () => wd("POST", `/session/${session}/execute/sync`, { script: program.ready, args: [] }),
      120000);
    await wd("POST", `/session/${session}/timeouts`, { script: 600000 });
    const measure = async (warmUp, calls) => {
      const times = await wd("POST", `/session/${session}/execute/async`, { args: [warmUp, calls], script: `
        const [warmUp, calls, done] = arguments;
        const call = ${program.call};
        // The page's clock ticks in whole milliseconds: each call starts right at a tick, and
        // the part of the last tick left after the answer is measured by counting clock reads
        // up to the next tick, at the rate of reads per tick found beforehand.
        const edge = () => { const t = performance.now(); let u; while ((u = performance.now()) === t); return u; };
        const readsToEdge = () => { const t = performance.now(); let n = 0; while (performance.now() === t) ++n; return n; };
        const readsPerMs = () => {
          const rates = [];
          for (let i = 0; i < 41; ++i) { edge(); rates.push(readsToEdge()); }
          return rates.sort((a, b) => a - b)[20];
        };
        (async () => {
          for (let i = 0; i < warmUp; ++i) await call();
          let rate = readsPerMs();
          const times = [];
          for (let i = 0; i < calls; ++i) {
            if (i % 200 === 199) rate = readsPerMs();
            const t0 = edge();
            await call();
            const t1 = performance.now();
            const left = readsToEdge();
            times.push((t1 + 1 - t0 - left / rate) * 1000);
          }
          return times;
        })().then(done, (e) => done('error: ' + e));` });
      if (!Array.isArray(times)) throw new Error(`${program.name}: ${times}`);
      return times;
    };
    return { measure, memory: () => drivenMemory(driver.pid, program), close: async () => {
      await wd("DELETE", `/session/${session}`).catch(() => {});
      await close();
    } };
  } catch (e) {
    await close();
    throw e;
  }
}

// Both programs open at once; they take turns in blocks so that the machine's load
// weighs on both alike.
async function roundTrips(desktop) {
  const app = await drive(desktop, programs.app);
  try {
    const peer = await drive(desktop, programs.peer);
    try {
      const times = { app: [], peer: [] };
      const BLOCKS = 4;
      for (let i = 0; i < BLOCKS; ++i) {
        const warmUp = i === 0 ? WARM_UP : 0;
        times.app.push(...await app.measure(warmUp, Math.ceil(CALLS / BLOCKS)));
        times.peer.push(...await peer.measure(warmUp, Math.ceil(CALLS / BLOCKS)));
      }
      return { ...times, memory: { app: app.memory(), peer: peer.memory() } };
    } finally {
      await peer.close();
    }
  } finally {
    await app.close();
  }
}

const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

const desktop = await startDesktop();
try {
  const s = await starts(desktop);
  console.log(`window start, ${STARTS} alternating starts each on one Xvfb (process start to the page's first painted frame):`);
  const line = (label, key, unit, scale = 1, target = "") => {
    const a = median(s.app.map(key)) * scale;
    const p = median(s.peer.map(key)) * scale;
    console.log(`  ${label.padEnd(28)} Nimbra-Support ${a.toFixed(1).padStart(8)} ${unit}  peer ${p.toFixed(1).padStart(8)} ${unit}` +
      `  ratio ${ratio(a, p)}${target}`);
  };
  line("window shown, median", (f) => f.window_shown_ms, "ms");
  line("first painted page, median", (f) => f.first_frame_ms, "ms", 1, "  (target <= 1.3x)");
  line("program RSS, median", (f) => f.app_rss_kib, "MiB", 1 / 1024);
  line("web process RSS, median", (f) => f.web_rss_kib, "MiB", 1 / 1024);
  line("program + web process RSS", (f) => f.app_rss_kib + f.web_rss_kib, "MiB", 1 / 1024, "  (target <= 1.3x)");
  line("other WebKit children RSS", (f) => f.other_children_rss_kib, "MiB", 1 / 1024);
  console.log(`  starts (ms): Nimbra-Support ${s.app.map((f) => f.first_frame_ms).join(" ")}`);
  console.log(`               peer           ${s.peer.map((f) => f.first_frame_ms).join(" ")}`);

  const { app, peer, memory } = await roundTrips(desktop);
  console.log(`round trip of an at-once command from the page (get_permissions vs the peer's echo), ${CALLS} calls each:`);
  for (const [q, target] of [[0.5, "2x"], [0.99, "3x"]]) {
    const a = quantile(app, q);
    const p = quantile(peer, q);
    console.log(`  p${String(q * 100).padEnd(27)} Nimbra-Support ${a.toFixed(0).padStart(8)} us   peer ${p.toFixed(0).padStart(8)} us` +
      `   ratio ${ratio(a, p)}  (target <= ${target})`);
  }
  const total = (m) => (m.app_rss_kib + m.web_rss_kib) / 1024;
  console.log(`  program + web process RSS after the calls  Nimbra-Support ${total(memory.app).toFixed(1)} MiB` +
    `  peer ${total(memory.peer).toFixed(1)} MiB  ratio ${ratio(total(memory.app), total(memory.peer))}  (target <= 1.3x)`);
} finally {
  await desktop.stop();
}
