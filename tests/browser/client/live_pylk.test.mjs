// End to end: the real pylk streaming a private Xvfb desktop into headless chromium,
// with the checks that browser input moves the X pointer through the real input
// thread. PYLK_LIVE_PIPELINE=0 skips the file (exit 77, which ctest reports as
// skipped); PYLK_LIVE_INPUT=0 skips the input checks.
//   PYLK_BINARY=build/release/pylk/pylk node tests/browser/client/live_pylk.test.mjs
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const BINARY = process.env.PYLK_BINARY ?? join(ROOT, "build/release/pylk/pylk");

if (process.env.PYLK_LIVE_PIPELINE === "0") {
  console.log("skipped: PYLK_LIVE_PIPELINE=0");
  process.exit(77);
}
if (!existsSync(BINARY)) {
  console.error(`no pylk binary at ${BINARY} (set PYLK_BINARY)`);
  process.exit(1);
}

const { spawn } = await import("node:child_process");
const { after, before, describe, test } = await import("node:test");
const assert = (await import("node:assert/strict")).default;
const { compareRgb, makePicture, pngToRgb } = await import("./support/h264.mjs");
const { openBrowser } = await import("./support/chromium.mjs");
const { screenShows, showPicture, startPylk, startXvfb } = await import("./support/desktop.mjs");

const W = 1280;
const H = 720;
const liveInput = process.env.PYLK_LIVE_INPUT !== "0";

let dir;
let pictures;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "pylk-client-live-"));
  pictures = { A: makePicture(dir, "A", "testsrc2", W, H), B: makePicture(dir, "B", "smptebars", W, H) };
  browser = await openBrowser({ viewport: { width: W, height: H } });
});

after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// An Xvfb showing picture A and pylk streaming it; fn(x, pylk, page).
async function live({ size = [W, H], args = [], setup } = {}, fn) {
  const x = await startXvfb(size[0], size[1]);
  const shown = await showPicture(x, dir, pictures.A);
  await setup?.(x);
  const pylk = await startPylk(BINARY, x, args);
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await fn(x, pylk, page);
    assert.deepEqual(errors, []);
  } catch (e) {
    e.message += `\npylk's log:\n${pylk.log()}`;
    throw e;
  } finally {
    await page.close();
    await pylk.stop();
    await shown.stop();
    await x.stop();
  }
}

// Waits until the page matches the X screen, and the X screen shows `picture` (so that
// two black pictures, or two pictures of a broken desktop, never count as a match).
async function waitForScreen(page, x, what, picture, width = W, height = H) {
  let last;
  let showsPicture = false;
  for (let i = 0; i < 200; i++) {
    const shot = await page.screenshot({ clip: { x: 0, y: 0, width, height } });
    const grab = x.grab();
    showsPicture = screenShows(picture, grab, width);
    last = compareRgb(await pngToRgb(shot), grab);
    if (showsPicture && last.mean < 8 && last.farShare < 0.01) return last;
    await new Promise((r) => setTimeout(r, 150));
  }
  assert.ok(showsPicture, `${what}: the X screen does not show ${picture.png}`);
  assert.fail(`${what}: the page does not match the Xvfb screen (mean error ${last.mean}, far ${last.farShare})`);
}

