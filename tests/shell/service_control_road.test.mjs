// The window's control mode on the service's whole road, inside tests/support/service-sandbox
// (root, the sandbox's systemd on its system bus): the German page in Debian's chromium over
// the test bridge with the application's own commands, its state tasks and its service
// poller; the window's own session on one relay of ours; then the built Nimbra-Support
// installed as the service on a second relay, its real worker on the console session's
// private Xvfb (logind's records of seat0 and the session are files the test writes).
// The window hands its session over without ending it at the relay, its page follows the
// worker and its commands reach the worker over the IPC; the service's end gives the window
// back its own state and the user's own configuration.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startXvfb } from "../browser/client/support/desktop.mjs";
import { openBridgeApp, recordTraffic } from "./bridge_app.mjs";
import { childrenOf, exited, startRelay, stopChild, until } from "./support.mjs";

const BINARY = process.env.NIMBRA_TEST_BRIDGE_APP;
const PYLK = process.env.PYLK_BINARY;
const RELAY = process.env.NIMBRA_RELAY;
const SUPPORT = process.env.NIMBRA_SUPPORT;
const DRIVER = process.env.NIMBRA_DRIVER;
const SESSION_DEADLINE_MS = 120000;
const SERVICE_DEADLINE_MS = 180000;

const INSTALL_DIR = "/opt/Nimbra Support";
const ENDPOINT = "/var/lib/nimbra-support/ipc.json";
const SESSION_UID = 65534;

let home;
let xvfb;
let ownRelay;      // the window's own session
let serviceRelay;  // the service's worker
let bridge;
let bridgeBase;
let bridgeLog = () => "";
let configFile;
let browser;
let page;

// What came over the bridge's socket, in order: the page's calls with their answers and the
// application's events.
const seen = [];
const events = (name) => seen.filter((s) => s.event === name).map((s) => s.payload);

const invoke = (cmd, args = {}) => page.evaluate(([cmd, args]) =>
  window.nimbra.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err })), [cmd, args]);
const codeShown = async () => (await page.locator("#session-code").innerText()).trim();
// The tray's tooltip as the application last set it.
const tooltip = async () =>
  (await (await fetch(`${bridgeBase}/__bridge/records`)).json()).filter((r) => r.kind === "tooltip").at(-1)?.text;

// The built program in one of its service modes: exit code and output.
function nimbra(args) {
  const r = spawnSync(SUPPORT, args, { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8", NO_COLOR: "1" },
    encoding: "utf8", timeout: SERVICE_DEADLINE_MS, stdio: ["ignore", "pipe", "pipe"] });
  return { code: r.status, output: `${r.stdout}${r.stderr}${r.error ?? ""}` };
}

