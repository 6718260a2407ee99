// Running the shell's test program on a private Xvfb and session bus, with HOME and the
// XDG folders in a temporary folder, so that nothing lands in the user's folders.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startXvfb } from "../browser/client/support/desktop.mjs";

export const DEADLINE_MS = 60000;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it gives a true value.
export async function until(what, probe, timeoutMs = DEADLINE_MS) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(200);
  }
}

// The TCP port a process listens on, from /proc (for servers started with port 0).
export function listeningPortOf(pid) {
  return listeningPortsOf(pid)[0] ?? 0;
}

// Every TCP port a process listens on, in the order of the kernel's tables.
export function listeningPortsOf(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  const ports = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === "0A" && inodes.has(f[9])) ports.push(parseInt(f[1].split(":").pop(), 16));
    }
  }
  return ports;
}

// A loopback TCP port that nobody else gets until `release` (for programs that must be
// given a port: hold it until just before they bind it).
export async function holdPort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  let released;
  return {
    port: server.address().port,
    release: () => (released ??= new Promise((resolve) => server.close(() => resolve()))),
  };
}

// The live processes whose program is `path` (zombies left out).
export function processesRunning(path) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === path && !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${name}/stat`, "utf8")))
        found.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// The live processes whose parent is `pid`, with their command names.
export function childrenOf(pid) {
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

// A private bus on a socket in `dir`; `address` is what its clients are given.
export function startBus(dir) {
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=unix:path=${join(dir, "bus")}`,
    "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("dbus-daemon did not start")), 20000);
    child.stdout.on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve({ child, address: text.trim() });
      }
    });
    child.once("exit", () => reject(new Error("dbus-daemon exited at start")));
  });
}

export function stopChild(child, signal = "SIGTERM") {
  if (child && child.exitCode === null && child.signalCode === null) child.kill(signal);
}

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
}

// A private desktop: Xvfb, a session bus and the folders; `env` is what the program gets.
export async function startDesktop() {
  const home = mkdtempSync(join(tmpdir(), "nimbra-shell-"));
  for (const d of ["home", "config", "data", "cache", "runtime", "bus"]) mkdirSync(join(home, d), { mode: 0o700 });
  const xvfb = await startXvfb(1280, 1024);
  const bus = await startBus(join(home, "bus"));
  const env = {
    PATH: process.env.PATH,
    LC_ALL: "C.UTF-8",
    DISPLAY: xvfb.display,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    HOME: join(home, "home"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
    LOCALAPPDATA: join(home, "data"),
    ProgramData: join(home, "data"),
    TMPDIR: home,
    NO_AT_BRIDGE: "1",
    // The toolkit keeps caches for the process's life; leak reports would be its, not ours.
    ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1",
    // Only the vptr check is recoverable in this build: its reports about JavaScriptCore's
    // own objects are printed and pass, every other check still stops the program.
    UBSAN_OPTIONS: "print_stacktrace=1:halt_on_error=0",
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
  };
  return {
    home,
    xvfb,
    env,
    // Runs a tool on the desktop and gives its output; failures throw.
    tool(command, args) {
      const r = spawnSync(command, args, { env, encoding: "utf8", timeout: 30000 });
      if (r.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${r.stderr || r.error}`);
      return r.stdout;
    },
    async stop() {
      stopChild(bus.child);
      await exited(bus.child);
      await xvfb.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Our relay (nimbra-relay) on a free loopback port: its tunnel URL, the supporters' base,
// and the control messages the PC sent it, one line each ("connection N: <tag> <json>").
export async function startRelay(binary) {
  const child = spawn(binary, ["--listen", "127.0.0.1:0"], { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" },
    stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let events = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { events += d; });
  const tunnel = await until("the relay's tunnel URL", () => {
    if (child.exitCode !== null) throw new Error(`nimbra-relay exited with ${child.exitCode}: ${events}`);
    const end = out.indexOf("\n");
    return end > 0 ? out.slice(0, end) : null;
  });
  return {
    child,
    tunnel,
    base: tunnel.replace(/^ws/, "http").replace(/\/tunnel$/, ""),
    get log() { return out; },
    get events() { return events; },
    // The payloads of the control messages tagged `tag`, in order.
    controls(tag) {
      return [...out.matchAll(new RegExp(`^connection \\d+: ${tag} (.*)$`, "gm"))].map((m) => JSON.parse(m[1]));
    },
    async stop() {
      stopChild(child);
      await exited(child);
    },
  };
}
