// The supporter's gap of an update against relaunch_app, with the real programs on a private
// Xvfb and session bus and our relay on loopback: from the relay seeing the old tunnel end
// ("tunnel_ended") to the new process's "register".
//   - update: 0.5.2 installed in a temporary folder, the relay's trigger_update makes it
//     download the signed 0.6.0 package (a ZIP of that variant and pylk), stop its session,
//     swap and start 0.6.0 (which is watched for 2 s while it starts);
//   - relaunch_app: the same 0.6.0 binary installed the same way, the page's relaunch_app
//     (through WebKitWebDriver attached to the running page) starts it again;
// rounds alternate; medians, p90 and the ratio update / relaunch_app (target at most 1.2).
// Then the apply's own time for the same programs (bench/apply_bench).
// Usage: node bench/update_gap.mjs [--build=build/release] [--rounds=10] [--trace]
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { args } from "./args.mjs";
import { exited, holdPort, processesRunning, startDesktop, stopChild, until } from "../tests/shell/support.mjs";
import { attachPage, startInspectable } from "../tests/shell/program.mjs";
import { installVersion, packSignedUpdate } from "../tests/shell/update_package.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const build = resolve(root, args.build ?? "build/release");
const ROUNDS = Number(args.rounds ?? 10);
const TRACE = Boolean(args.trace);  // the relay's lines and the programs' output, timed
const OLD = join(build, "apps/client/nimbra_support_test_052");
const NEW = join(build, "apps/client/nimbra_support_test_060");
const PYLK = join(build, "pylk/pylk");
const RELAY = join(build, "tools/relay/nimbra-relay");
const SIGN = join(build, "tools/update-sign/nimbra-update-sign");
const KEY = join(build, "update-test-key.pem");
const APPLY_BENCH = join(build, "bench/apply_bench");

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(q * (sorted.length - 1)))];
}

// Our relay with its control lines, each with the moment it arrived here.
async function startRelay(serve) {
  const child = spawn(RELAY, ["--listen", "127.0.0.1:0", "--update-dir", serve, "--commands"],
    { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" }, stdio: ["pipe", "pipe", "ignore"] });
  const lines = [];
  let partial = "";
  child.stdout.on("data", (d) => {
    const now = performance.now();
    partial += d;
    let end;
    while ((end = partial.indexOf("\n")) >= 0) {
      lines.push({ at: now, text: partial.slice(0, end) });
      if (TRACE) console.log(`${new Date().toISOString()} relay: ${partial.slice(0, end).slice(0, 160)}`);
      partial = partial.slice(end + 1);
    }
  });
  const tunnel = await until("the relay's tunnel URL", () => lines[0]?.text);
  const find = (pattern) => {
    for (const line of lines) {
      const m = pattern.exec(line.text);
      if (m) return { at: line.at, m };
    }
    return null;
  };
  return {
    child, tunnel,
    // The first register on a connection after `after`: its connection and arrival.
    register: (after = 0) => {
      for (const line of lines) {
        const m = /^connection (\d+): register /.exec(line.text);
        if (m && Number(m[1]) > after) return { connection: Number(m[1]), at: line.at };
      }
      return null;
    },
    ended: (connection) => find(new RegExp(`^connection ${connection}: tunnel_ended `))?.at ?? null,
    send: (connection, json) => child.stdin.write(`control ${connection} ${json}\n`),
    async stop() {
      stopChild(child);
      await exited(child);
    },
  };
}

const desktop = await startDesktop();
let relay;
try {
  const serve = packSignedUpdate({ root: join(desktop.home, "packages"), program: NEW, pylk: PYLK, sign: SIGN, key: KEY });
  relay = await startRelay(serve);
  // Both roads start without arguments: the relay from the configuration, no update at start.
  mkdirSync(join(desktop.env.XDG_CONFIG_HOME, "nimbra-support"), { recursive: true });
  writeFileSync(join(desktop.env.XDG_CONFIG_HOME, "nimbra-support", "config.json"),
    JSON.stringify({ relay_url: relay.tunnel, auto_update: false }));

  let lastConnection = 0;
  // One round: `binary` installed, started, registered; `act` ends its tunnel; the gap.
  async function round(name, binary, act) {
    const { root: folder, program } = installVersion(join(desktop.home, name), binary, PYLK);
    let child;
    try {
      // Both roads run with the inspector server on (relaunch_app needs the page).
      const free = await holdPort();
      await free.release();
      // Auto-accept on: the relay's trigger_update needs the user's consent.
      child = startInspectable(desktop, program, ["--auto-accept"], free.port);
      child.inspectorPort = free.port;
      const old = await until("the first register", () => relay.register(lastConnection), 180000);
      lastConnection = old.connection;
      await act(child, old.connection);
      const ended = await until("the old tunnel's end", () => relay.ended(old.connection), 300000);
      const next = await until("the new register", () => relay.register(old.connection), 180000);
      lastConnection = next.connection;
      return next.at - ended;
    } finally {
      if (TRACE && child) console.log(child.stdoutText + child.stderrText);
      stopChild(child, "SIGKILL");
      for (const pid of processesRunning(program)) {
        try { process.kill(pid, "SIGKILL"); } catch { /* ended meanwhile */ }
      }
      await until("the programs' end", () => processesRunning(program).length === 0);
      rmSync(folder, { recursive: true, force: true });
      // An update leaves its folder in the temporary folder for a later start to remove.
      for (const entry of readdirSync(desktop.home))
        if (entry.startsWith("nimbra-update-")) rmSync(join(desktop.home, entry), { recursive: true, force: true });
    }
  }

  const gaps = { update: [], relaunch: [] };
  for (let i = 1; i <= ROUNDS; ++i) {
    gaps.update.push(await round(`update-${i}`, OLD, async (child, connection) => {
      relay.send(connection, '{"type":"trigger_update"}');
    }));
    gaps.relaunch.push(await round(`relaunch-${i}`, NEW, async (child) => {
      const page = await attachPage(desktop, child.pid, child.inspectorPort);
      await page.run("window.nimbra.invoke('relaunch_app', {}).catch(() => {}); return true;").catch(() => {});
      page.stop().catch(() => {});
    }));
    console.log(`round ${String(i).padStart(2)}: update ${gaps.update.at(-1).toFixed(0).padStart(5)} ms, ` +
      `relaunch_app ${gaps.relaunch.at(-1).toFixed(0).padStart(5)} ms`);
  }
  const figures = (v) => `median ${quantile(v, 0.5).toFixed(0)} ms, p90 ${quantile(v, 0.9).toFixed(0)} ms`;
  console.log(`supporter's gap, update:       ${figures(gaps.update)}`);
  console.log(`supporter's gap, relaunch_app: ${figures(gaps.relaunch)}`);
  console.log(`ratio update / relaunch_app (medians): ${(quantile(gaps.update, 0.5) / quantile(gaps.relaunch, 0.5)).toFixed(2)}` +
    " (target at most 1.2)");

  // The apply's own time, the new version started on this desktop.
  const applied = spawnSync(APPLY_BENCH, [OLD, NEW, PYLK, relay.tunnel, String(ROUNDS), desktop.home],
    { env: desktop.env, encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
  process.stdout.write(applied.stdout);
  if (applied.status !== 0) process.exitCode = 1;
} finally {
  await relay?.stop();
  await desktop.stop();
}
