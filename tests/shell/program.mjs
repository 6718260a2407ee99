// A window program on the private desktop: starting it, finding its window, its tray item
// as a tray host sees it over the private session bus, its exit code, and the tests of the
// ways out that every such program must pass.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { test } from "node:test";

import { DEADLINE_MS, exited, listeningPortsOf, stopChild, until } from "./support.mjs";

// Starts `binary` on the desktop; its output collects in stdoutText and stderrText.
export function startProgram(desktop, binary, args = []) {
  const child = spawn(binary, args, { env: { ...desktop.env, NO_COLOR: "1" }, stdio: ["ignore", "pipe", "pipe"] });
  child.stdoutText = "";
  child.stderrText = "";
  child.stdout.on("data", (d) => { child.stdoutText += d; });
  child.stderr.on("data", (d) => { child.stderrText += d; });
  return child;
}

// Starts `binary` like `startProgram` with WebKit's inspector server on loopback port `port`
// and automation allowed, so that `attachPage` can reach its page. A program it starts (an
// update's new version) inherits both, the port included: while the first still listens
// there, the second cannot.
export function startInspectable(desktop, binary, args, port) {
  const child = spawn(binary, args, {
    env: { ...desktop.env, NO_COLOR: "1", NIMBRA_WEBDRIVER: "1", WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
    stdio: ["ignore", "pipe", "pipe"] });
  child.stdoutText = "";
  child.stderrText = "";
  child.stdout.on("data", (d) => { child.stdoutText += d; });
  child.stderr.on("data", (d) => { child.stderrText += d; });
  return child;
}

// A WebKitWebDriver session on the program's page: `driverArgs` for the driver (beside its
// port), `browserOptions` for the session, `deleteOnStop` whether stopping ends the session
// (which may close the window) before the driver. Gives the driver's calls (`wd`, `session`),
// the page's scripts (`run`, `runAsync`), `invoke` ({ok} or {err} as the page sees them),
// `click`, and `follow`/`seen` for the page's "update-state" events.
export async function driveSession(desktop, { driverArgs = [], env = {}, browserOptions = {}, deleteOnStop = true }) {
  const driver = spawn("WebKitWebDriver", ["--port=0", ...driverArgs], { env: { ...desktop.env, ...env },
    stdio: ["ignore", "ignore", "inherit"] });
  try {
    const driverPort = await until("the driver's port", () => listeningPortsOf(driver.pid)[0]);
    const url = `http://127.0.0.1:${driverPort}`;
    const wd = async (method, path, body) => {
      const response = await fetch(`${url}${path}`, { method, headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body) });
      const json = await response.json();
      if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
      return json.value;
    };
    const created = await until("a session", () => wd("POST", "/session",
      { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": browserOptions } } }), 120000);
    const session = created.sessionId;
    const run = (script, args = []) => wd("POST", `/session/${session}/execute/sync`, { script, args });
    const runAsync = (script, args = []) => wd("POST", `/session/${session}/execute/async`, { script, args });
    await until("the page to load", () => run("return !!document.body && document.body.dataset.ready === 'true';"));
    return {
      wd, session, run, runAsync,
      invoke: (cmd, args = {}) => runAsync(`const [cmd, args, done] = arguments;
        window.nimbra.invoke(cmd, args).then((ok) => done({ ok: ok === undefined ? null : ok }), (err) => done({ err }));`,
      [cmd, args]),
      // Clicks the element that `css` finds the way a user does, through the driver.
      async click(css) {
        const element = await wd("POST", `/session/${session}/element`, { using: "css selector", value: css });
        await wd("POST", `/session/${session}/element/${Object.values(element)[0]}/click`, {});
      },
      // From now on the page keeps its "update-state" events; `seen` gives them.
      async follow() {
        await run(`window.__seen = [];
          window.nimbra.listen('update-state', (s) => window.__seen.push(s)).then(() => { window.__following = true; });
          return true;`);
        await until("the page's listener", () => run("return window.__following === true;"));
      },
      seen: () => run("return window.__seen;"),
      async stop() {
        if (deleteOnStop) await wd("DELETE", `/session/${session}`).catch(() => {});
        stopChild(driver);
        await exited(driver);
      },
    };
  } catch (e) {
    stopChild(driver);
    await exited(driver);
    throw e;
  }
}

// The page of the running process `pid`, started (by whoever) as `startInspectable` starts
// it with `port`, through a driver attached to it; stopping leaves the page as it is.
export async function attachPage(desktop, pid, port) {
  await until("the program's inspector server", () => listeningPortsOf(pid).includes(port), 120000);
  return driveSession(desktop, { driverArgs: [`--target=127.0.0.1:${port}`], deleteOnStop: false });
}

// The ids of the visible windows titled "Nimbra Support" of process `pid` (any process: null).
export function windowsOf(desktop, pid) {
  const args = ["search", "--onlyvisible", "--name", "^Nimbra Support$"];
  if (pid) args.splice(2, 0, "--pid", String(pid));
  try {
    return desktop.tool("xdotool", args).trim().split("\n").filter(Boolean);
  } catch {
    return [];  // xdotool fails when it finds nothing
  }
}

// The program's main window once it is on screen at its start size: its id and what
// xwininfo says.
export async function mainWindow(desktop, pid) {
  return until("the window on screen", () => {
    for (const id of windowsOf(desktop, pid)) {
      const info = desktop.tool("xwininfo", ["-id", id]);
      if (/Map State: IsViewable/.test(info) && /Width: 420\b/.test(info)) return { id, info };
    }
    return null;
  });
}

const ITEM_PATH = "/org/ayatana/NotificationItem/main_tray";

export function dbus(desktop, args) {
  return desktop.tool("dbus-send", ["--session", "--print-reply", ...args]);
}

export function trayProperty(desktop, owner, property) {
  return dbus(desktop, [`--dest=${owner}`, ITEM_PATH, "org.freedesktop.DBus.Properties.Get",
    "string:org.kde.StatusNotifierItem", `string:${property}`]);
}

// The bus name under which process `pid` shows its tray item.
export async function trayOwner(desktop, pid) {
  return until("the tray item on the bus", () => {
    const names = [...dbus(desktop, ["--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.ListNames"])
      .matchAll(/string "(:[0-9.]+)"/g)].map((m) => m[1]);
    for (const name of names) {
      try {
        const owner = dbus(desktop, ["--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetConnectionUnixProcessID",
          `string:${name}`]);
        if (!new RegExp(`uint32 ${pid}\\b`).test(owner)) continue;
        trayProperty(desktop, name, "Title");
        return name;
      } catch {}
    }
    return null;
  });
}

// The menu's layout text and the labels of its items, in order.
export function trayMenu(desktop, owner) {
  const path = /object path "([^"]+)"/.exec(trayProperty(desktop, owner, "Menu"))[1];
  const layout = dbus(desktop, [`--dest=${owner}`, path, "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1",
    "array:string:"]);
  const labels = [...layout.matchAll(/string "label"\s+variant\s+string "([^"]*)"/g)].map((m) => m[1]);
  return { path, layout, labels };
}

// Clicks the menu item labelled `label` as a tray host does.
export function clickTrayItem(desktop, owner, label) {
  const { path, layout } = trayMenu(desktop, owner);
  // Each item is "int32 <id>" followed by its properties.
  const item = layout.split(/(?=int32 \d+\s)/).find((b) => b.includes(`string "label"`) &&
    new RegExp(`string "label"\\s+variant\\s+string "${label}"`).test(b));
  assert.ok(item, layout);
  const id = /int32 (\d+)/.exec(item)[1];
  try {
    dbus(desktop, [`--dest=${owner}`, path, "com.canonical.dbusmenu.Event", `int32:${id}`, "string:clicked",
      "variant:int32:0", "uint32:0"]);
  } catch (e) {
    // The program may end before it answers the click; its exit code tells what happened.
    if (!/NoReply/.test(e.message)) throw e;
  }
}

export async function expectExit(child, code) {
  let timer;
  const deadline = new Promise((resolve) => { timer = setTimeout(() => resolve("still running"), DEADLINE_MS); });
  const result = await Promise.race([exited(child), deadline]);
  clearTimeout(timer);
  assert.deepEqual(result, { code, signal: null }, child.stderrText);
}

// SIGTERM, the tray's quit item, closing the window once or twice the window manager's way:
// each ends the program with 0; a build whose version text does not parse ends with 101.
export function testWaysOut(desktop, { binary, badVersionBinary, wmClose, quitLabel }) {
  const withProgram = async (check) => {
    const child = startProgram(desktop(), binary);
    try {
      await check(child);
    } finally {
      stopChild(child, "SIGKILL");
    }
  };

  test("SIGTERM ends it with 0", () => withProgram(async (child) => {
    await mainWindow(desktop(), child.pid);
    child.kill("SIGTERM");
    await expectExit(child, 0);
  }));

  test("the tray's quit item ends it with 0", () => withProgram(async (child) => {
    await mainWindow(desktop(), child.pid);
    clickTrayItem(desktop(), await trayOwner(desktop(), child.pid), quitLabel);
    await expectExit(child, 0);
  }));

  for (const times of ["1", "2"]) {
    test(`closing the window the window manager's way ${times} time(s) in a row ends it with 0`, () =>
      withProgram(async (child) => {
        const { id } = await mainWindow(desktop(), child.pid);
        desktop().tool(wmClose, [id, times]);
        await expectExit(child, 0);
      }));
  }

  test("a build whose version text does not parse ends with 101 and one line on standard error", async () => {
    const child = startProgram(desktop(), badVersionBinary);
    await expectExit(child, 101);
    const lines = child.stderrText.split("\n").filter(Boolean);
    assert.equal(lines.length, 1, child.stderrText);
    assert.match(lines[0], /^error building Nimbra Support application/);
  });
}
