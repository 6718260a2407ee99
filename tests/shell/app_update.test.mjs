// Nimbra-Support updating itself at start, with real programs on a private Xvfb and session
// bus: 0.5.2 installed in a temporary folder, our relay offering 0.6.0 (a ZIP of that
// variant and the real pylk, signed with the build's test key). The old process ends with
// 0, the new one runs from the same path with the hand-over's command line and registers
// as 0.6.0; a tampered package changes nothing.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { exited, sleep, startDesktop, stopChild, until } from "./support.mjs";
import { startProgram } from "./program.mjs";

const OLD = process.env.NIMBRA_SUPPORT_052;
const NEW = process.env.NIMBRA_SUPPORT_060;
const PYLK = process.env.PYLK;
const RELAY = process.env.NIMBRA_RELAY;
const SIGN = process.env.NIMBRA_UPDATE_SIGN;
const KEY = process.env.NIMBRA_UPDATE_TEST_KEY;

let desktop;

before(async () => {
  assert.ok(OLD && NEW && PYLK && RELAY && SIGN && KEY, "the programs are named in the environment");
  desktop = await startDesktop();
});

after(async () => {
  await desktop?.stop();
});

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: "utf8", ...options });
  if (r.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout;
}

// The processes whose program is `path`.
function runningFrom(path) {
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

// A folder of its own below the desktop's: the installation with 0.5.2 and a pylk, and the
// relay's update folder with the signed 0.6.0 package (`tamper` changes one byte of it
// after signing).
function prepare(name, { tamper = false } = {}) {
  const root = join(desktop.home, name);
  const install = join(root, "install"), pack = join(root, "package"), serve = join(root, "serve");
  for (const d of [install, pack, serve]) mkdirSync(d, { recursive: true });
  const program = join(install, "Nimbra-Support");
  copyFileSync(OLD, program);
  chmodSync(program, 0o755);
  copyFileSync(PYLK, join(install, "pylk.exe"));
  copyFileSync(NEW, join(pack, "Nimbra Support.exe"));
  copyFileSync(PYLK, join(pack, "pylk.exe"));
  const zip = join(root, "nimbra-support-0.6.0.zip");
  run("zip", ["-q", "-X", "-1", zip, "Nimbra Support.exe", "pylk.exe"], { cwd: pack });
  run(SIGN, ["--key", KEY, "--version", "0.6.0", "--package", zip, "--out", serve, "--notes", "Neu"]);
  if (tamper) {
    const served = join(serve, "nimbra-support-0.6.0.zip");
    const bytes = readFileSync(served);
    bytes[bytes.length - 1] ^= 0xff;
    writeFileSync(served, bytes);
  }
  return { root, program, serve };
}

async function startRelay(serve) {
  const relay = spawn(RELAY, ["--listen", "127.0.0.1:0", "--update-dir", serve],
    { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" }, stdio: ["ignore", "pipe", "ignore"] });
  relay.stdoutText = "";
  relay.stdout.on("data", (d) => { relay.stdoutText += d; });
  relay.tunnel = await until("the relay's tunnel URL", () => {
    const end = relay.stdoutText.indexOf("\n");
    return end > 0 ? relay.stdoutText.slice(0, end) : null;
  });
  return relay;
}

function registeredVersions(relay) {
  return [...relay.stdoutText.matchAll(/: register .*"client_version":"([^"]*)"/g)].map((m) => m[1]);
}

async function stopAll(program, relay, child) {
  if (child) stopChild(child, "SIGKILL");
  for (const pid of runningFrom(program)) {
    try { process.kill(pid, "SIGKILL"); } catch { /* ended meanwhile */ }
  }
  await until("the installed programs' end", () => runningFrom(program).length === 0);
  stopChild(relay);
  await exited(relay);
}

test("at start 0.5.2 finds 0.6.0, hands over with exit code 0, and 0.6.0 runs with the hand-over's command line",
  async () => {
    const { program, serve } = prepare("update");
    const relay = await startRelay(serve);
    let child;
    try {
      // A session with control: the new version gets "--control" again.
      child = startProgram(desktop, program, ["--relay", relay.tunnel, "--control"]);
      // Download, digest and unpacking of two sanitizer builds take a while.
      await until("0.5.2's end", () => child.exitCode !== null || child.signalCode !== null, 300000);
      assert.deepEqual({ code: child.exitCode, signal: child.signalCode }, { code: 0, signal: null }, child.stdoutText);
      const [pid] = await until("0.6.0 running from the installed path", () => {
        const found = runningFrom(program);
        return found.length ? found : null;
      }, 120000);
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
      assert.equal(args.length, 8, args.join(" "));
      assert.deepEqual([args[0], args[1], args[2], args[3]], [program, "--relay", relay.tunnel, "--device-id"]);
      assert.ok(args[4].length > 0);
      assert.deepEqual(args.slice(5), ["--just-updated", "0.6.0", "--control"]);
      assert.deepEqual(readFileSync(program), readFileSync(NEW));
      await until("0.6.0's register at the relay", () => registeredVersions(relay).includes("0.6.0"), 180000);
      // Started right after an update, it does not update again.
      await sleep(3000);
      assert.deepEqual(runningFrom(program), [pid]);
      assert.equal(registeredVersions(relay).at(-1), "0.6.0");
    } finally {
      await stopAll(program, relay, child);
    }
  });

test("a tampered package changes nothing: 0.5.2 keeps running and stays installed", async () => {
  const { program, serve } = prepare("tampered", { tamper: true });
  const relay = await startRelay(serve);
  let child;
  try {
    child = startProgram(desktop, program, ["--relay", relay.tunnel]);
    await until("the failed update in the log", () => /automatic startup update failed/.test(child.stdoutText), 180000);
    assert.match(child.stdoutText, /Prüfsumme \(SHA-256\) des Update-Pakets stimmt nicht überein/);
    assert.equal(child.exitCode, null);
    assert.deepEqual(runningFrom(program), [child.pid]);
    assert.deepEqual(readFileSync(program), readFileSync(OLD));
  } finally {
    await stopAll(program, relay, child);
  }
});
