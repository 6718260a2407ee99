// Nimbra-Support updating itself, with real programs on a private Xvfb and session bus: 0.5.2
// installed in a temporary folder, our relay offering 0.6.0 (a ZIP of that variant and the
// real pylk, signed with the build's test key). Three roads: at start, the relay's
// trigger_update and the page's install_update_now. Each time the old process ends with 0,
// the new one runs from the same path with the hand-over's command line, registers as
// 0.6.0, shows "updated" and does not update again; a tampered package changes nothing.
//
// The programs run with WebKit's inspector server on a port of their own choosing, so that
// WebKitWebDriver can attach to the page of the process that an update started.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { exited, holdPort, processesRunning, sleep, startDesktop, stopChild, until } from "./support.mjs";
import { attachPage, startInspectable } from "./program.mjs";
import { installVersion, packSignedUpdate } from "./update_package.mjs";

const OLD = process.env.NIMBRA_SUPPORT_052;
const NEW = process.env.NIMBRA_SUPPORT_060;
const PYLK = process.env.PYLK;
const RELAY = process.env.NIMBRA_RELAY;
const SIGN = process.env.NIMBRA_UPDATE_SIGN;
const KEY = process.env.NIMBRA_UPDATE_TEST_KEY;

const CHECKSUM_TEXT = "Prüfsumme (SHA-256) des Update-Pakets stimmt nicht überein";
const UPDATED = { phase: "updated", current_version: "0.6.0", latest_version: "0.6.0", notes: null,
  progress_percent: 100, error: null };

let desktop;
let packages;  // the relay's update folders: { good, tampered }

before(async () => {
  assert.ok(OLD && NEW && PYLK && RELAY && SIGN && KEY, "the programs are named in the environment");
  desktop = await startDesktop();
  packages = pack();
});

after(async () => {
  await desktop?.stop();
});

// The signed 0.6.0 package once for all roads, in two update folders: as signed, and with
// its last byte changed after signing.
function pack() {
  const root = join(desktop.home, "packages");
  const good = packSignedUpdate({ root, program: NEW, pylk: PYLK, sign: SIGN, key: KEY, notes: "Neu" });
  const tampered = join(root, "tampered");
  mkdirSync(tampered);
  const name = readdirSync(good).find((f) => f.endsWith(".zip"));
  copyFileSync(join(good, "update.json"), join(tampered, "update.json"));
  const bytes = readFileSync(join(good, name));
  bytes[bytes.length - 1] ^= 0xff;
  writeFileSync(join(tampered, name), bytes);
  return { good, tampered };
}

// An installation folder of its own with 0.5.2 and a pylk.
function install(name) {
  return installVersion(join(desktop.home, name), OLD, PYLK);
}

