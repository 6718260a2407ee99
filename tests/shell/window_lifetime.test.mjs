// The real window's shape and its ways to end: the test program on a private Xvfb and
// session bus, looked at with xprop/xwininfo, its tray over D-Bus, closed like a window
// manager closes it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";

import { DEADLINE_MS, exited, startDesktop, stopChild, until } from "./support.mjs";

const BINARY = process.env.NIMBRA_SHELL_WINDOW;
const BAD_VERSION_BINARY = process.env.NIMBRA_SHELL_WINDOW_BAD_VERSION;
const WM_CLOSE = process.env.NIMBRA_WM_CLOSE;

let desktop;

before(async () => {
  assert.ok(BINARY && BAD_VERSION_BINARY && WM_CLOSE, "the test programs are named in the environment");
  desktop = await startDesktop();
});

after(async () => {
  await desktop?.stop();
});

function start(binary = BINARY) {
  const child = spawn(binary, [], { env: desktop.env, stdio: ["ignore", "ignore", "pipe"] });
  child.stderrText = "";
  child.stderr.on("data", (d) => { child.stderrText += d; });
  return child;
}

// The program's main window once it is on screen: its id and what xwininfo says.
async function mainWindow(child) {
  return until("the window on screen", () => {
    const ids = desktop.tool("xdotool", ["search", "--onlyvisible", "--pid", String(child.pid), "--name", "^Nimbra Support$"])
      .trim().split("\n").filter(Boolean);
    for (const id of ids) {
      const info = desktop.tool("xwininfo", ["-id", id]);
      if (/Map State: IsViewable/.test(info) && /Width: 420\b/.test(info)) return { id, info };
    }
    return null;
  });
}

function dbus(args) {
  return desktop.tool("dbus-send", ["--session", "--print-reply", ...args]);
}

// The bus name under which the program's tray item sits.
async function trayOwner(child) {
  return until("the tray item on the bus", () => {
    const names = [...dbus(["--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.ListNames"])
      .matchAll(/string "(:[0-9.]+)"/g)].map((m) => m[1]);
    for (const name of names) {
      try {
        const pid = dbus(["--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetConnectionUnixProcessID", `string:${name}`]);
        if (!new RegExp(`uint32 ${child.pid}\\b`).test(pid)) continue;
        dbus([`--dest=${name}`, "/org/ayatana/NotificationItem/main_tray", "org.freedesktop.DBus.Properties.Get",
          "string:org.kde.StatusNotifierItem", "string:Title"]);
        return name;
      } catch {}
    }
    return null;
  });
}

function trayProperty(owner, property) {
  return dbus([`--dest=${owner}`, "/org/ayatana/NotificationItem/main_tray", "org.freedesktop.DBus.Properties.Get",
    "string:org.kde.StatusNotifierItem", `string:${property}`]);
}

async function expectExit(child, code) {
  let timer;
  const deadline = new Promise((resolve) => { timer = setTimeout(() => resolve("still running"), DEADLINE_MS); });
  const result = await Promise.race([exited(child), deadline]);
  clearTimeout(timer);
  assert.deepEqual(result, { code, signal: null }, child.stderrText);
}

test("the window opens centred at 420x640, no smaller than 400x560, without maximize; the tray carries the title", async () => {
  const child = start();
  try {
    const { id, info } = await mainWindow(child);
    const x = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
    const y = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
    assert.match(info, /Height: 640\b/);
    assert.equal(x, (1280 - 420) / 2);
    assert.equal(y, (1024 - 640) / 2);
    const props = desktop.tool("xprop", ["-id", id, "WM_NAME", "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS", "WM_PROTOCOLS"]);
    assert.match(props, /WM_NAME\(\w+\) = "Nimbra Support"/);
    assert.match(props, /program specified minimum size: 400 by 560/);
    assert.doesNotMatch(props, /maximum size/);
    // Motif hints: the functions field given (flag 1), all functions but maximize (0x1 | 0x10).
    assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x1, 0x11,/);
    assert.match(props, /WM_DELETE_WINDOW/);

    const owner = await trayOwner(child);
    assert.match(trayProperty(owner, "Title"), /string "Nimbra Support"/);
    assert.match(trayProperty(owner, "Id"), /string "main-tray"/);
    assert.match(trayProperty(owner, "Status"), /string "Active"/);
    child.kill("SIGINT");
    await expectExit(child, 0);
  } finally {
    stopChild(child, "SIGKILL");
  }
});

test("SIGTERM ends it with 0", async () => {
  const child = start();
  try {
    await mainWindow(child);
    child.kill("SIGTERM");
    await expectExit(child, 0);
  } finally {
    stopChild(child, "SIGKILL");
  }
});

test("the tray's quit item ends it with 0", async () => {
  const child = start();
  try {
    await mainWindow(child);
    const owner = await trayOwner(child);
    const menuPath = /object path "([^"]+)"/.exec(trayProperty(owner, "Menu"))[1];
    const layout = dbus([`--dest=${owner}`, menuPath, "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1", "array:string:"]);
    // Each item is "int32 <id>" followed by its properties; find the one labelled "Beenden".
    const blocks = layout.split(/(?=int32 \d+\s)/);
    const quit = blocks.find((b) => /string "label"\s+variant\s+string "Beenden"/.test(b));
    assert.ok(quit, layout);
    const itemId = /int32 (\d+)/.exec(quit)[1];
    try {
      dbus([`--dest=${owner}`, menuPath, "com.canonical.dbusmenu.Event", `int32:${itemId}`, "string:clicked",
        "variant:int32:0", "uint32:0"]);
    } catch (e) {
      // The program may end before it answers the click; its exit code tells what happened.
      if (!/NoReply/.test(e.message)) throw e;
    }
    await expectExit(child, 0);
  } finally {
    stopChild(child, "SIGKILL");
  }
});

test("closing the window the window manager's way ends it with 0, once or twice in a row", async () => {
  for (const times of ["1", "2"]) {
    const child = start();
    try {
      const { id } = await mainWindow(child);
      desktop.tool(WM_CLOSE, [id, times]);
      await expectExit(child, 0);
    } finally {
      stopChild(child, "SIGKILL");
    }
  }
});

test("a build whose version text does not parse ends with 101 and one line on standard error", async () => {
  const child = start(BAD_VERSION_BINARY);
  await expectExit(child, 101);
  const lines = child.stderrText.split("\n").filter(Boolean);
  assert.equal(lines.length, 1, child.stderrText);
  assert.match(lines[0], /^error building Nimbra Support application/);
});
