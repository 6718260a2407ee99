// End to end: the desktop's cursor and clipboard between the real pylk on a private
// Xvfb and headless chromium. xclip plays the desktop's programs; an xterm gives the
// pointer another shape. PYLK_LIVE_PIPELINE=0 skips the file (exit 77).
//   PYLK_BINARY=build/asan/pylk/pylk node tests/browser/client/live_desktop.test.mjs
import { spawn } from "node:child_process";
import { livePylkBinary } from "./support/live_binary.mjs";

const BINARY = livePylkBinary();

const { after, before, describe, test } = await import("node:test");
const assert = (await import("node:assert/strict")).default;
const { openBrowser } = await import("./support/chromium.mjs");
const { startPylk, startXvfb } = await import("./support/desktop.mjs");

const W = 640;
const H = 480;
let browser;

before(async () => {
  browser = await openBrowser({ viewport: { width: W, height: H }, permissions: ["clipboard-read", "clipboard-write"] });
});

after(async () => {
  await browser?.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `get` until `ok` holds for its value (60 s at most); the last value.
async function until(get, ok) {
  let last;
  for (let i = 0; i < 600; i++) {
    last = await get();
    if (ok(last)) break;
    await sleep(100);
  }
  return last;
}

// A child of the test, ended by its process id.
function child(x, command, args) {
  const p = spawn(command, args, { env: { ...x.env, LC_ALL: "C.UTF-8" }, stdio: ["pipe", "ignore", "ignore"] });
  return {
    p,
    stop: () => new Promise((resolve) => (p.exitCode !== null ? resolve() : (p.once("exit", resolve), p.kill()))),
  };
}

async function live(fn) {
  const x = await startXvfb(W, H);
  const children = [];
  let pylk;
  let page;
  try {
    // Inside the try: a pylk that cannot start must not leave the Xvfb running.
    pylk = await startPylk(BINARY, x);
    page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(pylk.url("&present=canvas"));
    await page.waitForFunction(() => document.getElementById("status").hidden, null, { timeout: 30000 });
    await page.bringToFront();
    await fn(x, page, (command, args) => {
      const c = child(x, command, args);
      children.push(c);
      return c;
    });
    assert.deepEqual(errors, []);
  } catch (e) {
    if (pylk) e.message += `\npylk's log:\n${pylk.log()}`;
    throw e;
  } finally {
    for (const c of children) await c.stop();
    await page?.close();
    await pylk?.stop();
    await x.stop();
  }
}

const desktopText = (x) => {
  try {
    return x.run("xclip", ["-o", "-selection", "clipboard"]);
  } catch {
    return "";
  }
};

describe("live desktop cursor and clipboard", () => {
  test("the surface's cursor follows the desktop's, hotspot included", async () => {
    await live(async (x, page, start) => {
      start("xterm", ["-geometry", "40x10+0+0"]);
      const cursor = () => page.evaluate(() => document.getElementById("surface").style.cursor);
      x.run("xdotool", ["mousemove", "600", "450"]);
      const root = await until(cursor, (c) => c.includes("data:image/png"));
      assert.match(root, /data:image\/png/);
      x.run("xdotool", ["mousemove", "20", "20"]);
      // The I-beam over the xterm: another picture with its own hotspot.
      const beam = await until(cursor, (c) => c.includes("data:image/png") && c !== root);
      assert.notEqual(beam, root);
      assert.match(beam, /\) \d+ \d+, default$/);
    });
  });

  test("text copied on the desktop reaches the browser's clipboard", async () => {
    await live(async (x, page, start) => {
      const text = "from the desktop: gr\u00fc\u00dfe \u20ac";
      // pylk's clipboard watcher may still be starting: copied again every few seconds
      // until the text is there.
      let got;
      for (let attempt = 0; attempt < 20 && got !== text; attempt++) {
        const copy = start("xclip", ["-quiet", "-selection", "clipboard", "-i"]);
        copy.p.stdin.end(text);
        for (let i = 0; i < 30 && got !== text; i++) {
          got = await page.evaluate(() => navigator.clipboard.readText());
          if (got !== text) await sleep(100);
        }
      }
      assert.equal(got, text);
    });
  });

  test("text and an image pasted in the page land on the desktop's clipboard", async () => {
    await live(async (x, page) => {
      await page.evaluate(() => navigator.clipboard.writeText("from the page \u2713"));
      await page.focus("#surface");
      await page.keyboard.down("Control");
      await page.keyboard.press("v");
      await page.keyboard.up("Control");
      assert.equal(await until(() => desktopText(x), (t) => t === "from the page \u2713"), "from the page \u2713");

      await page.evaluate(async () => {
        const canvas = new OffscreenCanvas(3, 2);
        const g = canvas.getContext("2d");
        g.fillStyle = "#ff0000";
        g.fillRect(0, 0, 3, 2);
        const blob = await canvas.convertToBlob({ type: "image/png" });
        await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      });
      await page.keyboard.down("Control");
      await page.keyboard.press("v");
      await page.keyboard.up("Control");
      const targets = await until(
        () => {
          try {
            return x.run("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"]);
          } catch {
            return "";
          }
        },
        (t) => t.includes("image/png"),
      );
      assert.match(targets, /image\/png/);
      assert.match(targets, /image\/bmp/);
    });
  });
});
