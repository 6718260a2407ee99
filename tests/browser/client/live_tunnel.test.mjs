// End to end through our relay: a supporter's chromium reaches the real pylk on a private
// Xvfb only through nimbra-relay and the tunnel that `nimbra-driver session` runs, and only
// once the user at the PC has accepted. PYLK_LIVE_PIPELINE=0 skips the file (exit 77).
//   PYLK_BINARY=build/asan/pylk/pylk NIMBRA_DRIVER=build/asan/wrapper/nimbra-driver \
//   NIMBRA_RELAY=build/asan/tools/relay/nimbra-relay node tests/browser/client/live_tunnel.test.mjs
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { livePylkBinary } from "./support/live_binary.mjs";

const PYLK = livePylkBinary();
const DRIVER = process.env.NIMBRA_DRIVER;
const RELAY = process.env.NIMBRA_RELAY;
for (const [name, file] of [["NIMBRA_DRIVER", DRIVER], ["NIMBRA_RELAY", RELAY]]) {
  if (!file || !existsSync(file)) {
    console.error(`no program at ${file} (set ${name})`);
    process.exit(1);
  }
}

const { after, before, describe, test } = await import("node:test");
const assert = (await import("node:assert/strict")).default;
const { compareRgb, makePicture, pngToRgb } = await import("./support/h264.mjs");
const { openBrowser } = await import("./support/chromium.mjs");
const { screenShows, showPicture, startXvfb } = await import("./support/desktop.mjs");

const W = 960;
const H = 540;
const DEADLINE_MS = 60000;

let dir;
let picture;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "nimbra-tunnel-live-"));
  picture = makePicture(dir, "A", "testsrc2", W, H);
  browser = await openBrowser({ viewport: { width: W, height: H } });
});

