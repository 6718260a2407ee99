// The test bridge in Debian's chromium: the window's page over HTTP on loopback, its calls
// over the bridge's WebSocket, decided by the same authority and answered by the same core
// commands and command table as in window "main". A second host name that the browser's
// resolver maps to loopback gives a page of another origin: a remote page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";

import { openBrowser } from "../browser/client/support/chromium.mjs";
import { listeningPort } from "../browser/client/support/desktop.mjs";
import { MAIN_WINDOW_CALLS, REMOTE_PAGE_CALLS } from "./page_calls.mjs";
import { exited, until } from "./support.mjs";

const BINARY = process.env.NIMBRA_TEST_BRIDGE;
const REMOTE_HOST = "remote.example";
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

let bridge;
let browser;
let base;
let bridgeScript;

async function route(method, path, body) {
  const response = await fetch(`${base}/__bridge/${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${method} ${path}: ${await response.clone().text()}`);
  return response;
}

const records = async () => (await route("GET", "records")).json();

// Calls a command in the page; gives {ok} or {err} as the page sees them.
const invoke = (page, cmd, args = {}) =>
  page.evaluate(([cmd, args]) =>
    window.nimbra.invoke(cmd, args).then((ok) => ({ ok: ok === undefined ? null : ok }), (err) => ({ err, type: typeof err })),
  [cmd, args]);

async function openPage(url) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  const response = await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.body && document.body.dataset.ready === "true", null, { timeout: 60000 });
  return { page, errors, response };
}

// The bridge on a port it picks; `out` gives its records as printed, `log` its standard error.
async function startBridge(args = []) {
  let log = "";
  let out = "";
  const child = spawn(BINARY, ["--port=0", ...args], {
    env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr.on("data", (d) => (log += d));
  child.stdout.on("data", (d) => (out += d));
  const port = await listeningPort(child, () => log);
  return { child, port, log: () => log, out: () => out };
}

function kill(b) {
  if (!b || b.child.exitCode !== null || b.child.signalCode !== null) return undefined;
  b.child.kill("SIGKILL");
  return exited(b.child);
}

before(async () => {
  assert.ok(BINARY, "NIMBRA_TEST_BRIDGE names the bridge program");
  bridge = await startBridge();
  base = `http://127.0.0.1:${bridge.port}`;
  bridgeScript = await (await route("GET", "bridge.js")).text();
  browser = await openBrowser({ args: [`--host-resolver-rules=MAP ${REMOTE_HOST} 127.0.0.1`] });
  // As the window adds its user script, before any of the page's own.
  await browser.context.addInitScript({ content: bridgeScript });
});

after(async () => {
  await browser?.close();
  await kill(bridge);
});

test("the page loads under the content security policy without errors", async () => {
  const { page, errors, response } = await openPage(`${base}/`);
  assert.equal(response.status(), 200);
  const headers = response.headers();
  assert.equal(headers["content-security-policy"], POLICY);
  assert.equal(headers["content-type"], "text/html");
  assert.equal(headers["x-content-type-options"], "nosniff");
  const facts = await page.evaluate(() => ({
    secure: isSecureContext,
    title: document.title,
    // The page shows the administrator card once get_permissions answered "windows".
    admin: document.querySelector("#admin-card .row-title")?.textContent,
  }));
  assert.equal(facts.secure, true);
  assert.equal(facts.title, "Nimbra Remote Support");
  assert.equal(facts.admin, "Administrator-Rechte");
  assert.deepEqual(errors, []);
  // The serving rule: a folder and an extension-less path find their page, a missing file the index.
  for (const path of ["/index", "/index.html", "/no/such/page/", "/assets/page.js"]) {
    const r = await fetch(`${base}${path}`);
    assert.equal(r.status, 200, path);
    assert.equal(r.headers.get("content-security-policy"), POLICY, path);
    assert.equal(r.headers.get("content-type"), path.endsWith(".js") ? "text/javascript" : "text/html", path);
  }
  // An inline script is refused by the policy and reported as a violation.
  const inline = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve({ blocked: e.violatedDirective, ran: !!window.__inlineRan }));
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.head.append(s);
  }));
  assert.match(inline.blocked, /^script-src/);
  assert.equal(inline.ran, false);
  await page.close();
});

test("invokes round-trip with answers and plain-text refusals, decided as in window main", async () => {
  const { page } = await openPage(`${base}/index.html`);
  for (const [cmd, args, answer] of MAIN_WINDOW_CALLS) assert.deepEqual(await invoke(page, cmd, args), answer, cmd);
  assert.deepEqual(await invoke(page, "plugin:window|inner_size"), { ok: { width: 420, height: 640 } });
  // The refused calls changed nothing: the page and its title are there, no exit reached the application.
  assert.equal(await page.title(), "Nimbra Remote Support");
  assert.deepEqual((await records()).filter((r) => r.kind === "exit"), []);
  // Frames that are no call get the plain refusal when they can be answered, and spoil nothing.
  const raw = await page.evaluate(() => new Promise((resolve, reject) => {
    const s = new WebSocket(`ws://${location.host}/__bridge/ws?page=${encodeURIComponent(location.href)}`);
    const replies = [];
    s.onerror = () => reject(new Error("the socket failed"));
    s.onopen = () => {
      for (const junk of ["not json", "[1,2]", '{"cmd":"echo"}', '{"id":"x","cmd":"echo"}', '{"id":1,"cmd":5}', '{"id":2}'])
        s.send(junk);
      s.send('{"id":3,"cmd":"echo","args":{"after":"junk"}}');
    };
    s.onmessage = (e) => {
      replies.push(JSON.parse(e.data));
      if (replies.length === 3) { s.close(); resolve(replies); }
    };
  }));
  assert.deepEqual(raw, [{ id: 1, err: "malformed call from the page" }, { id: 2, err: "malformed call from the page" },
    { id: 3, ok: { after: "junk" } }]);
  // Many calls at once come back each to its own caller.
  const many = await page.evaluate(() => Promise.all(Array.from({ length: 50 }, (_, i) =>
    window.nimbra.invoke(i % 2 ? "echo" : "deferred_echo", { i }))));
  assert.deepEqual(many, Array.from({ length: 50 }, (_, i) => ({ i })));
  await page.close();
});

