// Nimbra-Support's window mode, the real program on a private Xvfb and session bus: its
// tray, its first session at our relay, each orderly way out ending with 0, a build that
// cannot describe itself ending with 101, and relaunch_app handing over to a second real
// instance.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { exited, listeningPortOf, startDesktop, stopChild, until } from "./support.mjs";
import { expectExit, mainWindow, startProgram, testWaysOut, trayMenu, trayOwner, trayProperty, windowsOf } from "./program.mjs";

const BINARY = process.env.NIMBRA_SUPPORT;
const BAD_VERSION_BINARY = process.env.NIMBRA_SUPPORT_BAD_VERSION;
const WM_CLOSE = process.env.NIMBRA_WM_CLOSE;
const RELAY = process.env.NIMBRA_RELAY;

let desktop;

before(async () => {
  assert.ok(BINARY && BAD_VERSION_BINARY && WM_CLOSE && RELAY, "the programs are named in the environment");
  desktop = await startDesktop();
});

after(async () => {
  await desktop?.stop();
});

test("the tray carries the product name and the two items; SIGINT ends the program with 0", async () => {
  const child = startProgram(desktop, BINARY);
  try {
    await mainWindow(desktop, child.pid);
    const owner = await trayOwner(desktop, child.pid);
    // The product's name, followed by the session's state once that was pushed.
    assert.match(trayProperty(desktop, owner, "Title"), /string "Nimbra Support( · [^"]+)?"/);
    assert.match(trayProperty(desktop, owner, "Id"), /string "main-tray"/);
    assert.deepEqual(trayMenu(desktop, owner).labels, ["Fenster anzeigen", "Fenster schließen"]);
    await until("the start-up event in the log", () => /startup permission & service check/.test(child.stdoutText));
    assert.match(child.stdoutText, /perms=PermissionStatus \{ platform: "windows", screen_recording: true, accessibility: true, needs_setup: false \}/);
    assert.match(child.stdoutText, /initial_svc_status=\w+/);
    child.kill("SIGINT");
    await expectExit(child, 0);
  } finally {
    stopChild(child, "SIGKILL");
  }
});

test("the first session registers at the relay and its code shows in the tray; closing the window ends it for good with 0",
  async () => {
    const relay = spawn(RELAY, ["--listen", "127.0.0.1:0"], { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" },
      stdio: ["ignore", "pipe", "inherit"] });
    relay.stdoutText = "";
    relay.stdout.on("data", (d) => { relay.stdoutText += d; });
    let child;
    try {
      const tunnel = await until("the relay's tunnel URL", () => {
        const end = relay.stdoutText.indexOf("\n");
        return end > 0 ? relay.stdoutText.slice(0, end) : null;
      });
      child = startProgram(desktop, BINARY, ["--relay", tunnel]);
      const { id } = await mainWindow(desktop, child.pid);
      const owner = await trayOwner(desktop, child.pid);
      await until("the session code in the tray's title",
        () => /string "Nimbra Support · Bereit · Code [0-9A-Za-z][^"]*"/.test(trayProperty(desktop, owner, "Title")), 120000);
      desktop.tool(WM_CLOSE, [id, "1"]);
      await expectExit(child, 0);
      // A final stop: the relay is told that the session ended.
      await until("close_session in the relay's log", () => /close_session/.test(relay.stdoutText));
    } finally {
      if (child) stopChild(child, "SIGKILL");
      stopChild(relay);
      await exited(relay);
    }
  });

testWaysOut(() => desktop, { binary: BINARY, badVersionBinary: BAD_VERSION_BINARY, wmClose: WM_CLOSE,
  quitLabel: "Fenster schließen" });

// Whether process `pid` has ended (gone, or a zombie nobody reaps).
function ended(pid) {
  try {
    return /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return true;
  }
}

test("relaunch_app starts a second real instance without arguments and the first ends with 0", async () => {
  // The driver starts the first instance through a script that records its exit code.
  const exitFile = join(desktop.home, "first-exit");
  const pidFile = join(desktop.home, "first-pid");
  const wrapper = join(desktop.home, "first.sh");
  writeFileSync(wrapper, `#!/bin/sh\n"${BINARY}" --relay wss://relay.invalid --read-only "$@" &\nchild=$!\n` +
    `echo $child > "${pidFile}"\nwait $child\necho $? > "${exitFile}"\n`);
  chmodSync(wrapper, 0o755);
  const driver = spawn("WebKitWebDriver", ["--port=0"], { env: { ...desktop.env, NIMBRA_WEBDRIVER: "1" },
    stdio: ["ignore", "ignore", "inherit"] });
  let second;
  try {
    const port = await until("the driver's port", () => listeningPortOf(driver.pid));
    const url = `http://127.0.0.1:${port}`;
    const wd = async (method, path, body) => {
      const response = await fetch(`${url}${path}`, { method, headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body) });
      const json = await response.json();
      if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
      return json.value;
    };
    const created = await until("a session", () => wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: wrapper, args: [] } } } }), 120000);
    const session = created.sessionId;
    await until("the page to load", () => wd("POST", `/session/${session}/execute/sync`,
      { script: "return document.body && document.body.dataset.ready === 'true';", args: [] }));
    const first = Number(readFileSync(pidFile, "utf8"));
    // The answer may never come: the page goes with the first instance.
    wd("POST", `/session/${session}/execute/async`, { script: `const done = arguments[0];
      window.nimbra.invoke('relaunch_app', {}).then(() => done('ok'), (e) => done('err:' + e));`, args: [] })
      .catch(() => {});
    await until("the first instance's exit", () => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim() !== "");
    assert.equal(readFileSync(exitFile, "utf8").trim(), "0");
    const id = await until("a window of a second instance", () => {
      for (const w of windowsOf(desktop, null)) {
        const pid = Number(desktop.tool("xdotool", ["getwindowpid", w]).trim());
        if (pid && pid !== first) return w;
      }
      return null;
    });
    second = Number(desktop.tool("xdotool", ["getwindowpid", id]).trim());
    const args = readFileSync(`/proc/${second}/cmdline`, "utf8").split("\0").filter(Boolean);
    assert.equal(args.length, 1, args.join(" "));
    assert.equal(readlinkSync(`/proc/${second}/exe`), realpathSync(BINARY));
    await wd("DELETE", `/session/${session}`).catch(() => {});
  } finally {
    if (second && !ended(second)) {
      process.kill(second, "SIGINT");
      await until("the second instance's exit", () => ended(second));
    }
    stopChild(driver);
    await exited(driver);
  }
});