after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `get` until `ok` holds for its value; throws with `what` and the last value after
// the deadline.
async function until(what, get, ok, log = () => "") {
  const deadline = Date.now() + DEADLINE_MS;
  let last;
  for (;;) {
    last = await get();
    if (ok(last)) return last;
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}\n${log()}`);
    await sleep(100);
  }
}

// A child whose standard output is read line by line; stopped by its own pid.
function startChild(command, args, env) {
  const child = spawn(command, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const errors = [];
  createInterface({ input: child.stdout }).on("line", (l) => lines.push(l));
  child.stderr.on("data", (d) => errors.push(d));
  child.stdin.on("error", () => {});  // a child that ended first
  return {
    child,
    lines,
    stderr: () => Buffer.concat(errors).toString(),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
    },
  };
}

// nimbra-relay on a loopback port of its choosing; its first line is the tunnel URL.
async function startRelay(args = []) {
  const relay = startChild(RELAY, ["--listen", "127.0.0.1:0", ...args], { ...process.env, LC_ALL: "C.UTF-8" });
  relay.url = await until("the relay's tunnel URL", () => relay.lines[0], (l) => l !== undefined, relay.stderr);
  return relay;
}

// `nimbra-driver session` against the relay, pylk on display `x`; snapshots and log entries
// as parsed JSON lines, commands on standard input.
function startSession(relay, x, home) {
  const s = startChild(DRIVER, ["session", "--relay", relay.url, "--pylk-bin", PYLK, "--no-audio"], {
    ...x.env,
    HOME: home,
    LC_ALL: "C.UTF-8",
    PYLK_LOG_STYLE: "never",
  });
  s.json = () => s.lines.flatMap((l) => {
    try {
      return [JSON.parse(l)];
    } catch {
      return [];
    }
  });
  s.snapshot = () => s.json().filter((j) => j.snapshot).at(-1)?.snapshot;
  s.send = (line) => s.child.stdin.write(line + "\n");
  s.log = () => `driver:\n${s.lines.join("\n")}\n${s.stderr()}\nrelay:\n${relay.stderr()}`;
  return s;
}

// A plain request to the relay: status and body.
function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request(url, { headers }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, body: "" });
    });
    req.on("error", reject);
    req.end();
  });
}

const upgradeHeaders = {
  Connection: "Upgrade",
  Upgrade: "websocket",
  "Sec-WebSocket-Version": "13",
  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
};

// Sends `stop` and waits for the driver to end (a final stop ends pylk too): its exit code.
async function endSession(session) {
  const exited = new Promise((resolve) =>
    session.child.exitCode !== null || session.child.signalCode !== null ? resolve() : session.child.once("exit", resolve));
  session.send("stop");
  session.child.stdin.end();
  let timer;
  await Promise.race([exited, new Promise((resolve) => (timer = setTimeout(resolve, DEADLINE_MS)))]);
  clearTimeout(timer);
  return session.child.exitCode ?? session.child.signalCode ?? "still running";
}

// Xvfb showing the test picture, the relay and a session against it; fn(x, relay, session).
// The driver and the relay must end cleanly (a sanitizer report ends them with an error).
async function live(relayArgs, fn) {
  const x = await startXvfb(W, H);
  const home = mkdtempSync(join(dir, "home-"));
  let shown;
  let relay;
  let session;
  try {
    shown = await showPicture(x, dir, picture);
    relay = await startRelay(relayArgs);
    session = startSession(relay, x, home);
    await fn(x, relay, session);
    assert.equal(await endSession(session), 0, "the driver's exit code");
    const relayExited = new Promise((resolve) => relay.child.once("exit", resolve));
    relay.child.kill("SIGTERM");
    await relayExited;
    assert.equal(relay.child.exitCode, 0, "the relay's exit code");
  } catch (e) {
    if (session) e.message += `\n${session.log()}`;
    throw e;
  } finally {
    await session?.stop();
    await relay?.stop();
    await shown?.stop();
    await x.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

// What the supporter sees, kept for review and for the README's pictures when the test is
// given a folder for them (ctest gives build/<preset>/tests/page-shots).
async function keepShot(page, name) {
  const dir = process.env.NIMBRA_PAGE_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  // A picture for review, not a check: on a starved machine chromium can take longer than
  // the screenshot's time-out to draw, and that says nothing of the tunnel.
  try {
    await page.screenshot({ path: join(dir, `${name}.png`), animations: "disabled", timeout: 60_000 });
  } catch (e) {
    console.error(`keeping the picture ${name}.png failed: ${e.message.split("\n")[0]}`);
  }
}

// Waits until the page matches the X screen, and the X screen shows the picture.
async function waitForScreen(page, x) {
  let last;
  for (let i = 0; i < 300; i++) {
    const shot = await page.screenshot({ clip: { x: 0, y: 0, width: W, height: H } });
    const grab = x.grab();
    last = compareRgb(await pngToRgb(shot), grab);
    if (screenShows(picture, grab, W) && last.mean < 8 && last.farShare < 0.01) return;
    await sleep(150);
  }
  assert.fail(`the page does not match the Xvfb screen (mean error ${last.mean}, far ${last.farShare})`);
}

const viewerUrl = (session) =>
  until("the viewer URL", () => session.snapshot()?.viewer_url, (u) => typeof u === "string" && u.startsWith("http"), session.log);

describe("a supporter through our relay", () => {
  test("sees a waiting page until the user accepts, then the desktop and input, and nothing after a disconnect", async () => {
    await live([], async (x, relay, session) => {
      const url = await viewerUrl(session);
      const page = await browser.context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(e.message));
      let xev;
      try {
        // The relay's own pages speak the browser's language: German here.
        await page.setExtraHTTPHeaders({ "Accept-Language": "de-DE,de;q=0.9,en;q=0.8" });
        await page.goto(url + "?name=Ada");
        assert.match(await page.title(), /Warten auf den Benutzer/);
        await keepShot(page, "supporter-waiting");
        const pending = await until("the supporter's request at the PC", () => session.snapshot()?.pending_request,
          (p) => p && p.supporter_name === "Ada", session.log);
        assert.equal(pending.supporter_email, "");
        // Before the user agrees the page stays on the relay's waiting page.
        assert.equal(await page.locator("#surface").count(), 0);

        session.send("accept");
        // The waiting page retries by itself and becomes pylk's page.
        await page.waitForFunction(() => document.getElementById("status")?.hidden && window.fps > 0, null,
          { timeout: DEADLINE_MS });
        await waitForScreen(page, x);
        await keepShot(page, "supporter-view");
        await until("a connected viewer", () => session.snapshot()?.active_viewers, (n) => n >= 1, session.log);

        // An X client that prints its key presses: its window at the top left, the pointer
        // over it gives it the keyboard (no window manager: the focus follows the pointer).
        xev = spawn("xev", ["-geometry", "400x300+0+0", "-event", "keyboard"], {
          env: { ...x.env, LC_ALL: "C.UTF-8" },
          stdio: ["ignore", "pipe", "ignore"],
        });
        let out = "";
        xev.stdout.on("data", (d) => (out += d));
        await page.mouse.move(200, 150);
        const text = "Hi tunnel";
        const typed = () =>
          [...out.matchAll(/KeyPress event[\s\S]*?XLookupString gives \d+ bytes: (?:\([0-9a-f ]*\) )?"([^"]*)"/g)]
            .map((m) => m[1])
            .join("");
        // The first keys may reach xev before it has the focus: typed again until they arrive.
        await until("typed text at the X client", async () => {
          if (!typed().includes(text)) {
            out = "";
            await page.keyboard.type(text);
            await sleep(300);
          }
          return typed();
        }, (t) => t.includes(text), () => out.slice(-2000));

        session.send("disconnect");
        // The page loses its stream: pylk's page shows its status line again.
        await page.waitForFunction(() => !document.getElementById("status")?.hidden, null, { timeout: DEADLINE_MS });
        await until("no viewers", () => session.snapshot()?.active_viewers, (n) => n === 0, session.log);
        // New loads are not let through: the page and its stream are refused.
        await page.reload();
        assert.match(await page.title(), /Warten auf den Benutzer/);
        assert.equal(await page.locator("#surface").count(), 0);
        const cookies = (await browser.context.cookies(url)).map((c) => `${c.name}=${c.value}`).join("; ");
        const ws = await get(url + "ws", { ...upgradeHeaders, Cookie: cookies });
        assert.notEqual(ws.status, 101);
        assert.deepEqual(errors, []);
      } finally {
        xev?.kill();
        await page.close();
      }
    });
  });

  test("a declined supporter gets the relay's refusal and never the desktop", async () => {
    await live([], async (x, relay, session) => {
      const url = await viewerUrl(session);
      const page = await browser.context.newPage();
      try {
        // An English browser gets the relay's pages in English.
        await page.setExtraHTTPHeaders({ "Accept-Language": "en-US,en;q=0.9" });
        await page.goto(url + "?name=Eve&email=eve@example.org");
        assert.match(await page.title(), /Waiting for the user/);
        await until("the supporter's request at the PC", () => session.snapshot()?.pending_request,
          (p) => p && p.supporter_email === "eve@example.org", session.log);
        session.send("decline");
        // The waiting page retries by itself and gets the refusal.
        await page.waitForFunction(() => document.title === "Declined", null, { timeout: DEADLINE_MS });
        assert.equal(await page.locator("#surface").count(), 0);
        const cookies = (await browser.context.cookies(url)).map((c) => `${c.name}=${c.value}`).join("; ");
        assert.equal((await get(url + "ws", { ...upgradeHeaders, Cookie: cookies })).status, 403);
        assert.equal(session.snapshot()?.active_viewers, 0);
      } finally {
        await page.close();
      }
    });
  });

  test("with a relay that ignores consent, nothing accepted: every stream gets \"access not granted\"", async () => {
    await live(["--ignore-consent"], async (x, relay, session) => {
      const url = await viewerUrl(session);
      const page = await browser.context.newPage();
      try {
        const response = await page.goto(url);
        assert.equal(response.status(), 502);
        assert.match(await page.content(), /access not granted/);
        assert.equal(await page.locator("#surface").count(), 0);
        // The routes the page would use after it: the stream and a file of the page.
        const ws = await get(url + "ws");
        assert.equal(ws.status, 502);
        const wsUpgrade = await get(url + "ws", upgradeHeaders);
        assert.equal(wsUpgrade.status, 502);
        const script = await get(url + "client.js");
        assert.equal(script.status, 502);
        assert.match(script.body, /access not granted/);
        assert.equal(session.snapshot()?.active_viewers, 0);
        assert.equal(session.snapshot()?.pending_request, null);
      } finally {
        await page.close();
      }
    });
  });
});