test("listen receives an emitted event, and unlisten ends it", async () => {
  const { page } = await openPage(`${base}/`);
  const got = await page.evaluate(() => new Promise((resolve) => {
    window.nimbra.listen("update-state", (payload, event) => resolve({ payload, event }))
      .then(() => window.nimbra.invoke("emit_update_state", {}));
  }));
  assert.equal(got.event, "update-state");
  assert.equal(got.payload.phase, "checking");
  // An event from the application side reaches the page's own handlers (the page shows its code).
  await route("POST", "emit", { event: "session-state", payload: { phase: "connected", session_code: "123 456 789" } });
  await until("the code on the page", () => page.evaluate(() =>
    document.getElementById("session-code").textContent === "123 456 789"));
  const calls = await page.evaluate(async () => {
    let calls = 0;
    const unlisten = await window.nimbra.listen("update-state", () => calls++);
    await unlisten();
    await window.nimbra.invoke("emit_update_state", {});
    // A listener registered after the unlisten sees the next event: the earlier one had its chance.
    await new Promise((resolve) => window.nimbra.listen("update-state", resolve)
      .then(() => window.nimbra.invoke("emit_update_state", {})));
    return calls;
  });
  assert.equal(calls, 0);
  await page.close();
});

test("a page of another origin is remote: no application command, no listen", async () => {
  const { page, response } = await openPage(`http://${REMOTE_HOST}:${bridge.port}/index.html`);
  assert.equal(response.status(), 200);
  for (const [cmd, args, answer] of REMOTE_PAGE_CALLS) assert.deepEqual(await invoke(page, cmd, args), answer, cmd);
  // The page's own start met the same refusals: no permission answer, so no administrator card.
  assert.equal(await page.evaluate(() => document.getElementById("admin-card")), null);
  // An event reaches no handler of the remote page: none was registered.
  await route("POST", "emit", { event: "session-state", payload: { phase: "connected", session_code: "111 111 111" } });
  const { page: local } = await openPage(`${base}/`);
  await route("POST", "emit", { event: "session-state", payload: { phase: "connected", session_code: "222 222 222" } });
  await until("the local page to show the event", () => local.evaluate(() =>
    document.getElementById("session-code").textContent === "222 222 222"));
  assert.equal(await page.evaluate(() => document.getElementById("session-code").textContent), "---- ----");
  await local.close();
  await page.close();
});

test("exits, focus, tooltips and the tray are recorded", async () => {
  const { page } = await openPage(`${base}/`);
  assert.deepEqual(await invoke(page, "plugin:window|is_focused"), { ok: false });
  for (const [cmd, args] of [["show_main", {}], ["set_tooltip", { text: "Sitzung läuft" }], ["quit", {}]]) {
    assert.deepEqual(await invoke(page, cmd, args), { ok: null }, cmd);
  }
  assert.deepEqual(await invoke(page, "plugin:window|is_focused"), { ok: true });
  await route("POST", "tray?item=quit");
  await route("POST", "close");
  const expected = [
    { kind: "tray", id: "main-tray", tooltip: "Nimbra Support", items: [{ id: "show", label: "Anzeigen" }, { id: "quit", label: "Beenden" }] },
    { kind: "focus", window: "main" },
    { kind: "tooltip", text: "Sitzung läuft" },
    { kind: "exit", code: 0 },
    { kind: "exit", code: 0 },
    { kind: "close", window: "main", prevented: false },
    { kind: "exit", code: 0 },
  ];
  assert.deepEqual(await until("every record", async () => {
    const all = await records();
    return all.length >= expected.length && all;
  }), expected);
  // A bad request to the bridge's own routes is refused and changes nothing.
  assert.equal((await fetch(`${base}/__bridge/emit`, { method: "POST", body: "{" })).status, 400);
  assert.equal((await fetch(`${base}/__bridge/tray`, { method: "POST" })).status, 400);
  assert.equal((await records()).length, expected.length);
  await page.close();
});

test("with --end-on-exit the application's decided end ends the bridge with its code", async () => {
  const ending = await startBridge(["--end-on-exit"]);
  try {
    const { page } = await openPage(`http://127.0.0.1:${ending.port}/`);
    // The page goes with the bridge, as with the window: the call's own answer may never come.
    await page.evaluate(() => { window.nimbra.invoke("quit", { code: 3 }).catch(() => {}); });
    assert.deepEqual(await exited(ending.child), { code: 3, signal: null }, ending.log());
    assert.match(ending.out(), /^\{"code":3,"kind":"exit"\}$/m);
    await page.close();
  } finally {
    await kill(ending);
  }
});

test("the bridge ends with 0 on SIGTERM", async () => {
  bridge.child.kill("SIGTERM");
  const end = await exited(bridge.child);
  assert.deepEqual(end, { code: 0, signal: null }, bridge.log());
});