// Our relay serving `serve` as its update folder, taking "control N JSON" lines.
async function startRelay(serve) {
  const relay = spawn(RELAY, ["--listen", "127.0.0.1:0", "--update-dir", serve, "--commands"],
    { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" }, stdio: ["pipe", "pipe", "ignore"] });
  relay.stdoutText = "";
  relay.watchers = [];
  relay.stdout.on("data", (d) => {
    relay.stdoutText += d;
    relay.watchers = relay.watchers.filter(({ pattern, then }) => !(pattern.test(relay.stdoutText) && (then(), true)));
  });
  relay.tunnel = await until("the relay's tunnel URL", () => {
    const end = relay.stdoutText.indexOf("\n");
    return end > 0 ? relay.stdoutText.slice(0, end) : null;
  });
  return relay;
}

// Calls `then` as soon as the relay's output matches `pattern`.
function whenRelayPrints(relay, pattern, then) {
  if (pattern.test(relay.stdoutText)) then();
  else relay.watchers.push({ pattern, then });
}

// The registers in order: the connection and the version each named.
function registers(relay) {
  return [...relay.stdoutText.matchAll(/^connection (\d+): register .*"client_version":"([^"]*)"/gm)]
    .map((m) => ({ connection: Number(m[1]), version: m[2] }));
}

function tunnelEnded(relay, connection) {
  return new RegExp(`^connection ${connection}: tunnel_ended `, "m").test(relay.stdoutText);
}

async function stopAll(installed, relay, child, held) {
  if (child) stopChild(child, "SIGKILL");
  for (const pid of processesRunning(installed.program)) {
    try { process.kill(pid, "SIGKILL"); } catch { /* ended meanwhile */ }
  }
  await until("the installed programs' end", () => processesRunning(installed.program).length === 0);
  await held?.release();
  stopChild(relay);
  await exited(relay);
  rmSync(installed.root, { recursive: true, force: true });
}

// 0.5.2 started so that the version it starts can be reached through the inspector port of
// `held`: the port is held while 0.5.2 starts (its own inspector stays off) and given free
// when the relay sees a tunnel end, that is when the session stops for the swap.
async function startOldForTheNew(installed, relay, args, held) {
  const child = startInspectable(desktop, installed.program, args, held.port);
  await until("0.5.2's inspector server refused", () =>
    child.stderrText.includes(`Failed to start remote inspector server on 127.0.0.1:${held.port}`), 120000);
  whenRelayPrints(relay, /^connection \d+: tunnel_ended /m, () => held.release());
  return child;
}

// 0.5.2 with its session registered at `relay` and its page reachable on `port`, checking
// for updates only when asked.
async function startOld(installed, relay, args, port) {
  const child = startInspectable(desktop, installed.program, ["--relay", relay.tunnel, "--no-auto-update", ...args], port);
  return { child, connection: await firstRegister(relay) };
}

// The start-up check (1.2 s after start) offers 0.6.0 as "available" on the page, and
// publishes so even over a state an update started meanwhile has shown; a road that follows
// the page's states waits for it first, as a user sees the offer before acting on it.
async function offered(page) {
  await until("the start-up check's offer on the page", async () =>
    (await page.invoke("get_update_state")).ok?.phase === "available", 120000);
}

async function firstRegister(relay) {
  const [first] = await until("0.5.2's register", () => {
    const found = registers(relay);
    return found.length ? found : null;
  }, 180000);
  assert.equal(first.version, "0.5.2");
  return first.connection;
}

// After the old process `child` began the update: it ends with 0, and the new version runs
// from the same path with the hand-over's command line ending in `tail`, registers as 0.6.0
// on a connection after `connection` (whose tunnel ended), shows "updated" when `port` is
// its page's and does not update again.
async function expectHandOver({ child, program, relay, connection, tail, port }) {
  // Download, digest and unpacking of two sanitizer builds take a while.
  await until("0.5.2's end", () => child.exitCode !== null || child.signalCode !== null, 300000);
  assert.deepEqual({ code: child.exitCode, signal: child.signalCode }, { code: 0, signal: null }, child.stderrText);
  await until("the old tunnel's end at the relay", () => tunnelEnded(relay, connection));
  const [pid] = await until("0.6.0 running from the installed path", () => {
    const found = processesRunning(program);
    return found.length ? found : null;
  }, 120000);
  const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
  assert.equal(args.length, 5 + tail.length, args.join(" "));
  assert.deepEqual(args.slice(0, 4), [program, "--relay", relay.tunnel, "--device-id"]);
  assert.ok(args[4].length > 0);
  assert.deepEqual(args.slice(5), tail);
  assert.deepEqual(readFileSync(program), readFileSync(NEW));
  await until("0.6.0's register at the relay", () =>
    registers(relay).some((r) => r.version === "0.6.0" && r.connection > connection), 180000);
  if (port) {
    const page = await attachPage(desktop, pid, port);
    try {
      const shown = (await page.invoke("get_update_state")).ok;
      if (shown.phase === "updated") {
        assert.deepEqual(shown, UPDATED);
      } else {
        // The page dismisses the notice 7 s after it showed; a start slowed by a busy machine
        // can take longer than that before the inspector gets in. The new version then still
        // tells that it was updated in its log.
        assert.equal(shown.phase, "idle", JSON.stringify(shown));
        assert.equal(shown.current_version, "0.6.0");
        const logs = (await page.invoke("get_logs")).ok;
        assert.ok(logs.some((e) => e.summary === "Erfolgreich auf v0.6.0 aktualisiert"), JSON.stringify(logs));
      }
    } finally {
      await page.stop();
    }
  }
  // Started right after an update, it does not update again.
  await sleep(3000);
  assert.deepEqual(processesRunning(program), [pid]);
  assert.deepEqual(registers(relay).map((r) => r.version), ["0.5.2", "0.6.0"]);
}

test("at start 0.5.2 finds 0.6.0, hands over with exit code 0, and 0.6.0 runs with the hand-over's command line",
  async () => {
    const installed = install("at-start");
    const relay = await startRelay(packages.good);
    const held = await holdPort();
    let child;
    try {
      // A session with control: the new version gets "--control" again.
      child = await startOldForTheNew(installed, relay, ["--relay", relay.tunnel, "--control"], held);
      const connection = await firstRegister(relay);
      await expectHandOver({ child, program: installed.program, relay, connection, port: held.port,
        tail: ["--just-updated", "0.6.0", "--control"] });
    } finally {
      await stopAll(installed, relay, child, held);
    }
  });

test("the relay's trigger_update installs 0.6.0 and the new version takes the session over", async () => {
  const installed = install("triggered");
  const relay = await startRelay(packages.good);
  const held = await holdPort();
  let child;
  try {
    // Auto-accept on: an update the relay asks for acts on the PC and needs the user's consent.
    child = await startOldForTheNew(installed, relay, ["--relay", relay.tunnel, "--no-auto-update", "--auto-accept"],
      held);
    const connection = await firstRegister(relay);
    relay.stdin.write(`control ${connection} {"type":"trigger_update"}\n`);
    // Read-only (no "--control" given): the new version gets none either.
    await expectHandOver({ child, program: installed.program, relay, connection, port: held.port,
      tail: ["--just-updated", "0.6.0"] });
  } finally {
    await stopAll(installed, relay, child, held);
  }
});

test("a tampered package shows \"error\" with the checksum text; the installation and the session stay", async () => {
  const installed = install("tampered");
  const relay = await startRelay(packages.tampered);
  const free = await holdPort();
  await free.release();
  let child;
  try {
    const old = await startOld(installed, relay, ["--auto-accept"], free.port);
    child = old.child;
    const page = await attachPage(desktop, child.pid, free.port);
    try {
      await offered(page);
      await page.follow();
      relay.stdin.write(`control ${old.connection} {"type":"trigger_update"}\n`);
      const seen = await until("the error state", async () => {
        const got = await page.seen();
        return got.some((s) => s.phase === "error") ? got : null;
      }, 300000);
      assert.equal(seen.at(-1).phase, "error", JSON.stringify(seen));
      assert.ok(seen.at(-1).error.includes(CHECKSUM_TEXT), seen.at(-1).error);
      assert.ok(!seen.some((s) => s.phase === "installing"), JSON.stringify(seen));
      const shown = (await page.invoke("get_update_state")).ok;
      assert.equal(shown.phase, "error");
      assert.equal(shown.current_version, "0.5.2");
      assert.ok(shown.error.includes(CHECKSUM_TEXT), shown.error);
      // The log has the remote request and the failure with the checksum text.
      const logs = (await page.invoke("get_logs")).ok;
      assert.ok(logs.some((e) => e.summary === "Fern-Update vom Support angefordert"), JSON.stringify(logs));
      const failed = logs.find((e) => e.summary === "Update auf v0.6.0 fehlgeschlagen");
      assert.ok(failed && failed.level === "error" && failed.detail.includes(CHECKSUM_TEXT), JSON.stringify(logs));
      // The session went on: still registered on the same tunnel.
      const state = (await page.invoke("get_state")).ok;
      assert.ok(state.session_code, JSON.stringify(state));
    } finally {
      await page.stop();
    }
    assert.equal(child.exitCode, null);
    assert.deepEqual(processesRunning(installed.program), [child.pid]);
    assert.deepEqual(readFileSync(installed.program), readFileSync(OLD));
    assert.ok(!tunnelEnded(relay, old.connection), relay.stdoutText);
    assert.deepEqual(registers(relay).map((r) => r.version), ["0.5.2"]);
  } finally {
    await stopAll(installed, relay, child);
  }
});

// The new version inherits the old one's inspector port, which the old one holds until it
// ends: its page is not reached here (the roads above check it).
test("the page's install_update_now shows downloading up to 100, then installing, and 0.6.0 takes over", async () => {
  const installed = install("from-page");
  const relay = await startRelay(packages.good);
  const free = await holdPort();
  await free.release();
  let child;
  try {
    const old = await startOld(installed, relay, ["--control"], free.port);
    child = old.child;
    const page = await attachPage(desktop, child.pid, free.port);
    let seen;
    try {
      await offered(page);
      await page.follow();
      await page.run("window.nimbra.invoke('install_update_now', {}).catch((e) => { window.__refused = String(e); }); return true;");
      // The events until "installing"; the page goes with the process soon after.
      seen = await until("the installing state", async () => {
        const got = await page.seen();
        const refused = await page.run("return window.__refused ?? null;");
        if (refused) throw new Error(`install_update_now refused: ${refused}`);
        return got.some((s) => s.phase === "installing" || s.phase === "error") ? got : null;
      }, 300000);
    } finally {
      await page.stop();
    }
    const phases = seen.map((s) => s.phase);
    assert.equal(phases.at(-1), "installing", JSON.stringify(seen));
    const downloading = seen.filter((s) => s.phase === "downloading");
    assert.ok(downloading.length >= 2, JSON.stringify(seen));
    assert.equal(downloading[0].progress_percent, 0);
    assert.equal(downloading.at(-1).progress_percent, 100);
    assert.deepEqual(phases.filter((p) => p !== "downloading"), ["installing"], JSON.stringify(phases));
    assert.deepEqual(seen.at(-1), { phase: "installing", current_version: "0.5.2", latest_version: "0.6.0", notes: "Neu",
      progress_percent: 100, error: null });
    await expectHandOver({ child, program: installed.program, relay, connection: old.connection,
      tail: ["--just-updated", "0.6.0", "--control"] });
  } finally {
    await stopAll(installed, relay, child);
  }
});
