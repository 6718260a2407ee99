// The real window: the shell's test program on a private Xvfb and a private session bus,
// driven through WebKitWebDriver. Nothing lands in the user's folders: HOME and the XDG
// folders point into a temporary folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { MAIN_WINDOW_CALLS } from "./page_calls.mjs";
import { exited, listeningPortOf, startDesktop, stopChild, until } from "./support.mjs";

const BINARY = process.env.NIMBRA_SHELL_WINDOW;

let desktop;
let driver;
let driverUrl;
let session;

async function wd(method, path, body) {
  const response = await fetch(`${driverUrl}${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const run = (script, args = []) => wd("POST", `/session/${session}/execute/sync`, { script, args });
const runAsync = (script, args = []) => wd("POST", `/session/${session}/execute/async`, { script, args });

// Calls a command in the page; gives {ok} or {err} as the page sees them.
const invoke = (cmd, args = {}) =>
  runAsync(
    `const [cmd, args, done] = arguments;
     window.nimbra.invoke(cmd, args).then((ok) => done({ ok: ok === undefined ? null : ok }),
                                          (err) => done({ err, type: typeof err }));`,
    [cmd, args],
  );

before(async () => {
  assert.ok(BINARY, "NIMBRA_SHELL_WINDOW names the test program");
  desktop = await startDesktop();
  // The driver starts the program with its own environment.
  driver = spawn("WebKitWebDriver", ["--port=0"], { env: { ...desktop.env, NIMBRA_WEBDRIVER: "1" },
    stdio: ["ignore", "inherit", "inherit"] });
  const port = await until("the driver's port", () => listeningPortOf(driver.pid));
  driverUrl = `http://127.0.0.1:${port}`;
  const created = await until("a session", () =>
    wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: BINARY, args: ["--second-window"] } } },
    }), 120000);
  session = created.sessionId;
  await until("the page to load", () => run("return document.body && document.body.dataset.ready === 'true';"));
});

after(async () => {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
  if (driver) {
    stopChild(driver);
    await exited(driver);
  }
  await desktop?.stop();
});

test("the page loads from the app scheme under the content security policy", async () => {
  // The page shows the administrator card once get_permissions answered "windows".
  const facts = await run(`return { href: location.href, secure: isSecureContext, title: document.title,
    admin: document.querySelector('#admin-card .row-title')?.textContent };`);
  assert.equal(facts.href, "app://localhost/index.html");
  assert.equal(facts.secure, true);
  assert.equal(facts.title, "Nimbra Remote Support");
  assert.equal(facts.admin, "Administrator-Rechte");
  // An inline script is refused by the policy and reported as a violation.
  const inline = await runAsync(`const done = arguments[0];
    document.addEventListener('securitypolicyviolation', (e) => done({ blocked: e.violatedDirective, ran: !!window.__inlineRan }));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.append(s);`);
  assert.match(inline.blocked, /^script-src/);
  assert.equal(inline.ran, false);
  assert.equal(await run("return window.__inlineRan === undefined;"), true);
});

test("invokes round-trip with answers and plain-text refusals, decided as for window main", async () => {
  for (const [cmd, args, answer] of MAIN_WINDOW_CALLS) assert.deepEqual(await invoke(cmd, args), answer, cmd);
  const size = await invoke("plugin:window|inner_size");
  assert.ok(size.ok.width > 0 && size.ok.height > 0, JSON.stringify(size));
  // The refused calls changed nothing: the window is there with its title.
  assert.deepEqual(await run("return document.title;"), "Nimbra Remote Support");
  assert.deepEqual(await invoke("plugin:window|title"), { ok: "Nimbra Support" });
  assert.deepEqual(await invoke("plugin:window|is_visible"), { ok: true });
});

test("listen receives an emitted event, and unlisten ends it", async () => {
  const got = await runAsync(`const done = arguments[0];
    window.nimbra.listen('update-state', (payload) => done(payload))
      .then(() => window.nimbra.invoke('emit_update_state', {}));`);
  assert.equal(got.phase, "checking");
  assert.equal(got.current_version, "0.5.2");
  // The page's own handler saw it too: its update check button reads "Prüfe…" in phase checking.
  await run("document.querySelector('[data-view=\"settings\"]').click(); return true;");
  await until("the page to show the checking phase", () =>
    run("const b = document.getElementById('update-check'); return !!b && b.textContent.trim() === 'Prüfe…';"));
  await run("document.querySelector('button.back').click(); return true;");
  const after = await runAsync(`const done = arguments[0];
    let calls = 0;
    window.nimbra.listen('update-state', () => calls++).then(async (unlisten) => {
      await unlisten();
      await window.nimbra.invoke('emit_update_state', {});
      // A second listener still registered proves the event went out after the unlisten.
      await new Promise((resolve) => window.nimbra.listen('update-state', resolve)
        .then(() => window.nimbra.invoke('emit_update_state', {})));
      done(calls);
    });`);
  assert.equal(after, 0);
});

test("the window refuses to navigate away from its own pages", async () => {
  // A real http:// page that would load: only a refusal keeps the window on its own page.
  let asked = 0;
  const server = createServer((request, response) => {
    asked++;
    response.writeHead(200, { "content-type": "text/html" });
    response.end("<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const served = `http://127.0.0.1:${server.address().port}/`;
  // The engine may open a connection ahead without asking anything on it: close those too.
  after(() => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  }));
  await run("window.__stayed = true; return true;");
  for (const target of [served, "http://127.0.0.1:9/", "https://example.invalid/", "file:///etc/hostname"]) {
    await run("location.href = arguments[0]; return true;", [target]);
    // A refused navigation leaves the document as it was, calls still answered.
    for (let i = 0; i < 3; ++i) assert.deepEqual(await invoke("echo", { i }), { ok: { i } });
    assert.deepEqual(await run("return [location.href, window.__stayed === true];"), ["app://localhost/index.html", true]);
  }
  assert.equal(await run("return window.open('app://localhost/index.html') === null;"), true);
  // A link the page follows is refused too, and the http:// page was never asked for.
  await run(`const a = document.createElement('a'); a.href = arguments[0]; document.body.append(a); a.click(); return true;`, [served]);
  for (let i = 0; i < 3; ++i) assert.deepEqual(await invoke("echo", { i }), { ok: { i } });
  assert.deepEqual(await run("return [location.href, window.__stayed === true, document.title];"),
    ["app://localhost/index.html", true, "Nimbra Remote Support"]);
  assert.equal(asked, 0);
});

test("a window of another label may call the application's commands but no core command", async () => {
  const handles = await wd("GET", `/session/${session}/window/handles`);
  const main = await wd("GET", `/session/${session}/window`);
  const others = handles.filter((h) => h !== main);
  assert.equal(others.length, 1, JSON.stringify(handles));
  await wd("POST", `/session/${session}/window`, { handle: others[0] });
  try {
    await until("the second page to load", () => run("return document.body && document.body.dataset.ready === 'true';"));
    assert.deepEqual(await invoke("get_permissions"), { ok: { platform: "windows" } });
    assert.deepEqual(await invoke("plugin:event|listen", { event: "update-state", handler: 1 }),
      { err: "Command plugin:event|listen not allowed by ACL", type: "string" });
    assert.deepEqual(await invoke("plugin:app|version"), { err: "Command plugin:app|version not allowed by ACL", type: "string" });
    assert.deepEqual(await invoke("no_such_command"), { err: "Command no_such_command not found", type: "string" });
  } finally {
    await wd("POST", `/session/${session}/window`, { handle: main });
  }
});
