// The German page in Debian's chromium over the test bridge with the application's own
// command table, its real session controller, the real pylk on a private Xvfb and our relay:
// what a user does on the page reaches the relay and config.json, and what the relay says
// reaches the page.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startXvfb } from "../browser/client/support/desktop.mjs";
import { openBridgeApp, recordTraffic } from "./bridge_app.mjs";
import { exited, startRelay, stopChild, until } from "./support.mjs";

const BINARY = process.env.NIMBRA_TEST_BRIDGE_APP;
const PYLK = process.env.PYLK_BINARY;
const RELAY = process.env.NIMBRA_RELAY;
const SESSION_DEADLINE_MS = 120000;

let home;
let xvfb;
let relay;
let bridge;
let browser;
let page;
let configFile;

// Every command the page sent over the bridge's socket with its answer, in the order of
// the answers: {cmd, ok} or {cmd, err}.
const answered = [];

const invoke = (cmd, args = {}) => page.evaluate(([cmd, args]) =>
  window.nimbra.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err })), [cmd, args]);
const codeShown = () => page.locator("#session-code").innerText();
const readConfig = () => JSON.parse(readFileSync(configFile, "utf8"));

// Waits until the page shows a session code of a connected session, and gives it.
async function shownCode() {
  await page.locator("#phase-badge", { hasText: "Bereit" }).waitFor({ timeout: SESSION_DEADLINE_MS });
  const code = (await codeShown()).trim();
  assert.match(code, /\d/);
  return code;
}

before(async () => {
  assert.ok(BINARY && PYLK && RELAY, "the programs are named in the environment");
  home = mkdtempSync(join(tmpdir(), "nimbra-bridge-session-"));
  mkdirSync(join(home, "programdata"));
  xvfb = await startXvfb(640, 480);
  relay = await startRelay(RELAY);
  // No relay of its own: a session goes to the relay the bridge was started with.
  ({ bridge, browser, page, configFile } = await openBridgeApp(BINARY, [`--relay=${relay.tunnel}`, `--pylk=${PYLK}`], {
    home,
    config: { auto_accept: false, audio_enabled: false, autostart: false },
    env: { DISPLAY: xvfb.display, ProgramData: join(home, "programdata") },
    onSocket: recordTraffic(answered),
  }));
});

after(async () => {
  await browser?.close();
  if (bridge) {
    stopChild(bridge);
    await exited(bridge);
  }
  await relay?.stop();
  await xvfb?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the start-up calls answer the page: an idle state, the configuration, the update and service state", async () => {
  // The listeners first, then the start-up commands.
  const got = answered.filter((a) => a.cmd !== "plugin:event|listen");
  assert.deepEqual(answered.slice(0, 4).map((a) => a.cmd), Array(4).fill("plugin:event|listen"));
  const startup = ["get_state", "get_config", "get_update_state", "get_service_status", "get_permissions"];
  assert.deepEqual(got.map((a) => a.cmd).sort(), [...startup].sort(), JSON.stringify(got));
  for (const a of got) assert.ok("ok" in a, JSON.stringify(a));
  const by = Object.fromEntries(got.map((a) => [a.cmd, a.ok]));
  assert.equal(by.get_state.phase, "idle");
  assert.equal(by.get_state.relay_url, relay.tunnel);
  assert.equal(by.get_config.auto_accept, false);
  assert.equal(by.get_config.relay_url, null);
  assert.equal(by.get_update_state.phase, "idle");
  assert.ok(["not_supported", "not_installed", "stopped", "starting", "running", "stopping"].includes(by.get_service_status),
    by.get_service_status);
  assert.equal(by.get_permissions.platform, "windows");
  // What the page made of them.
  assert.equal((await page.locator("#phase-badge").innerText()).trim(), "Getrennt");
  assert.equal((await codeShown()).trim(), "---- ----");
  assert.equal((await page.locator("#main-button").innerText()).trim(), "Dienst starten");
  assert.equal(await page.locator("#relay-url").count(), 0);
  assert.deepEqual(browser.errors, []);
});

test("the main button starts a session at the relay, the code shows, and the button stops it", async () => {
  await page.locator("#main-button").click();
  await until("the registration at the relay", () => relay.controls("register").length === 1, SESSION_DEADLINE_MS);
  const code = await shownCode();
  const state = (await invoke("get_state")).ok;
  assert.equal(state.session_code, code);
  assert.equal(state.relay_url, relay.tunnel);
  // Started with the mode the idle state had.
  assert.equal(state.read_only, answered.find((a) => a.cmd === "get_state").ok.read_only);
  assert.equal((await page.locator("#main-button").innerText()).trim(), "Dienst beenden");
  assert.equal((await page.locator(".notice-text").innerText()).trim(), "Bereit – warte auf Support-Anfrage.");

  await page.locator("#main-button").click();
  await until("close_session at the relay", () => relay.controls("close_session").length === 1);
  // The tunnel ends (phase stopped) before the stop clears the code: the page follows both.
  await page.locator("#main-button", { hasText: "Dienst starten" }).waitFor({ timeout: 60000 });
  await page.locator("#session-code", { hasText: "---- ----" }).waitFor({ timeout: 60000 });
  assert.equal((await page.locator("#phase-badge").innerText()).trim(), "Getrennt");
  assert.deepEqual(browser.errors, []);
});

