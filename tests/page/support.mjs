// The built page in Debian's chromium, served with the window's content security policy, with
// a scripted stand-in for the bridge script: it records every invoke and listen, answers from
// a table that each test may change, can hold or fail a command, and pushes events.
import assert from "node:assert/strict";
import { readFile, mkdir } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { after, before } from "node:test";

import { chromium } from "playwright-core";

import { CHROMIUM, CHROMIUM_FLAGS } from "../browser/client/support/chromium.mjs";

export const PAGE_DIR = process.env.NIMBRA_PAGE_DIR;
export const SHOTS_DIR = process.env.NIMBRA_PAGE_SHOTS;
export const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
export const DEADLINE_MS = 60000;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export function snapshot(fields = {}) {
  return {
    phase: "idle", relay_url: "", session_code: null, session_id: null, viewer_url: null, read_only: true,
    auto_accept: false, audio_enabled: true, elevated: false, elevation_requested: false, pending_request: null,
    active_viewers: 0, displays: [], selected_display: 0, quality_preset: "balanced", ttl_secs: null,
    last_error: null, error_count: 0, unread_chat_count: 0, ...fields,
  };
}

export function updateState(fields = {}) {
  return { phase: "idle", current_version: "0.5.2", latest_version: null, notes: null, progress_percent: 0, error: null, ...fields };
}

export const CONFIG = Object.freeze({
  relay_url: "https://relay.example.test", auto_accept: false, default_allow_control: false,
  audio_enabled: true, auto_update: true, autostart: false,
});

export const WINDOWS = Object.freeze({ platform: "windows", screen_recording: true, accessibility: true, needs_setup: false });

// The answers a real window gives right after start, before any test changes them.
export function defaultAnswers(over = {}) {
  const state = snapshot();
  return {
    get_state: { ok: state }, get_config: { ok: CONFIG }, get_update_state: { ok: updateState() },
    get_service_status: { ok: "not_installed" }, get_permissions: { ok: WINDOWS },
    get_chat: { ok: [] }, mark_chat_read: { ok: state }, get_logs: { ok: [] }, clear_logs: { ok: state },
    send_chat: { ok: [] }, respond_session_request: { ok: state }, disconnect_viewers: { ok: state },
    set_read_only: { ok: state }, save_config: { echo: "next" }, start_session: { ok: state }, stop_session: { ok: state },
    close_window_only: { ok: null }, service_action: { ok: "not_installed" }, relaunch_as_admin: { ok: null },
    check_update_now: { ok: updateState() }, install_update_now: { ok: null }, dismiss_update_notice: { ok: updateState() },
    ...over,
  };
}

// Runs inside the page before any of its own scripts, as the window's bridge script does.
function installMock(answers) {
  const mock = { calls: [], answers, held: [], listeners: {} };
  window.__mock = mock;
  const reply = (cmd, args) => {
    const a = mock.answers[cmd];
    if (!a) return Promise.reject(`Command ${cmd} not found`);
    if (a.hold) return new Promise((resolve, reject) => mock.held.push({ cmd, args, resolve, reject }));
    if ("err" in a) return Promise.reject(a.err);
    if ("echo" in a) return Promise.resolve(JSON.parse(JSON.stringify(args[a.echo])));
    return Promise.resolve(JSON.parse(JSON.stringify(a.ok)));
  };
  mock.release = (cmd, how) => {
    const i = mock.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) return false;
    const [h] = mock.held.splice(i, 1);
    if ("err" in how) h.reject(how.err); else h.resolve(how.ok);
    return true;
  };
  mock.emit = (event, payload) => {
    for (const handler of Object.values(mock.listeners[event] ?? {})) handler(JSON.parse(JSON.stringify(payload)), event);
  };
  let next = 1;
  window.nimbra = {
    invoke(cmd, args = {}) {
      mock.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return reply(cmd, args);
    },
    listen(event, handler) {
      const id = next++;
      mock.calls.push({ cmd: `listen:${event}` });
      (mock.listeners[event] ??= {})[id] = handler;
      return Promise.resolve(() => {
        mock.calls.push({ cmd: `unlisten:${event}` });
        delete mock.listeners[event][id];
        return Promise.resolve();
      });
    },
  };
}

// A static server of the built page with the window's policy on every answer.
export async function startServer() {
  assert.ok(PAGE_DIR, "NIMBRA_PAGE_DIR names the built page");
  const server = createServer(async (request, response) => {
    let path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    if (path === "/") path = "/index.html";
    const file = normalize(join(PAGE_DIR, path));
    let body;
    try {
      if (!file.startsWith(PAGE_DIR)) throw new Error("outside");
      body = await readFile(file);
    } catch {
      path = "/index.html";
      body = await readFile(join(PAGE_DIR, path));
    }
    response.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream",
      "content-security-policy": POLICY, "x-content-type-options": "nosniff" });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); }),
  };
}

// One server and one chromium for a test file; `env.browser` and `env.server` once started.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export const button = (page, name) => page.getByRole("button", { name, exact: true });

// Waits for `fn` to hold in the page; fails naming `what`.
export async function waitFor(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: DEADLINE_MS });
  } catch (e) {
    assert.fail(`timed out waiting for ${what}: ${e.message}`);
  }
}

// The window's size when it opens, and the smallest it can be made.
export const WINDOW_SIZE = Object.freeze({ width: 420, height: 640 });
export const WINDOW_MIN_SIZE = Object.freeze({ width: 400, height: 560 });

// A new page in its own context: `answers` overrides the defaults; `clock` installs fake time
// (paused) before the page loads; `dark` prefers the dark appearance; `ready` false returns
// before the start-up has finished; `viewport` the window's size.
export async function openPage({ browser, server },
  { answers = {}, clock = false, dark = false, ready = true, viewport = WINDOW_SIZE } = {}) {
  const context = await browser.newContext({
    viewport, deviceScaleFactor: 1, timezoneId: "Europe/Berlin", locale: "de-DE", colorScheme: dark ? "dark" : "light",
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  if (clock) {
    await page.clock.install({ time: new Date("2026-03-14T09:26:53") });
    await page.clock.pauseAt(new Date("2026-03-14T09:27:00"));
  }
  await page.addInitScript(installMock, defaultAnswers(answers));
  await page.goto(server.url, { waitUntil: "load" });
  if (ready) await page.waitForFunction(() => document.body.dataset.ready === "true", null, { timeout: DEADLINE_MS });
  return {
    page, errors,
    calls: () => page.evaluate(() => window.__mock.calls),
    invoked: async (cmd) => (await page.evaluate(() => window.__mock.calls)).filter((c) => c.cmd === cmd),
    answer: (cmd, how) => page.evaluate(([c, h]) => { window.__mock.answers[c] = h; }, [cmd, how]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]),
    release: (cmd, how) => page.waitForFunction(([c, h]) => window.__mock.release(c, h), [cmd, how], { timeout: DEADLINE_MS }),
    clearCalls: () => page.evaluate(() => { window.__mock.calls.length = 0; }),
    close: () => context.close(),
  };
}

export async function screenshot(page, name) {
  if (!SHOTS_DIR) return;
  await mkdir(SHOTS_DIR, { recursive: true });
  await page.screenshot({ path: join(SHOTS_DIR, `${name}.png`) });
}
