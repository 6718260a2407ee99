// Nimbra-Support's window against a bare WebKitGTK program (bench/window_peer.cpp: a window,
// a web view, a one-line page, a reply-echo message handler), on one private Xvfb and
// session bus, the window's first session registering at our relay on loopback:
// - ten alternating starts of each: process start to the page's first painted frame, as
//   window_start_probe sees it for both (the first time the window shows more than one
//   colour), and for Nimbra-Support also to the first frame painted with the session state
//   applied (the first frame after the page asked for its permissions, which it does right
//   after drawing the answers of its start-up calls); the resident memory of the program
//   and its web process; the sizes of the page's three files as the build packs them;
// - from the page, driven through WebKitWebDriver: an at-once command (get_permissions)
//   against the same call answered by the peer's echo handler; a task command (get_state)
//   against the at-once command; a command that changes the state (mark_chat_read) to the
//   arrival of its "session-state" event at the page (with the page's own listeners let go,
//   and also after the page's listener has drawn the state), against the echo; a burst of
//   1000 state changes (set_read_only without a session) and the events it delivers;
// - control mode: a service manager on a private bus reporting the service running and a
//   fake worker (bench/window_control_peer.cpp) counting the window's IPC connections over
//   10 s, before and while a service update the window asked for is followed.
// Prints the figures, the ratios and their targets.
// Usage: node bench/window_bench.mjs [--build=build/release] [--starts=10] [--calls=2000] [--seconds=10]
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zlib } from "node:zlib";

import { args } from "./args.mjs";
import { childrenOf, exited, listeningPortOf, sleep, startBus, startDesktop, stopChild, until } from "../tests/shell/support.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const build = resolve(root, args.build ?? "build/release");
const STARTS = Number(args.starts ?? 10);
const CALLS = Number(args.calls ?? 2000);
const SECONDS = Number(args.seconds ?? 10);
const WARM_UP = 200;
const BURST = 1000;
// --only=assets,starts,calls,control runs only those parts.
const ONLY = new Set(String(args.only ?? "assets,starts,calls,control").split(","));

// The line the window logs when its page asks for its permissions: the page has drawn the
// answers of its start-up calls just before.
const STATE_DRAWN = 'page call "get_permissions"';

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
const RELAY = join(build, "tools/relay/nimbra-relay");
const CONTROL_PEER = join(build, "bench/window_control_peer");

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

// A child whose standard output is kept as text.
function start(command, commandArgs, env, { stdin = "ignore", stderr = "inherit" } = {}) {
  const child = spawn(command, commandArgs, { env, stdio: [stdin, "pipe", stderr] });
  child.stdoutText = "";
  child.stdout.on("data", (d) => { child.stdoutText += d; });
  return child;
}

async function stop(child) {
  stopChild(child);
  await exited(child);
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const median = (values) => quantile(values, 0.5);
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

// The page's three files as the build packs them into the program (Brotli, best quality).
function assetSizes() {
  const folder = join(build, "apps/client/manifest/ui");
  return ["index.html", "assets/page.js", "assets/page.css"].map((name) => {
    const raw = readFileSync(join(folder, name));
    const packed = brotliCompressSync(raw, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11,
      [zlib.BROTLI_PARAM_LGWIN]: 22, [zlib.BROTLI_PARAM_MODE]: zlib.BROTLI_MODE_TEXT } });
    return { name, raw: raw.length, packed: packed.length };
  });
}

async function starts(desktop, relayUrl) {
  const figures = { app: [], peer: [] };
  const appEnv = { ...desktop.env, NIMBRA_LOG: "info,nimbra_support::shell=debug" };
  const runs = {
    app: () => run(PROBE, ["--after-line", STATE_DRAWN, programs.app.binary, "--relay", relayUrl], appEnv),
    peer: () => run(PROBE, [programs.peer.binary], desktop.env),
  };
  for (let i = 0; i < STARTS; ++i) {
    // Each round the other one goes first, so neither always meets the warmer caches.
    const order = i % 2 === 0 ? ["app", "peer"] : ["peer", "app"];
    for (const which of order) {
      const out = await runs[which]();
      figures[which].push(JSON.parse(out.trim().split("\n").pop()));
    }
  }
  return figures;
}