describe("live pylk", () => {
  test("the page shows the Xvfb desktop and follows its changes", async () => {
    await live({}, async (x, pylk, page) => {
      await page.goto(pylk.url("&present=canvas"));
      await page.waitForFunction(() => document.getElementById("status").hidden && window.fps > 0, null, { timeout: 20000 });
      await waitForScreen(page, x, "picture A", pictures.A);
      const changed = await showPicture(x, dir, pictures.B);
      try {
        await waitForScreen(page, x, "picture B", pictures.B);
      } finally {
        await changed.stop();
      }
      // The same through per-stripe video elements.
      await page.goto(pylk.url());
      await page.waitForFunction(() => window.fps > 0, null, { timeout: 20000 });
      await waitForScreen(page, x, "picture A in video elements", pictures.A);
    });
  });

  test("with nodraw the page still decodes and counts frames", async () => {
    await live({}, async (x, pylk, page) => {
      await page.goto(pylk.url("&nodraw&present=canvas"));
      await page.waitForFunction(() => window.pylkStats.codec && window.pylkStats.stripes > 0, null, { timeout: 20000 });
      // A still screen sends few frames; moving a window makes some. They may all come
      // while showPicture waits for the screen, and the page's frame rate is per second:
      // a latch in the page keeps having seen one.
      await page.evaluate(() => {
        window.sawFrames = false;
        setInterval(() => (window.sawFrames ||= window.fps > 0), 20);
      });
      const moving = await showPicture(x, dir, pictures.B);
      await page.waitForFunction(() => window.sawFrames, null, { timeout: 20000 });
      await moving.stop();
    });
  });

  test("resize requests switch the Xvfb to the viewer's size", async () => {
    const addMode = (x) => {
      // No timing, like Xvfb's own mode: pylk offers only modes of the current refresh rate.
      x.run("xrandr", ["--newmode", "800x600_t", "0", "800", "0", "0", "0", "600", "0", "0", "0"]);
      x.run("xrandr", ["--addmode", "screen", "800x600_t"]);
    };
    await live({ args: ["--enable-resize", "--resize-scale=1"], setup: addMode }, async (x, pylk, page) => {
      await page.setViewportSize({ width: 800, height: 600 });
      await page.goto(pylk.url("&present=canvas"));
      await page.waitForFunction(() => document.getElementById("surface").style.width === "800px", null, { timeout: 20000 });
      // The page may reach that width by scaling before the switch: wait for the display.
      const size = () => x.run("xdpyinfo", []).match(/dimensions:\s+(\d+x\d+) pixels/)[1];
      for (let i = 0; i < 100 && size() !== "800x600"; i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(size(), "800x600");
      await waitForScreen(page, x, "the resized desktop", pictures.A, 800, 600);
      await page.setViewportSize({ width: W, height: H });
    });
  });

  test("mouse moves reach the desktop, and not in a read-only session", { skip: !liveInput && "PYLK_LIVE_INPUT=0" }, async () => {
    const pointer = (x) => x.run("xdotool", ["getmouselocation"]).match(/x:(\d+) y:(\d+)/).slice(1).map(Number);
    await live({}, async (x, pylk, page) => {
      await page.goto(pylk.url("&present=canvas"));
      await page.waitForFunction(() => window.fps > 0, null, { timeout: 20000 });
      await page.mouse.move(321, 123);
      await page.waitForFunction(() => true);
      for (let i = 0; i < 50 && pointer(x).join() !== "321,123"; i++) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(pointer(x), [321, 123]);
    });
    await live({ args: ["--read-only"] }, async (x, pylk, page) => {
      await page.goto(pylk.url("&present=canvas"));
      await page.waitForFunction(() => window.fps > 0, null, { timeout: 20000 });
      const before = pointer(x);
      await page.mouse.move(100, 200);
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(pointer(x), before);
    });
  });
  test("typing and clicking reach an X client, with the characters of the desktop's layout", { skip: !liveInput && "PYLK_LIVE_INPUT=0" }, async () => {
    // A German layout on the desktop, a US one in the browser: characters, not key
    // positions, must arrive (z and y swap places, @ needs AltGr, ä has its own key).
    await live({ setup: (x) => x.run("setxkbmap", ["de"]) }, async (x, pylk, page) => {
      // xev prints characters in the locale's encoding: UTF-8 whatever the caller's
      // environment has (CI's minimal one has no locale, and would give Latin-1).
      const xev = spawn("xev", ["-geometry", "400x300+0+0", "-event", "keyboard", "-event", "button"], {
        env: { ...x.env, LC_ALL: "C.UTF-8" },
      });
      let out = "";
      xev.stdout.on("data", (d) => (out += d));
      try {
        await page.goto(pylk.url("&present=canvas"));
        await page.waitForFunction(() => window.fps > 0, null, { timeout: 20000 });
        // The pointer over xev's window gives it the keyboard (the focus follows the pointer).
        await page.mouse.move(200, 150);
        await new Promise((r) => setTimeout(r, 300));
        const text = "zyäö@Hi";
        await page.keyboard.type(text);
        const typed = () =>
          [...out.matchAll(/KeyPress event[\s\S]*?XLookupString gives \d+ bytes: (?:\([0-9a-f ]*\) )?"([^"]*)"/g)]
            .map((m) => m[1])
            .join("");
        for (let i = 0; i < 100 && typed() !== text; i++) await new Promise((r) => setTimeout(r, 50));
        assert.equal(typed(), text, out.slice(-2000));
        // A right click inside the window arrives as button 3, pressed and released.
        await page.mouse.click(220, 160, { button: "right" });
        const clicks = () => [...out.matchAll(/Button(Press|Release) event[\s\S]*?button (\d+)/g)].map((m) => m[1] + m[2]);
        for (let i = 0; i < 100 && clicks().join() !== "Press3,Release3"; i++) await new Promise((r) => setTimeout(r, 50));
        assert.deepEqual(clicks(), ["Press3", "Release3"], out.slice(-2000));
      } finally {
        xev.kill();
      }
    });
  });
});
