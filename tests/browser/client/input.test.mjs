// The browser client's input and page features in headless chromium against the test
// server: keyboard, mouse, wheel, touch, resize requests, read-only sessions, the
// cursor, the clipboard, the microphone and the page's start-up checks.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { cursorMessage, startTestServer } from "./support/server.mjs";
import { opusTone } from "./support/opus.mjs";
import { openBrowser } from "./support/chromium.mjs";

// A 1600×1200 desktop in an 800×600 window: view scale 0.5, the surface fills the window.
const DESK = { width: 1600, height: 1200, stripes: [[0, 1200]] };
const VIEW = { width: 800, height: 600 };

let browser;

before(async () => {
  browser = await openBrowser({
    viewport: VIEW,
    hasTouch: true,
    permissions: ["clipboard-read", "clipboard-write"],
    args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"],
  });
});

after(async () => {
  await browser?.close();
});

// Opens the page against a fresh test server and waits until the hello has been
// handled; `fn(server, page, since)` gets the index of the first command after that.
async function session(options, fn, { query = "", waitLive = true } = {}) {
  const server = await startTestServer({ ...DESK, ...options });
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(server.url(query));
    if (waitLive) {
      await page.waitForFunction(() => document.getElementById("status").hidden);
      await server.waitFor((s) => s.commands.some((c) => c.text.startsWith("po,")), "the first pong");
    }
    await fn(server, page, errors);
    if (waitLive) assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
}

// Commands other than the stream's own (acks, pongs, switches).
const inputCommands = (server) =>
  server.texts().filter((t) => !/^(a|po|v|au|kf),?/.test(t) || /^(av)/.test(t));

async function waitInput(server, n, what) {
  await server.waitFor(() => inputCommands(server).length >= n, what);
  await new Promise((r) => setTimeout(r, 100)); // anything extra would show up now
  return inputCommands(server);
}