const rssKib = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

// The resident memory of the program the driver started and of its web process.
function drivenMemory(driverPid, program) {
  const own = childrenOf(driverPid).find((c) => program.binary.endsWith(c.name) || c.name === program.name.slice(0, 15));
  if (!own) throw new Error(`${program.name} is not among the driver's processes`);
  const web = childrenOf(own.pid).filter((c) => c.name.startsWith("WebKitWebProces"));
  return { app_rss_kib: rssKib(own.pid), web_rss_kib: web.reduce((sum, c) => sum + rssKib(c.pid), 0) };
}

// The timing loop run in the page. The page's clock ticks in whole milliseconds: each call
// starts right at a tick, and the part of the last tick left after the answer is measured
// by counting clock reads up to the next tick, at the rate of reads per tick found
// beforehand. `call()` gives a promise of the moment to time to (undefined: its end) and,
// optionally, of what must finish before the next call starts.
const TIMING = `
  const edge = () => { const t = performance.now(); let u; while ((u = performance.now()) === t); return u; };
  const readsToEdge = () => { const t = performance.now(); let n = 0; while (performance.now() === t) ++n; return n; };
  const readsPerMs = () => {
    const rates = [];
    for (let i = 0; i < 41; ++i) { edge(); rates.push(readsToEdge()); }
    return rates.sort((a, b) => a - b)[20];
  };
  async function timeCalls(call, warmUp, calls) {
    for (let i = 0; i < warmUp; ++i) { const c = call(); await c.at; await c.after; }
    let rate = readsPerMs();
    const times = [];
    for (let i = 0; i < calls; ++i) {
      if (i % 200 === 199) rate = readsPerMs();
      const t0 = edge();
      const c = call();
      await c.at;
      const t1 = performance.now();
      const left = readsToEdge();
      times.push((t1 + 1 - t0 - left / rate) * 1000);
      await c.after;
    }
    return times;
  }`;

// The page's side of each measurement, by name: the at-once command (or the peer's echo),
// the task command, and the state-changing command timed to its event.
const MEASURES = {
  call: (program) => `const once = ${program.call}; const call = () => ({ at: once() });`,
  get_state: () => "const call = () => ({ at: window.nimbra.invoke('get_state', {}) });",
  // Every "session-state" wakes the call waiting for one; the command's own answer must
  // also have come before the next call starts.
  state_event: () => `
    if (!window.__benchWake) {
      window.__benchWake = { wake: null };
      await window.nimbra.listen('session-state', () => {
        const wake = window.__benchWake.wake;
        window.__benchWake.wake = null;
        if (wake) wake();
      });
    }
    const call = () => {
      const at = new Promise((resolve) => { window.__benchWake.wake = resolve; });
      const after = window.nimbra.invoke('mark_chat_read', {});
      return { at, after };
    };`,
};

// 1000 state changes without waiting for their answers: the events the page receives
// meanwhile, and whether the last one shows the state the window ends with.
const BURST_SCRIPT = `
  await window.nimbra.invoke('stop_session', {});
  const events = [];
  const unlisten = await window.nimbra.listen('session-state', (payload) => events.push(JSON.stringify(payload)));
  await new Promise((r) => setTimeout(r, 500));
  events.length = 0;
  const t0 = performance.now();
  const answers = [];
  for (let i = 0; i < ${BURST}; ++i) answers.push(window.nimbra.invoke('set_read_only', { readOnly: i % 2 === 0 }));
  const settled = await Promise.allSettled(answers);
  const answered = performance.now() - t0;
  // Quiet for half a second: nothing more on its way.
  for (let seen = -1; seen !== events.length;) { seen = events.length; await new Promise((r) => setTimeout(r, 500)); }
  const final = JSON.stringify(await window.nimbra.invoke('get_state', {}));
  await unlisten();
  return { delivered: events.length, failed: settled.filter((s) => s.status === 'rejected').length,
    last_is_final: events.length > 0 && events[events.length - 1] === final, answered_ms: answered };`;

