// The page in Debian's chromium over the test bridge with the application's own command
// table: the window's commands answer the page as in window "main", in local mode, with the
// configuration from a temporary user folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { openBrowser } from "../browser/client/support/chromium.mjs";
import { listeningPort } from "../browser/client/support/desktop.mjs";
import { exited } from "./support.mjs";

const BINARY = process.env.NIMBRA_TEST_BRIDGE_APP;

let home;
let bridge;
let log = "";
let browser;
let base;

const invoke = (page, cmd, args = {}) =>
  page.evaluate(([cmd, args]) =>
    window.nimbra.invoke(cmd, args).then((ok) => ({ ok: ok === undefined ? null : ok }), (err) => ({ err, type: typeof err })),
  [cmd, args]);

before(async () => {
  assert.ok(BINARY, "NIMBRA_TEST_BRIDGE_APP names the bridge program");
  home = mkdtempSync(join(tmpdir(), "nimbra-bridge-app-"));
  const configDir = join(home, "config", "nimbra-support");
  mkdirSync(configDir, { recursive: true });
  writeFileSync(join(configDir, "config.json"), JSON.stringify({ relay_url: "https://relay.test.example", auto_accept: true }));
  mkdirSync(join(home, "programdata"));
  bridge = spawn(BINARY, ["--port=0"], {
    env: {
      PATH: process.env.PATH, LC_ALL: "C.UTF-8", HOME: home, XDG_CONFIG_HOME: join(home, "config"),
      ProgramData: join(home, "programdata"),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  bridge.stderr.on("data", (d) => (log += d));
  base = `http://127.0.0.1:${await listeningPort(bridge, () => log)}`;
  const script = await (await fetch(`${base}/__bridge/bridge.js`)).text();
  browser = await openBrowser();
  await browser.context.addInitScript({ content: script });
});

after(async () => {
  await browser?.close();
  if (bridge && bridge.exitCode === null && bridge.signalCode === null) {
    bridge.kill("SIGTERM");
    await exited(bridge);
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the application's commands answer the page: state, permissions, configuration, update state", async () => {
  const page = await browser.context.newPage();
  await page.goto(`${base}/`, { waitUntil: "load" });
  await page.waitForFunction(() => window.nimbra !== undefined, null, { timeout: 60000 });

  const state = await invoke(page, "get_state");
  assert.ok(state.ok, JSON.stringify(state));
  assert.equal(state.ok.phase, "idle");
  assert.equal(state.ok.relay_url, "wss://relay.invalid");
  assert.equal(Object.keys(state.ok).length, 19);

  assert.deepEqual(await invoke(page, "get_permissions"),
    { ok: { platform: "windows", screen_recording: true, accessibility: true, needs_setup: false } });
  const config = await invoke(page, "get_config");
  assert.equal(config.ok.relay_url, "https://relay.test.example");
  assert.equal(config.ok.auto_accept, true);
  assert.equal((await invoke(page, "get_update_state")).ok.phase, "idle");
  assert.deepEqual(await invoke(page, "get_logs"), { ok: [] });
  assert.deepEqual(await invoke(page, "get_chat"), { ok: [] });

  // An input that cannot be read is refused with a plain text, and nothing ran.
  for (const [cmd, args, text] of [
    ["start_session", { readOnly: true },
      "invalid args `relayUrl` for command `start_session`: command start_session missing required key relayUrl"],
    ["send_chat", { text: 5 }, "invalid args `text` for command `send_chat`: invalid type: integer `5`, expected a string"],
  ]) assert.deepEqual(await invoke(page, cmd, args), { err: text, type: "string" }, cmd);
  // A chat without a session is refused with the controller's text.
  assert.deepEqual(await invoke(page, "send_chat", { text: "Hallo" }),
    { err: "Keine aktive Verbindung zum Support-Server.", type: "string" });
  assert.equal((await invoke(page, "get_state")).ok.phase, "idle");
  await page.close();
});
