// The page under pylk's own content security policy, in headless chromium against the test
// server: the video (worker, WebSocket, decoder), the drawn cursor (a data: image), the
// file panel's names and the styles the script sets all work without a single violation,
// and a script that slipped into the page does not run.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { encodeStripes, makePicture } from "./support/h264.mjs";
import { PAGE_POLICY, cursorMessage, startTestServer } from "./support/server.mjs";
import { openBrowser } from "./support/chromium.mjs";

const W = 320;
const H = 240;
const WAIT = 60000;

let dir;
let browser;
let picture;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "pylk-client-policy-"));
  const A = makePicture(dir, "A", "testsrc2", W, H);
  picture = encodeStripes({ input: A.png, width: W, height: H, stripes: [[0, H]], profile: "baseline" });
  browser = await openBrowser({ viewport: { width: W, height: H } });
});

after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("the page runs whole under pylk's policy; an injected script does not", async () => {
  const server = await startTestServer({
    width: W, height: H, stripes: [[0, H]], pictures: { A: picture }, cursor: cursorMessage({ w: 32, h: 32, hx: 4, hy: 6 }),
  });
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
  });
  try {
    const response = await page.goto(server.url());
    assert.equal(response.headers()["content-security-policy"], PAGE_POLICY);
    assert.match(PAGE_POLICY, /script-src 'self';/);
    assert.doesNotMatch(PAGE_POLICY, /unsafe-eval|script-src[^;]*unsafe-inline/);
    await page.waitForFunction(() => window.fps > 0, null, { timeout: WAIT });
    await page.waitForFunction(() => document.getElementById("surface").style.cursor.includes("data:image/png"), null,
      { timeout: WAIT });
    assert.deepEqual(await page.evaluate(() => window.violations), [], "the page's own work breaks no rule");

    // Markup that got into the page by any way cannot run.
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.innerHTML = '<img src="x" onerror="window.ran = 1">';
      document.body.append(box);
      const script = document.createElement("script");
      script.textContent = "window.ran = 2";
      document.body.append(script);
    });
    await page.waitForFunction(() => window.violations.length >= 2, null, { timeout: WAIT });
    assert.equal(await page.evaluate(() => window.ran), undefined);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