describe("input", () => {
  test("keys are sent as keysyms, with auto-repeat and releases", async () => {
    await session({}, async (server, page) => {
      await page.keyboard.press("a");
      await page.keyboard.press("Shift+A");
      await page.keyboard.press("Enter");
      await page.keyboard.press("F5");
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.down("Control");
      await page.keyboard.press("c");
      await page.keyboard.up("Control");
      const got = await waitInput(server, 16, "key commands");
      assert.deepEqual(got, [
        "k,97,1", "k,97,0",
        "k,65505,1", "k,65,1", "k,65,0", "k,65505,0",
        "k,65293,1", "k,65293,0",
        "k,65474,1", "k,65474,0",
        "k,65361,1", "k,65361,0",
        "k,65507,1", "k,99,1", "k,99,0", "k,65507,0",
      ]);
    });
  });

  test("text typed without key codes taps its characters; blur releases everything", async () => {
    await session({}, async (server, page) => {
      await page.keyboard.insertText("é€");
      const got = await waitInput(server, 4, "typed text");
      assert.deepEqual(got, ["k,233,1", "k,233,0", "k,16785580,1", "k,16785580,0"]);
      assert.equal(await page.inputValue("#kbd"), "", "the text area is emptied");
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      assert.deepEqual((await waitInput(server, 5, "r")).slice(4), ["r"]);
    });
  });

  test("Control+V sends the clipboard text before the V press", async () => {
    await session({}, async (server, page) => {
      await page.evaluate(() => navigator.clipboard.writeText("pasted, text"));
      await page.keyboard.down("Control");
      await page.keyboard.press("v");
      await page.keyboard.up("Control");
      const got = await waitInput(server, 5, "paste");
      assert.deepEqual(got, ["k,65507,1", "c,pasted, text", "k,118,1", "k,118,0", "k,65507,0"]);
      // The server's echo of the pasted text is not written back.
      await page.evaluate(() => navigator.clipboard.writeText("changed since"));
      server.broadcastText('{"d":"pasted, text","t":"clip"}');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "changed since");
    });
  });

  test("mouse buttons, moves and the wheel in desktop pixels", async () => {
    await session({}, async (server, page) => {
      await page.mouse.move(100, 50);
      await page.mouse.down();
      await page.mouse.move(101, 50);
      await page.mouse.move(101.2, 50); // the same desktop pixel: no new move
      await page.mouse.up();
      await page.mouse.click(400, 300, { button: "right" });
      await page.mouse.click(10, 20, { button: "middle" });
      const got = await waitInput(server, 10, "mouse commands");
      assert.deepEqual(got, [
        "m,200,100", "b,1,1", "m,202,100", "b,1,0",
        "m,800,600", "b,3,1", "b,3,0",
        "m,20,40", "b,2,1", "b,2,0",
      ]);
      // The wheel: 100 CSS px down at view scale 0.5 are 200 desktop px.
      const before = inputCommands(server).length;
      await page.mouse.wheel(0, 100);
      await server.waitFor(() => inputCommands(server).slice(before).some((t) => t.startsWith("sp,")), "scroll");
      assert.deepEqual(inputCommands(server).slice(before).filter((t) => t.startsWith("sp,")), ["sp,0.0,200.0"]);
    });
  });

  test("a touch tap clicks where it touched", async () => {
    await session({}, async (server, page) => {
      await page.touchscreen.tap(300, 200);
      const got = await waitInput(server, 3, "tap");
      assert.deepEqual(got.slice(-3), ["m,600,400", "b,1,1", "b,1,0"]);
    });
  });

  test("a read-only session sends no input, only the stream's own commands", async () => {
    await session({ hello: { readOnly: true, mic: true, resize: { scale: 1 } } }, async (server, page) => {
      await page.keyboard.press("a");
      await page.mouse.click(100, 100);
      await page.mouse.wheel(0, 100);
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await page.setViewportSize({ width: 700, height: 500 });
      await new Promise((r) => setTimeout(r, 600));
      const names = new Set(server.texts().map((t) => t.split(",")[0]));
      assert.deepEqual([...names].filter((n) => !["a", "v", "au", "kf", "po"].includes(n)), []);
      assert.ok(await page.evaluate(() => document.getElementById("tools").classList.contains("read-only")));
      assert.ok(await page.isHidden("#mic-btn"), "no microphone in a read-only session");
      await page.setViewportSize(VIEW);
    });
  });

  test("input waits for the hello: nothing is sent on an open socket before it", async () => {
    await session({ helloDelayMs: 1500 }, async (server, page) => {
      await server.waitFor((s) => s.commands.some((c) => c.text === "v,1"), "the open socket");
      await page.keyboard.press("a");
      await page.mouse.click(10, 10);
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(inputCommands(server), []);
      await page.waitForFunction(() => document.getElementById("status").hidden);
      await page.keyboard.press("b");
      assert.deepEqual(await waitInput(server, 2, "keys after the hello"), ["k,98,1", "k,98,0"]);
    }, { waitLive: false });
  });

  test("resize requests follow the window, settled, times the scale", async () => {
    await session({ hello: { resize: { scale: 1.5 } } }, async (server, page) => {
      await server.waitFor((s) => s.commands.some((c) => c.text.startsWith("sz,")), "sz");
      assert.deepEqual(server.texts().filter((t) => t.startsWith("sz,")), ["sz,1200,900"]);
      await page.setViewportSize({ width: 700, height: 500 });
      await page.setViewportSize({ width: 1000, height: 700 });
      await server.waitFor((s) => s.commands.filter((c) => c.text.startsWith("sz,")).length === 2, "second sz");
      await new Promise((r) => setTimeout(r, 400));
      assert.deepEqual(server.texts().filter((t) => t.startsWith("sz,")), ["sz,1200,900", "sz,1500,1050"]);
      // A new hello asks again.
      server.rehello({ resize: { scale: 1.5 } });
      await server.waitFor((s) => s.commands.filter((c) => c.text.startsWith("sz,")).length === 3, "sz after hello");
      await page.setViewportSize(VIEW);
    });
    await session({ hello: { resize: { scale: null } } }, async (server) => {
      await server.waitFor((s) => s.commands.some((c) => c.text.startsWith("sz,")), "sz with ?scale");
      assert.deepEqual(server.texts().filter((t) => t.startsWith("sz,")), ["sz,1600,1200"]);
    }, { query: "?scale=2" });
    await session({}, async (server, page) => {
      await page.setViewportSize({ width: 500, height: 400 });
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(server.texts().filter((t) => t.startsWith("sz,")), [], "no resize object, no sz");
      await page.setViewportSize(VIEW);
    });
  });

  test("the desktop's cursor becomes the page's cursor; width 0 hides it", async () => {
    const cursor = cursorMessage({ w: 32, h: 32, hx: 4, hy: 6 });
    await session({ cursor }, async (server, page) => {
      await page.waitForFunction(() => document.getElementById("surface").style.cursor.includes("data:image/png"));
      const css = await page.evaluate(() => document.getElementById("surface").style.cursor);
      // View scale 0.5, but never below 24 px: factor 0.75.
      assert.match(css, /^url\("data:image\/png;base64,[^"]+"\) 3 5, default$/);
      server.broadcastBinary(cursorMessage({ w: 0, h: 0 }));
      await page.waitForFunction(() => document.getElementById("surface").style.cursor === "none");
    });
  });

  test("clipboard text from the desktop is written to the browser's clipboard", async () => {
    await session({}, async (server, page) => {
      server.broadcastText('{"d":"from the desktop","t":"clip"}');
      await page.waitForFunction(async () => (await navigator.clipboard.readText()) === "from the desktop");
    });
  });

  test("the microphone sends mi,1, encoded sound, and mi,0", async () => {
    await session({ hello: { mic: true } }, async (server, page) => {
      assert.ok(await page.evaluate(() => document.getElementById("tools").classList.contains("mic")));
      await page.evaluate(() => document.getElementById("mic-btn").click());
      await server.waitFor((s) => s.commands.some((c) => c.text === "mi,1"), "mi,1");
      await server.waitFor((s) => s.binaries.filter((b) => b.kind === 18 || b.kind === 19).length >= 5, "microphone data");
      assert.equal(await page.getAttribute("#mic-btn", "title"), "Turn microphone off");
      assert.ok(await page.evaluate(() => document.getElementById("tools").classList.contains("mic-on")));
      await page.evaluate(() => document.getElementById("mic-btn").click());
      await server.waitFor((s) => s.commands.some((c) => c.text === "mi,0"), "mi,0");
      assert.equal(await page.getAttribute("#mic-btn", "title"), "Turn microphone on");
      // A "mic" text with on false from the server also stops it.
      await page.evaluate(() => document.getElementById("mic-btn").click());
      await server.waitFor((s) => s.commands.filter((c) => c.text === "mi,1").length === 2, "mi,1 again");
      server.broadcastText('{"t":"mic","on":false}');
      await server.waitFor((s) => s.commands.filter((c) => c.text === "mi,0").length === 2, "mi,0 after the server's off");
    });
  });

  test("desktop sound is decoded in the worker and handed to the pcm-player", async () => {
    const packets = opusTone(1);
    assert.ok(packets.length >= 90, `${packets.length} packets`);
    await session({}, async (server, page) => {
      await server.waitFor((s) => s.commands.some((c) => c.text === "au,1"), "au,1");
      // Count the sample blocks the worker posts to the audio port.
      const [worker] = page.workers();
      await worker.evaluate(() => {
        self.audioBlocks = [];
        const post = MessagePort.prototype.postMessage;
        MessagePort.prototype.postMessage = function (m, transfer) {
          if (Array.isArray(m) && m[0] instanceof Float32Array) self.audioBlocks.push([m[0].length, m[1].length]);
          return post.call(this, m, transfer);
        };
      });
      for (const p of packets) {
        server.broadcastBinary(Buffer.concat([Buffer.from([2]), p]));
        await new Promise((r) => setTimeout(r, 2));
      }
      await worker.evaluate(() => new Promise((resolve) => {
        const check = () => (self.audioBlocks.length >= 50 ? resolve() : setTimeout(check, 20));
        check();
      }));
      const blocks = await worker.evaluate(() => self.audioBlocks);
      assert.deepEqual(blocks[10], [480, 480], "10 ms of left and right per packet");
    });
  });

  test("on a touch device the toolbar stays shown and trackpad mode moves the pointer relatively", async () => {
    await session({}, async (server, page) => {
      assert.ok(await page.evaluate(() => document.getElementById("tools").classList.contains("touch")));
      assert.ok(await page.isVisible("#kb-btn"));
      await page.click("#tp-btn");
      assert.ok(await page.evaluate(() => document.getElementById("surface").classList.contains("trackpad")));
      assert.ok(await page.isVisible("#pad"));
      assert.equal(await page.evaluate(() => localStorage.getItem("pylk-trackpad")), "1");
      // A tap clicks where the pointer is: the desktop's centre at first.
      await page.touchscreen.tap(100, 500);
      assert.deepEqual(await waitInput(server, 3, "trackpad tap"), ["m,800,600", "b,1,1", "b,1,0"]);
      await page.click("#tp-btn");
      assert.equal(await page.evaluate(() => localStorage.getItem("pylk-trackpad")), null);
      assert.ok(await page.isHidden("#pad"));
    });
  });

  test("a missing element stops the script with its id", async () => {
    await session({ removeId: "pointer" }, async (server, page, errors) => {
      await page.waitForFunction(() => document.getElementById("status").textContent.includes("missing"));
      assert.deepEqual(errors, ["pylk: #pointer is missing from index.html"]);
      await new Promise((r) => setTimeout(r, 300));
      assert.ok(!server.state.requests.some((r) => r.startsWith("/ws")), "no WebSocket was opened");
    }, { waitLive: false });
  });
});
