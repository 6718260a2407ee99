// Nimbra-Support's window mode, the real program on a private Xvfb and session bus: its
// tray, its first session at our relay, each orderly way out ending with 0, a build that
// cannot describe itself ending with 101, and relaunch_app handing over to a second real
// instance.
import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startDesktop, startRelay, stopChild, until } from "./support.mjs";
import { driveSession, expectExit, mainWindow, startProgram, testWaysOut, trayMenu, trayOwner, trayProperty, windowsOf }
  from "./program.mjs";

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

// The program started by WebKitWebDriver through a script that records its pid and exit code
// under `name`, with `args` before the driver's own: the driver's calls, the page's scripts,
// and the first instance's pid and exit code (null while it runs).
async function drive(name, args) {
  const exitFile = join(desktop.home, `${name}-exit`);
  const pidFile = join(desktop.home, `${name}-pid`);
  const wrapper = join(desktop.home, `${name}.sh`);
  const quoted = args.map((a) => `'${a}'`).join(" ");
  writeFileSync(wrapper, `#!/bin/sh\n"${BINARY}" ${quoted} "$@" &\nchild=$!\n` +
    `echo $child > "${pidFile}"\nwait $child\necho $? > "${exitFile}"\n`);
  chmodSync(wrapper, 0o755);
  const driven = await driveSession(desktop, { env: { NIMBRA_WEBDRIVER: "1" },
    browserOptions: { binary: wrapper, args: [] } });
  return {
    ...driven,
    pid: () => Number(readFileSync(pidFile, "utf8")),
    exitCode: () => (existsSync(exitFile) && readFileSync(exitFile, "utf8").trim() !== "" ?
      Number(readFileSync(exitFile, "utf8")) : null),
  };
}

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

test("the first session registers at our relay and shows in the tray and the page; a supporter's request brings the " +
  "hidden window forward, \"Annehmen\" reaches the relay, \"Code kopieren\" fills the X clipboard; closing ends it " +
  "for good with 0", async () => {
  const relay = await startRelay(RELAY);
  let driven;
  try {
    driven = await drive("journey", ["--relay", relay.tunnel]);
    const { run, invoke } = driven;
    // From here on the page reports every uncaught error and policy violation.
    await run(`window.__troubles = [];
      addEventListener('error', (e) => __troubles.push('error: ' + e.message));
      addEventListener('unhandledrejection', (e) => __troubles.push('rejection: ' + e.reason));
      document.addEventListener('securitypolicyviolation', (e) => __troubles.push('policy: ' + e.violatedDirective));
      return true;`);
    // The module ran under the policy (the page is ready) and its stylesheet applies.
    assert.deepEqual(await run(`return [location.href, document.title, getComputedStyle(document.querySelector('header')).height];`),
      ["app://localhost/index.html", "Nimbra Remote Support", "64px"]);
    const { id } = await mainWindow(desktop, driven.pid());
    const owner = await trayOwner(desktop, driven.pid());
    await until("the session code in the tray's title",
      () => /string "Nimbra Support · Bereit · Code [0-9A-Za-z][^"]*"/.test(trayProperty(desktop, owner, "Title")), 120000);
    await until("the registration in the relay's log", () => relay.controls("register").length === 1);
    const state = (await invoke("get_state")).ok;
    await until("the code on the page", async () => (await run("return document.getElementById('session-code').textContent;"))
      .trim() === state.session_code);

    // The window out of sight, the focus elsewhere.
    desktop.tool("xdotool", ["windowunmap", "--sync", id]);
    assert.doesNotMatch(desktop.tool("xwininfo", ["-id", id]), /IsViewable/);
    assert.notEqual(focused(), Number(id));
    // A supporter opens the session's address at the relay: the relay asks the PC.
    const viewer = `${relay.base}${new URL(state.viewer_url, relay.base).pathname}?name=${encodeURIComponent("Erika Müller")}`;
    const waiting = await fetch(viewer);
    assert.equal(waiting.status, 200);
    await until("the window brought forward with the focus", () =>
      /Map State: IsViewable/.test(desktop.tool("xwininfo", ["-id", id])) && focused() === Number(id));
    const pending = await until("the pending request in the state", async () => (await invoke("get_state")).ok.pending_request);
    assert.equal(pending.supporter_name, "Erika Müller");
    await until("the request dialog", () => run(`const d = document.querySelector('[role="dialog"]');
      return !!d && d.textContent.includes('Erika Müller möchte sich mit diesem Gerät verbinden.');`));

    await driven.click(".dialog-buttons button:first-child");
    await until("the decision at the relay", () => relay.controls("session_decision").length === 1);
    assert.deepEqual(relay.controls("session_decision").map((m) => [m.request_id, m.accepted]), [[pending.request_id, true]]);
    await until("the dialog gone", () => run("return document.querySelector('[role=\"dialog\"]') === null;"));
    assert.equal((await invoke("get_state")).ok.pending_request, null);

    await driven.click(".code-card button");
    await until("'Kopiert' on the button", () => run("return document.querySelector('.code-card button').textContent.includes('Kopiert');"));
    await until("the code on the X clipboard", () =>
      desktop.tool("xclip", ["-selection", "clipboard", "-o"]) === state.session_code);

    assert.deepEqual(await run("return window.__troubles;"), []);
    assert.equal(await run("return document.querySelector('.notice[data-kind=\"error\"]');"), null);

    desktop.tool(WM_CLOSE, [id, "1"]);
    await until("the program's exit", () => driven.exitCode() !== null);
    assert.equal(driven.exitCode(), 0);
    // A final stop: the relay is told that the session ended.
    await until("close_session in the relay's log", () => relay.controls("close_session").length === 1);
  } finally {
    if (driven) {
      if (driven.exitCode() === null) process.kill(driven.pid(), "SIGKILL");
      await driven.stop();
    }
    await relay.stop();
  }
});

testWaysOut(() => desktop, { binary: BINARY, badVersionBinary: BAD_VERSION_BINARY, wmClose: WM_CLOSE,
  quitLabel: "Fenster schließen" });

// The window that has the keyboard focus.
function focused() {
  return Number(desktop.tool("xdotool", ["getwindowfocus"]).trim());
}

// Whether process `pid` has ended (gone, or a zombie nobody reaps).
function ended(pid) {
  try {
    return /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return true;
  }
}

test("relaunch_app starts a second real instance without arguments and the first ends with 0", async () => {
  const driven = await drive("first", ["--relay", "wss://relay.invalid", "--read-only"]);
  let second;
  try {
    const first = driven.pid();
    // The answer may never come: the page goes with the first instance.
    driven.runAsync(`const done = arguments[0];
      window.nimbra.invoke('relaunch_app', {}).then(() => done('ok'), (e) => done('err:' + e));`).catch(() => {});
    await until("the first instance's exit", () => driven.exitCode() !== null);
    assert.equal(driven.exitCode(), 0);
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
  } finally {
    if (second && !ended(second)) {
      process.kill(second, "SIGINT");
      await until("the second instance's exit", () => ended(second));
    }
    await driven.stop();
  }
});