// Opens `program` through WebKitWebDriver (with `options.args` and `options.env`) and
// waits for its page.
async function drive(desktop, program, options = {}) {
  const driver = spawn("WebKitWebDriver", ["--port=0"], {
    env: { ...desktop.env, ...(options.env ?? {}), NIMBRA_WEBDRIVER: "1" }, stdio: ["ignore", "ignore", "ignore"] });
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
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program.binary, args: options.args ?? [] } } } }),
      120000);
    const session = created.sessionId;
    await until("the page", () => wd("POST", `/session/${session}/execute/sync`, { script: program.ready, args: [] }),
      120000);
    await wd("POST", `/session/${session}/timeouts`, { script: 600000 });
    // Runs `body` (an async function's body) in the page and gives what it returns.
    const page = async (body) => {
      const value = await wd("POST", `/session/${session}/execute/async`, { args: [], script: `
        const done = arguments[0];
        (async () => { ${body} })().then(done, (e) => done({ error: String(e) }));` });
      if (value && value.error) throw new Error(`${program.name}: ${value.error}`);
      return value;
    };
    const measure = (which, warmUp, calls) =>
      page(`${TIMING}\n${MEASURES[which](program)}\nreturn await timeCalls(call, ${warmUp}, ${calls});`);
    return { page, measure, memory: () => drivenMemory(driver.pid, program), close: async () => {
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
async function roundTrips(desktop, relayUrl) {
  const app = await drive(desktop, programs.app, { args: ["--relay", relayUrl] });
  try {
    // The first session is up, so the state-changing calls meet the window as in use.
    await app.page(`for (;;) {
      const s = await window.nimbra.invoke('get_state', {});
      if (s.phase === 'connected') return true;
      await new Promise((r) => setTimeout(r, 100));
    }`);
    const peer = await drive(desktop, programs.peer);
    try {
      const times = { echo: [], at_once: [], task: [], drawn_event: [], echo_again: [], state_event: [] };
      const BLOCKS = 4;
      const n = Math.ceil(CALLS / BLOCKS);
      for (let i = 0; i < BLOCKS; ++i) {
        const warmUp = i === 0 ? WARM_UP : 0;
        times.at_once.push(...await app.measure("call", warmUp, n));
        times.echo.push(...await peer.measure("call", warmUp, n));
        times.task.push(...await app.measure("get_state", warmUp, n));
        // The page's own listener comes first and draws the new state before ours hears it.
        times.drawn_event.push(...await app.measure("state_event", warmUp, n));
      }
      const memory = { app: app.memory(), peer: peer.memory() };
      const burst = await app.page(BURST_SCRIPT);
      // The page lets its listeners go: ours is then the first to hear the event.
      await app.page("window.dispatchEvent(new Event('pagehide')); await new Promise((r) => setTimeout(r, 300)); return true;");
      for (let i = 0; i < BLOCKS; ++i) {
        times.echo_again.push(...await peer.measure("call", 0, n));
        times.state_event.push(...await app.measure("state_event", i === 0 ? WARM_UP : 0, n));
      }
      return { times, memory, burst };
    } finally {
      await peer.close();
    }
  } finally {
    await app.close();
  }
}

// The window in control mode against the fake service: the worker's connections per second
// over SECONDS, then again while a service update that the page asked for is followed.
async function controlMode(desktop, relayUrl) {
  const folder = mkdtempSync(join(desktop.home, "control-"));
  const programData = join(folder, "ProgramData");
  mkdirSync(join(folder, "bus"));
  const bus = await startBus(join(folder, "bus"));
  const peer = start(CONTROL_PEER, [bus.address, join(programData, "nimbra-support")], desktop.env, { stdin: "pipe" });
  try {
    await until("the control peer", () => peer.stdoutText.includes("ready\n"));
    let seen = peer.stdoutText.length;
    const count = async () => {
      peer.stdin.write("\n");
      const line = await until("the worker's count", () => {
        const end = peer.stdoutText.indexOf("\n", seen);
        return end < 0 ? null : peer.stdoutText.slice(seen, end);
      });
      seen += line.length + 1;
      return { at: performance.now(), ...JSON.parse(line) };
    };
    const app = await drive(desktop, programs.app, { args: ["--relay", relayUrl],
      env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address, ProgramData: programData } });
    try {
      const code = await app.page("return (await window.nimbra.invoke('get_state', {})).session_code;");
      if (code !== "123-456") throw new Error(`the window is not in control mode: its code is ${code}`);
      const window = async () => {
        const a = await count();
        await sleep(SECONDS * 1000);
        const b = await count();
        const ops = {};
        for (const [op, n] of Object.entries(b.ops)) if (n - (a.ops[op] ?? 0) > 0) ops[op] = n - (a.ops[op] ?? 0);
        return { per_second: (b.connections - a.connections) / ((b.at - a.at) / 1000), ops };
      };
      await sleep(2000);  // past the start-up update check
      const plain = await window();
      await app.page("await window.nimbra.invoke('install_update_now', {}); return true;");
      const phase = await app.page("return (await window.nimbra.invoke('get_update_state', {})).phase;");
      if (phase !== "installing") throw new Error(`the window follows no installation: its update phase is ${phase}`);
      await sleep(500);
      const following = await window();
      return { plain, following };
    } finally {
      await app.close();
    }
  } finally {
    peer.stdin.end();
    await stop(peer);
    await stop(bus.child);
    rmSync(folder, { recursive: true, force: true });
  }
}

async function startRelay() {
  const relay = start(RELAY, ["--listen", "127.0.0.1:0"], { PATH: process.env.PATH, LC_ALL: "C.UTF-8" },
    { stderr: "ignore" });  // it reports each refused update check
  const url = await until("the relay's tunnel URL", () => {
    const end = relay.stdoutText.indexOf("\n");
    return end > 0 ? relay.stdoutText.slice(0, end) : null;
  });
  return { relay, url };
}

function printAssets() {
  console.log("the page's files as packed into the program (Brotli, quality 11):");
  let packed = 0;
  for (const a of assetSizes()) {
    console.log(`  ${a.name.padEnd(28)} ${String(a.packed).padStart(7)} bytes  (${a.raw} bytes unpacked)`);
    packed += a.packed;
  }
  console.log(`  ${"together".padEnd(28)} ${String(packed).padStart(7)} bytes`);
}

async function printStarts(desktop, relayUrl) {
  const s = await starts(desktop, relayUrl);
  console.log(`window start, ${STARTS} alternating starts each on one Xvfb (from the process's start; ` +
    "the first session registering at our relay on loopback):");
  const line = (label, appKey, peerKey, unit, scale = 1, target = "") => {
    const a = median(s.app.map(appKey)) * scale;
    const p = median(s.peer.map(peerKey)) * scale;
    console.log(`  ${label.padEnd(36)} Nimbra-Support ${a.toFixed(1).padStart(8)} ${unit}  peer ${p.toFixed(1).padStart(8)} ${unit}` +
      `  ratio ${ratio(a, p)}${target}`);
  };
  const same = (key) => [key, key];
  line("window shown, median", ...same((f) => f.window_shown_ms), "ms");
  line("first painted page, median", ...same((f) => f.first_frame_ms), "ms");
  line("page asked for its permissions", (f) => f.marked_ms, (f) => f.first_frame_ms, "ms");
  line("first page with the session state", (f) => f.after_mark_frame_ms, (f) => f.first_frame_ms, "ms", 1,
    "  (target <= 1.5x)");
  line("program + web process RSS", ...same((f) => f.app_rss_kib + f.web_rss_kib), "MiB", 1 / 1024, "  (target <= 1.3x)");
  line("other WebKit children RSS", ...same((f) => f.other_children_rss_kib), "MiB", 1 / 1024);
  console.log(`  with the state (ms): Nimbra-Support ${s.app.map((f) => f.after_mark_frame_ms).join(" ")}`);
  console.log(`  first page (ms):     peer           ${s.peer.map((f) => f.first_frame_ms).join(" ")}`);
}

async function printCalls(desktop, relayUrl) {
  const { times, memory, burst } = await roundTrips(desktop, relayUrl);
  console.log(`commands from the page, ${CALLS} calls each, timed in the page:`);
  const pair = (label, a, b, aName, bName, q, target) => {
    const x = quantile(a, q);
    const y = quantile(b, q);
    console.log(`  ${label.padEnd(36)} ${aName} ${x.toFixed(0).padStart(6)} us  ${bName} ${y.toFixed(0).padStart(6)} us` +
      `  ratio ${ratio(x, y)}${target ? `  (target <= ${target})` : ""}`);
  };
  pair("at-once command p50", times.at_once, times.echo, "get_permissions", "peer echo", 0.5, "2x");
  pair("at-once command p99", times.at_once, times.echo, "get_permissions", "peer echo", 0.99, "3x");
  pair("task command p50", times.task, times.at_once, "get_state      ", "at once  ", 0.5, "1.5x");
  pair("task command p99", times.task, times.at_once, "get_state      ", "at once  ", 0.99);
  pair("state change to its event p50", times.state_event, times.echo_again, "mark_chat_read ", "peer echo", 0.5, "3x");
  pair("state change to its event p99", times.state_event, times.echo_again, "mark_chat_read ", "peer echo", 0.99);
  pair("... after the page drew it, p50", times.drawn_event, times.echo, "mark_chat_read ", "peer echo", 0.5);
  pair("... after the page drew it, p99", times.drawn_event, times.echo, "mark_chat_read ", "peer echo", 0.99);
  const total = (m) => (m.app_rss_kib + m.web_rss_kib) / 1024;
  console.log(`  program + web process RSS after the calls  Nimbra-Support ${total(memory.app).toFixed(1)} MiB` +
    `  peer ${total(memory.peer).toFixed(1)} MiB  ratio ${ratio(total(memory.app), total(memory.peer))}  (target <= 1.3x)`);
  console.log(`a burst of ${BURST} state changes (set_read_only without a session, not awaited one by one):`);
  console.log(`  "session-state" events delivered ${burst.delivered}, the last equal to the final state: ` +
    `${burst.last_is_final ? "yes" : "NO"}; failed calls ${burst.failed}; all answered after ${burst.answered_ms.toFixed(0)} ms`);
}

async function printControl(desktop, relayUrl) {
  const control = await controlMode(desktop, relayUrl);
  const ops = (o) => Object.entries(o).map(([op, n]) => `${op} ${n}`).join(", ");
  console.log(`control mode, the fake worker's connections over ${SECONDS} s:`);
  console.log(`  service running                      ${control.plain.per_second.toFixed(2)} per second  (target 1; ${ops(control.plain.ops)})`);
  console.log(`  following the service's update       ${control.following.per_second.toFixed(2)} per second  (target 2; ${ops(control.following.ops)})`);
}

const desktop = await startDesktop();
const { relay, url: relayUrl } = await startRelay();
try {
  if (ONLY.has("assets")) printAssets();
  if (ONLY.has("starts")) await printStarts(desktop, relayUrl);
  if (ONLY.has("calls")) await printCalls(desktop, relayUrl);
  if (ONLY.has("control")) await printControl(desktop, relayUrl);
} finally {
  await stop(relay);
  await desktop.stop();
}
