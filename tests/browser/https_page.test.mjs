// Headless chromium loads pylk's page over HTTPS with the kept self-signed
// certificate (accepted for this test) and the page renders.
//   PYLK_BINARY=build/release/pylk/pylk node --test tests/browser/https_page.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { openBrowser } from "./client/support/chromium.mjs";
import { listeningPort, startXvfb } from "./client/support/desktop.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "../..");
const BINARY = process.env.PYLK_BINARY ?? join(ROOT, "build/release/pylk/pylk");
const PASSWORD = "browser-test";

let dir;
let pylk;
let browser;
let x;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "pylk-https-"));
  // pylk streams a display from the start: a small private one.
  x = await startXvfb(640, 480);
  let log = "";
  const child = spawn(BINARY, ["--tls", "--port=0", "--title=Remote Desk", "--audio-enabled=false"], {
    env: { ...x.env, PYLK_TLS_DIR: dir, PYLK_PASSWORD: PASSWORD, PYLK_LOG_STYLE: "never" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  child.stderr.on("data", (d) => (log += d));
  const port = await listeningPort(child, () => log);
  pylk = { child, port, log: () => log };
  browser = await openBrowser({ ignoreHTTPSErrors: true });
});

after(async () => {
  await browser?.close();
  pylk?.child.kill("SIGKILL");
  await x?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("the HTTPS page loads and renders", async () => {
  assert.match(pylk.log(), new RegExp(`listening on https://127\\.0\\.0\\.1:${pylk.port}`));
  const { page, errors } = browser;
  const response = await page.goto(`https://127.0.0.1:${pylk.port}/?token=${PASSWORD}`, { waitUntil: "load" });
  assert.equal(response.status(), 200);
  assert.match((await response.securityDetails())?.protocol ?? "", /^TLS 1\.[23]$/);
  assert.equal(await page.title(), "Remote Desk");

  // The page's own script runs (it writes the status line) and the page is drawn
  // with its style and font.
  await page.waitForFunction(() => document.getElementById("status")?.textContent.trim().length > 0);
  await page.waitForFunction(() => document.fonts.status === "loaded");
  const drawn = await page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    font: getComputedStyle(document.body).fontFamily,
    inter: document.fonts.check("14px Inter"),
    canvas: !!document.getElementById("screen"),
  }));
  assert.equal(drawn.background, "rgb(0, 0, 0)");
  assert.match(drawn.font, /^Inter/);
  assert.ok(drawn.inter, "the Inter font did not load");
  assert.ok(drawn.canvas);
  const shot = await page.screenshot();
  assert.ok(shot.length > 1000);
  assert.deepEqual(errors, []);
});
