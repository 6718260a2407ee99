// The real window: the shell's test program on a private Xvfb and a private session bus,
// driven through WebKitWebDriver. Nothing lands in the user's folders: HOME and the XDG
// folders point into a temporary folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startXvfb } from "../browser/client/support/desktop.mjs";

const BINARY = process.env.NIMBRA_SHELL_WINDOW;
const DEADLINE_MS = 60000;

let home;
let xvfb;
let bus;
let driver;
let driverUrl;
let session;
let env;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until(what, probe, timeoutMs = DEADLINE_MS) {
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

// The TCP port a process listens on, from /proc (the driver picks it with --port=0).
function listeningPortOf(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === "0A" && inodes.has(f[9])) return parseInt(f[1].split(":").pop(), 16);
    }
  }
  return 0;
}

function startBus(dir) {
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=unix:path=${join(dir, "bus")}`,
    "--print-address=1"], { stdio: ["ignore", "pipe", "inherit"] });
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

async function wd(method, path, body) {
  const response = await fetch(`${driverUrl}${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const run = (script, args = []) => wd("POST", `/session/${session}/execute/sync`, { script, args });
const runAsync = (script, args = []) => wd("POST", `/session/${session}/execute/async`, { script, args });

// Calls a command in the page; gives {ok} or {err} as the page sees them.
const invoke = (cmd, args = {}) =>
  runAsync(
    `const [cmd, args, done] = arguments;
     window.nimbra.invoke(cmd, args).then((ok) => done({ ok: ok === undefined ? null : ok }),
                                          (err) => done({ err, type: typeof err }));`,
    [cmd, args],
  );

function stopChild(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
}

before(async () => {
  assert.ok(BINARY, "NIMBRA_SHELL_WINDOW names the test program");
  home = mkdtempSync(join(tmpdir(), "nimbra-shell-"));
  for (const d of ["home", "config", "data", "cache", "runtime", "bus"]) mkdirSync(join(home, d), { mode: 0o700 });
  xvfb = await startXvfb(1280, 1024);
  bus = await startBus(join(home, "bus"));
  env = {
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
    NIMBRA_WEBDRIVER: "1",
    // The toolkit keeps caches for the process's life; leak reports would be its, not ours.
    ASAN_OPTIONS: "detect_leaks=0",
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
  };
  driver = spawn("WebKitWebDriver", ["--port=0"], { env, stdio: ["ignore", "inherit", "inherit"] });
  const port = await until("the driver's port", () => listeningPortOf(driver.pid));
  driverUrl = `http://127.0.0.1:${port}`;
  const created = await until("a session", () =>
    wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: BINARY, args: [] } } },
    }), 120000);
  session = created.sessionId;
  await until("the page to load", () => run("return document.body && document.body.dataset.ready === 'true';"));
});

after(async () => {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
  stopChild(driver);
  stopChild(bus?.child);
  await xvfb?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the page loads from the app scheme under the content security policy", async () => {
  const facts = await run(`return { href: location.href, secure: isSecureContext, title: document.title,
    update: document.getElementById('update-state').textContent,
    permissions: document.getElementById('permissions').textContent };`);
  assert.equal(facts.href, "app://localhost/index.html");
  assert.equal(facts.secure, true);
  assert.equal(facts.title, "Nimbra Support");
  assert.deepEqual(JSON.parse(facts.update).phase, "idle");
  assert.deepEqual(JSON.parse(facts.permissions), { platform: "windows" });
  // An inline script is refused by the policy and reported as a violation.
  const inline = await runAsync(`const done = arguments[0];
    document.addEventListener('securitypolicyviolation', (e) => done({ blocked: e.violatedDirective, ran: !!window.__inlineRan }));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.append(s);`);
  assert.match(inline.blocked, /^script-src/);
  assert.equal(inline.ran, false);
  assert.equal(await run("return window.__inlineRan === undefined;"), true);
});

test("invokes round-trip with answers and plain-text refusals", async () => {
  assert.deepEqual(await invoke("echo", { a: 1, b: ["x"] }), { ok: { a: 1, b: ["x"] } });
  assert.deepEqual(await invoke("deferred_echo", { later: true }), { ok: { later: true } });
  assert.deepEqual(await invoke("plugin:app|version"), { ok: "0.5.2" });
  assert.deepEqual(await invoke("plugin:app|name"), { ok: "Nimbra Support" });
  assert.deepEqual(await invoke("plugin:window|title"), { ok: "Nimbra Support" });
  const size = await invoke("plugin:window|inner_size");
  assert.ok(size.ok.width > 0 && size.ok.height > 0, JSON.stringify(size));
  const refusals = [
    ["fail", "plain failure text"],
    ["drop", "the command ended without an answer"],
    ["no_such_command", "Command no_such_command not found"],
    ["plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"],
    ["plugin:app|exit", "Command plugin:app|exit not allowed by ACL"],
    ["plugin:webview|internal_toggle_devtools", "Command plugin:webview|internal_toggle_devtools is not supported by this shell"],
    ["plugin:event|listen", "invalid args `event` for command `plugin:event|listen`: missing"],
  ];
  for (const [cmd, text] of refusals) assert.deepEqual(await invoke(cmd, cmd === "plugin:window|set_title" ? { title: "x" } : {}),
    { err: text, type: "string" }, cmd);
  assert.deepEqual(await run("return document.title;"), "Nimbra Support");
});

test("listen receives an emitted event, and unlisten ends it", async () => {
  const got = await runAsync(`const done = arguments[0];
    window.nimbra.listen('update-state', (payload) => done(payload))
      .then(() => window.nimbra.invoke('emit_update_state', {}));`);
  assert.equal(got.phase, "checking");
  assert.equal(got.current_version, "0.5.2");
  // The page's own handlers (the placeholder page lists every event) saw it too.
  await until("the event in the page's list", () =>
    run("return [...document.querySelectorAll('#events li')].some((li) => li.textContent.startsWith('update-state:'));"));
  const after = await runAsync(`const done = arguments[0];
    let calls = 0;
    window.nimbra.listen('update-state', () => calls++).then(async (unlisten) => {
      await unlisten();
      await window.nimbra.invoke('emit_update_state', {});
      // A second listener still registered proves the event went out after the unlisten.
      await new Promise((resolve) => window.nimbra.listen('update-state', resolve)
        .then(() => window.nimbra.invoke('emit_update_state', {})));
      done(calls);
    });`);
  assert.equal(after, 0);
});