test("two supporters' requests in quick succession: answering the older one keeps the newer one asked", async () => {
  await page.locator("#main-button").click();
  await shownCode();
  const { viewer_url: viewer } = (await invoke("get_state")).ok;
  // Two supporters, each from an address of its own: the relay keeps one waiting request
  // per client address.
  const ask = async (name, from) => {
    const url = `${relay.base}${new URL(viewer, relay.base).pathname}?name=${encodeURIComponent(name)}`;
    const status = await new Promise((resolve, reject) => {
      const req = request(url, { localAddress: from }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on("error", reject);
      req.end();
    });
    assert.equal(status, 200);
    return until(`${name}'s request in the state`, async () => {
      const pending = (await invoke("get_state")).ok.pending_request;
      return pending?.supporter_name === name ? pending : null;
    });
  };
  const dialog = page.getByRole("dialog", { name: "Eingehende Support-Anfrage" });
  const first = await ask("Erika Muster", "127.0.0.2");
  await dialog.filter({ hasText: "Erika Muster möchte sich mit diesem Gerät verbinden." }).waitFor({ timeout: 60000 });
  const second = await ask("Max Mustermann", "127.0.0.3");
  await dialog.filter({ hasText: "Max Mustermann möchte sich mit diesem Gerät verbinden." }).waitFor({ timeout: 60000 });
  // An answer to the request that is no longer pending goes to the relay and leaves the newer one.
  const answered = await invoke("respond_session_request", { requestId: first.request_id, accepted: false });
  assert.equal(answered.ok.pending_request?.request_id, second.request_id, JSON.stringify(answered));
  await until("the first decision at the relay", () => relay.controls("session_decision").length === 1);
  assert.deepEqual(relay.controls("session_decision").map((m) => [m.request_id, m.accepted]), [[first.request_id, false]]);
  assert.equal(await dialog.isVisible(), true);
  // "Ablehnen" on the page answers the newer one.
  await page.getByRole("button", { name: "Ablehnen", exact: true }).click();
  await until("the second decision at the relay", () => relay.controls("session_decision").length === 2);
  assert.deepEqual(relay.controls("session_decision").map((m) => [m.request_id, m.accepted]).at(-1), [second.request_id, false]);
  await dialog.waitFor({ state: "detached", timeout: 60000 });
  assert.equal((await invoke("get_state")).ok.pending_request, null);
  // The supporter learns it at the relay.
  await page.locator("#main-button").click();
  await until("close_session at the relay", () => relay.controls("close_session").length === 2);
  assert.deepEqual(browser.errors, []);
});

test("a setting switched on the page lands in config.json and reaches the session at the relay", async () => {
  await page.locator("#main-button").click();
  await shownCode();
  await page.locator('[data-view="settings"]').click();
  const sw = page.getByRole("switch", { name: "Verbindungen automatisch annehmen" });
  await sw.click();
  await until("auto_accept in config.json", () => readConfig().auto_accept === true);
  // The rest of the file as it was, the defaults filled in.
  assert.deepEqual({ ...readConfig(), auto_accept: undefined }, {
    auto_accept: undefined, relay_url: null, default_allow_control: false, audio_enabled: false, auto_update: true,
    autostart: false,
  });
  await until("update_auto_accept at the relay", () => relay.controls("update_auto_accept").some((m) => m.auto_accept === true));
  assert.equal(await sw.getAttribute("aria-checked"), "true");
  await page.locator("button.back").click();
  await page.locator(".notice-text", { hasText: "Bereit – Auto-Annahme aktiv." }).waitFor({ timeout: 60000 });
  await page.locator("#main-button").click();
  await page.locator("#main-button", { hasText: "Dienst starten" }).waitFor({ timeout: 60000 });
  assert.deepEqual(browser.errors, []);
});

test("saving a new relay address stores it and restarts the session at that relay", async () => {
  const second = await startRelay(RELAY);
  try {
    await page.locator("#main-button").click();
    await shownCode();
    assert.equal((await invoke("get_state")).ok.relay_url, relay.tunnel);
    const ended = () => relay.events.match(/^connection \d+: ended: /gm)?.length ?? 0;
    const endedBefore = ended();
    await page.locator('[data-view="settings"]').click();
    await page.locator("#relay-url").fill(second.tunnel);
    await page.getByRole("button", { name: "Speichern", exact: true }).click();
    await until("the registration at the new relay", () => second.controls("register").length === 1, SESSION_DEADLINE_MS)
      .catch((e) => { throw new Error(`${e.message}; the page's last answers: ${JSON.stringify(answered.slice(-6).map((a) => [a.cmd, a.err ?? a.ok?.phase ?? a.ok]))}`); });
    // Back on the main view with the session at the new relay.
    await page.locator("h1", { hasText: "Nimbra Support" }).waitFor({ timeout: 60000 });
    await until("the page showing the new relay's session", async () => {
      const state = (await invoke("get_state")).ok;
      return state.phase === "connected" && state.relay_url === second.tunnel &&
        (await codeShown()).trim() === state.session_code;
    }, SESSION_DEADLINE_MS);
    assert.equal(readConfig().relay_url, second.tunnel);
    // The old relay lost its tunnel.
    await until("the old relay's tunnel to end", () => ended() > endedBefore);

    await page.locator("#main-button", { hasText: "Dienst beenden" }).click();
    await until("close_session at the new relay", () => second.controls("close_session").length === 1);
    await page.locator("#main-button", { hasText: "Dienst starten" }).waitFor({ timeout: 60000 });
    assert.deepEqual(browser.errors, []);
  } finally {
    await second.stop();
  }
});