// One request to the worker over the IPC, as any other local client makes it: the reply.
function ipcCall(op, fields) {
  const r = spawnSync(DRIVER, ["ipc-call", op, ...(fields ? [JSON.stringify(fields)] : [])],
    { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" }, encoding: "utf8", timeout: 60000 });
  if (r.status !== 0) throw new Error(`ipc-call ${op}: ${r.stdout}${r.stderr}`);
  return JSON.parse(r.stdout);
}
const workerState = () => ipcCall("get_state").snapshot;

// The control messages a relay logged for one of its connections.
const controlsOn = (relay, connection, tag) =>
  [...relay.log.matchAll(new RegExp(`^connection ${connection}: ${tag} (.*)$`, "gm"))].map((m) => JSON.parse(m[1]));
const connectionOf = (relay, tag) => relay.log.match(new RegExp(`^connection (\\d+): ${tag} `, "m"))?.[1];

function writeAtomically(path, text) {
  writeFileSync(`${path}.tmp`, text);
  renameSync(`${path}.tmp`, path);
}

// logind's records of seat0 and its active session c1 on `display`.
function makeConsole(display) {
  mkdirSync("/run/systemd/seats", { recursive: true });
  mkdirSync("/run/systemd/sessions", { recursive: true });
  writeAtomically("/run/systemd/sessions/c1",
    `UID=${SESSION_UID}\nUSER=nobody\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=${display}\n`);
  writeAtomically("/run/systemd/seats/seat0", `IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=${SESSION_UID}\n`);
}

before(async () => {
  assert.ok(BINARY && PYLK && RELAY && SUPPORT && DRIVER, "the programs are named in the environment");
  assert.equal(process.env.SERVICE_SANDBOX, "1", "run me inside tests/support/service-sandbox");
  assert.equal(process.getuid(), 0);
  home = mkdtempSync(join(tmpdir(), "nimbra-control-road-"));
  xvfb = await startXvfb(1024, 768);
  makeConsole(xvfb.display);
  ownRelay = await startRelay(RELAY);
  serviceRelay = await startRelay(RELAY);
  // No relay of its own, nothing accepted by itself: the service's configuration differs.
  // No ProgramData: the service's data folder is the machine's, where the worker writes ipc.json.
  ({ bridge, base: bridgeBase, browser, page, configFile, log: bridgeLog } = await openBridgeApp(BINARY, [`--relay=${ownRelay.tunnel}`, `--pylk=${PYLK}`,
    "--poll-service"], {
    home,
    config: { auto_accept: false, audio_enabled: false, autostart: false },
    env: { DISPLAY: xvfb.display },
    onSocket: recordTraffic(seen, { events: true }),
  }));
});

after(async () => {
  await browser?.close();
  if (bridge) {
    stopChild(bridge);
    await exited(bridge);
  }
  spawnSync("systemctl", ["stop", "NimbraSupport.service"], { stdio: "ignore" });
  if (SUPPORT) nimbra(["--uninstall-service"]);
  rmSync(INSTALL_DIR, { recursive: true, force: true });
  rmSync(ENDPOINT, { force: true });
  rmSync("/var/lib/nimbra-support/service.json", { force: true });
  await ownRelay?.stop();
  await serviceRelay?.stop();
  await xvfb?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

let ownCode;
let ownViewerPath;
let ownConnection;
let workerCode;
let workerConnection;

test("local mode: no service, the page starts the window's own session at its relay", async () => {
  const status = seen.find((s) => s.cmd === "get_service_status");
  assert.equal(status?.ok, "not_installed", JSON.stringify(status));
  await page.locator("#main-button").click();
  await until("the registration at the window's relay", () => ownRelay.controls("register").length === 1,
    SESSION_DEADLINE_MS);
  ownConnection = connectionOf(ownRelay, "register");
  await page.locator("#phase-badge", { hasText: "Bereit" }).waitFor({ timeout: SESSION_DEADLINE_MS });
  ownCode = await codeShown();
  const state = (await invoke("get_state")).ok;
  assert.equal(state.session_code, ownCode);
  assert.equal(state.relay_url, ownRelay.tunnel);
  ownViewerPath = new URL(state.viewer_url, ownRelay.base).pathname;
  assert.ok(childrenOf(bridge.pid).length > 0, "the window's pylk runs");
  assert.deepEqual(events("service-status"), [], "the state read at start is not emitted");
  assert.deepEqual(browser.errors, []);
});

test("the service installed and running: control mode, the window's session handed over without a close", async () => {
  const installed = nimbra(["--install-service", "--relay", serviceRelay.tunnel, "--auto-accept", "--no-audio",
    "--no-auto-update"]);
  assert.equal(installed.code, 0, installed.output);
  await until("\"service-status\" \"running\"", () => events("service-status").includes("running"), SERVICE_DEADLINE_MS);
  const statuses = events("service-status");
  assert.notEqual(statuses[0], "not_installed", "the state read at start is not emitted again");
  statuses.forEach((s, i) => assert.notEqual(s, statuses[i - 1], `repeated: ${JSON.stringify(statuses)}`));

  // The worker registers at the service's relay and the page shows its session.
  await until("the worker's registration", () => serviceRelay.controls("register").length >= 1, SESSION_DEADLINE_MS);
  workerConnection = connectionOf(serviceRelay, "register");
  const worker = await until("the worker connected", () => {
    const s = workerState();
    return s.phase === "connected" ? s : null;
  }, SESSION_DEADLINE_MS);
  workerCode = worker.session_code;
  assert.notEqual(workerCode, ownCode);
  await until("the page showing the worker's code", async () => (await codeShown()) === workerCode, SESSION_DEADLINE_MS);

  // The window's session stopped as a hand-over: its tunnel ended, no close_session, and the
  // relay keeps the session for a PC that comes back (its supporters' page waits for it).
  await until("the window's tunnel to end", () =>
    new RegExp(`^connection ${ownConnection}: ended: `, "m").test(ownRelay.events), SESSION_DEADLINE_MS);
  assert.deepEqual(ownRelay.controls("close_session"), [], ownRelay.log);
  const kept = await fetch(`${ownRelay.base}${ownViewerPath}`);
  const keptPage = await kept.text();
  assert.equal(kept.status, 503, keptPage);
  assert.match(keptPage, /nicht verbunden/);  // the relay's page, German for a client without a preference
  await until("the window's pylk to end", () => childrenOf(bridge.pid).length === 0);
  // The stop after control mode began did not reach the page.
  const since = seen.findIndex((s) => s.event === "service-status");
  const ownStopped = seen.slice(since).filter((s) => s.event === "session-state" && s.payload.relay_url === ownRelay.tunnel);
  assert.deepEqual(ownStopped, []);
  assert.deepEqual(browser.errors, []);
});

test("in control mode the page's commands travel over the IPC to the worker", async () => {
  // The state and the configuration are the worker's.
  const state = (await invoke("get_state")).ok;
  assert.equal(state.relay_url, serviceRelay.tunnel);
  assert.equal(state.session_code, workerCode);
  const config = (await invoke("get_config")).ok;
  assert.equal(config.relay_url, serviceRelay.tunnel);
  assert.equal(config.auto_accept, true);
  assert.equal(config.auto_update, false);

  // A change made on the page is the worker's: its own IPC answer and its relay show it.
  assert.equal(workerState().read_only, true);
  const changed = await invoke("set_read_only", { readOnly: false });
  assert.equal(changed.ok?.read_only, false, JSON.stringify(changed));
  assert.equal(changed.ok.session_code, workerCode);
  assert.equal(workerState().read_only, false);
  await until("update_mode at the service's relay", () =>
    controlsOn(serviceRelay, workerConnection, "update_mode").length > 0);

  const chat = await invoke("send_chat", { text: "Hallo vom Fenster" });
  assert.ok(Array.isArray(chat.ok), JSON.stringify(chat));
  assert.deepEqual(chat.ok.map((m) => m.text), ["Hallo vom Fenster"]);
  assert.deepEqual(ipcCall("get_chat").messages.map((m) => m.text), ["Hallo vom Fenster"]);
  await until("the chat at the service's relay", () =>
    controlsOn(serviceRelay, workerConnection, "chat").some((m) => m.text === "Hallo vom Fenster"));
  assert.deepEqual(ownRelay.controls("chat"), []);

  // Once a second the poller brings the worker's state: the page follows it.
  const states = events("session-state").length;
  await until("the worker's state pushed again", () => events("session-state").length > states + 1);
  assert.deepEqual(events("session-state").slice(states).map((s) => [s.relay_url, s.read_only]).at(-1),
    [serviceRelay.tunnel, false]);
  assert.equal(await codeShown(), workerCode);
  assert.equal(await tooltip(), `Nimbra Support · Bereit · Code ${workerCode}`);
  assert.deepEqual(browser.errors, []);
});

test("the service stopped: control mode ends, the page, get_state and get_config are the window's own again", async () => {
  const mark = seen.length;
  const stopped = nimbra(["--stop-service"]);
  assert.equal(stopped.code, 0, stopped.output);
  await until("\"service-status\" \"stopped\"", () => events("service-status").at(-1) === "stopped", SERVICE_DEADLINE_MS);
  // At once the window's own snapshot, not the worker's last one.
  const after = await until("the window's own state pushed", () =>
    seen.slice(mark).find((s) => s.event === "session-state" && s.payload.relay_url === ownRelay.tunnel));
  assert.equal(after.payload.phase, "stopped");
  assert.equal(after.payload.session_code, null);
  await page.locator("#session-code", { hasText: "---- ----" }).waitFor({ timeout: 60000 });
  await until("the tooltip from the window's own state", async () => (await tooltip()) === "Nimbra Support · Getrennt");

  const state = (await invoke("get_state")).ok;
  assert.equal(state.relay_url, ownRelay.tunnel);
  assert.equal(state.phase, "stopped");
  // The configuration is the user's own again, not the service's with its relay and its
  // auto-accept: a session the user starts now asks before a supporter comes in. The user's
  // file is only read.
  const config = (await invoke("get_config")).ok;
  assert.deepEqual(config, { relay_url: null, auto_accept: false, default_allow_control: false, audio_enabled: false,
    auto_update: true, autostart: false });
  assert.equal(state.auto_accept, false);
  assert.equal(state.audio_enabled, false);
  assert.deepEqual(JSON.parse(readFileSync(configFile, "utf8")), { auto_accept: false, audio_enabled: false, autostart: false });
  assert.ok(!readdirSync("/var/lib/nimbra-support").includes("ipc.json"));
  // Nothing starts by itself, and nothing of the old session closed at the window's relay.
  assert.equal(ownRelay.controls("register").length, 1);
  assert.deepEqual(ownRelay.controls("close_session"), []);
  assert.deepEqual(browser.errors, []);
});

test("the bridge ends on SIGTERM with its tasks and lets go of the shell", async () => {
  stopChild(bridge);
  const { code, signal } = await exited(bridge);
  assert.deepEqual([code, signal], [0, null], bridgeLog());
  assert.doesNotMatch(bridgeLog(), /AddressSanitizer|runtime error/);
});
