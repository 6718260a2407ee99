// The real window's shape and its ways to end: the test program on a private Xvfb and
// session bus, looked at with xprop/xwininfo, its tray over D-Bus, closed like a window
// manager closes it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { holdPort, startDesktop, stopChild } from "./support.mjs";
import { attachPage, clickTrayItem, expectExit, mainWindow, startInspectable, startProgram, testWaysOut, trayOwner,
  trayProperty } from "./program.mjs";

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

test("the window opens centred at 420x640, no smaller than 400x560, without maximize; the tray carries the title", async () => {
  const child = startProgram(desktop, BINARY);
  try {
    const { id, info } = await mainWindow(desktop, child.pid);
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

    const owner = await trayOwner(desktop, child.pid);
    assert.match(trayProperty(desktop, owner, "Title"), /string "Nimbra Support"/);
    assert.match(trayProperty(desktop, owner, "Id"), /string "main-tray"/);
    assert.match(trayProperty(desktop, owner, "Status"), /string "Active"/);
    child.kill("SIGINT");
    await expectExit(child, 0);
  } finally {
    stopChild(child, "SIGKILL");
  }
});

testWaysOut(() => desktop, { binary: BINARY, badVersionBinary: BAD_VERSION_BINARY, wmClose: WM_CLOSE, quitLabel: "Beenden" });

test("a call still under way when the tray's quit ends the window answers after the end without harm", async () => {
  const free = await holdPort();
  await free.release();
  const child = startInspectable(desktop, BINARY, [], free.port);
  let page;
  try {
    page = await attachPage(desktop, child.pid, free.port);
    // The answer comes 1.5 s later, from another thread, when the window is long gone.
    await page.run("window.nimbra.invoke('slow_echo', { ms: 1500 }); return true;");
    clickTrayItem(desktop, await trayOwner(desktop, child.pid), "Beenden");
    await expectExit(child, 0);
    assert.match(child.stderrText, /^1 slow call\(s\) answered$/m);
    assert.doesNotMatch(child.stderrText, /AddressSanitizer|runtime error/);
  } finally {
    await page?.stop();
    stopChild(child, "SIGKILL");
  }
});
