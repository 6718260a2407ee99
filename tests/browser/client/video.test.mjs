// The browser client's video side in headless chromium against the test server:
// connection, decoding and drawing of H.264 stripes (canvas and video elements),
// acknowledgements, keyframe requests, statistics and reconnection.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { compareRgb, encodeStripes, makePicture, pngToRgb } from "./support/h264.mjs";
import { startTestServer } from "./support/server.mjs";
import { openBrowser } from "./support/chromium.mjs";

const W = 640;
const H = 480;
const STRIPES = [[0, 160], [160, 160], [320, 160]];

let dir;
let fixtures;
let browser;

before(() => {
  dir = mkdtempSync(join(tmpdir(), "pylk-client-video-"));
  const A = makePicture(dir, "A", "testsrc2", W, H);
  const B = makePicture(dir, "B", "smptebars", W, H);
  fixtures = {
    A,
    B,
    stripedA: encodeStripes({ input: A.png, width: W, height: H, stripes: STRIPES, profile: "baseline" }),
    stripedB: encodeStripes({ input: B.png, width: W, height: H, stripes: STRIPES, profile: "high" }),
    wholeA: encodeStripes({ input: A.png, width: W, height: H, stripes: [[0, H]], profile: "baseline" }),
  };
});

before(async () => {
  browser = await openBrowser({ viewport: { width: W, height: H } });
});

after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function withServer(options, fn) {
  const server = await startTestServer({ stripes: STRIPES, pictures: { A: fixtures.stripedA, B: fixtures.stripedB }, ...options });
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await fn(server, page);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
}

const waitFps = (page) => page.waitForFunction(() => window.fps > 0, null, { timeout: 15000 });

// The page's picture (the whole viewport: the desktop fits it exactly) against a source picture.
async function pictureError(page, picture) {
  const shot = await page.screenshot({ clip: { x: 0, y: 0, width: W, height: H } });
  return compareRgb(await pngToRgb(shot), picture.rgb);
}

async function waitForPicture(page, picture, what) {
  let last;
  for (let i = 0; i < 50; i++) {
    last = await pictureError(page, picture);
    if (last.mean < 8 && last.farShare < 0.005) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}: the page does not show the picture (mean error ${last.mean}, far ${last.farShare})`);
}

describe("video", () => {
  test("shows the desktop in the canvas, signed in by the token and under a path prefix", async () => {
    await withServer({ token: "s3cret", prefix: "/relay/abc/", helloDelayMs: 700 }, async (server, page) => {
      await page.goto(server.url("?token=s3cret&present=canvas"));
      assert.equal(await page.textContent("#status"), "Connecting…");
      assert.equal(await page.title(), "Test Desktop");
      await waitFps(page);
      assert.equal(await page.isHidden("#status"), true);
      await waitForPicture(page, fixtures.A, "picture A");
      assert.equal(await page.evaluate(() => document.querySelectorAll("video.stripe").length), 0);
      // Every request stayed under the prefix; the worker and the socket carried the token.
      const requests = server.state.requests;
      assert.ok(requests.every((r) => r.startsWith("/relay/abc/")), JSON.stringify(requests));
      assert.ok(requests.includes("/relay/abc/ws?token=s3cret&present=canvas"), JSON.stringify(requests));
      assert.ok(requests.includes("/relay/abc/worker.js?token=s3cret&present=canvas"), JSON.stringify(requests));
      const stats = await page.evaluate(() => window.pylkStats);
      assert.match(stats.codec, /^avc1\.42c0[0-9a-f]{2}$/);
      assert.equal(stats.stripes, 3);
      assert.equal(stats.pipeMs, 2.5);

      // A change on the desktop (here: a new picture with another profile) shows up.
      server.setPicture("B");
      await waitForPicture(page, fixtures.B, "picture B");
      await page.waitForFunction(() => window.pylkStats.codec?.startsWith("avc1.64"), null, { timeout: 5000 });
    });
  });

  test("per-stripe video elements show the same picture", async () => {
    await withServer({}, async (server, page) => {
      await page.goto(server.url());
      await waitFps(page);
      assert.equal(await page.evaluate(() => document.querySelectorAll("#surface video.stripe").length), 3);
      assert.equal(await page.isHidden("#screen"), true);
      const tops = await page.evaluate(() => [...document.querySelectorAll("video.stripe")].map((v) => v.style.top));
      assert.deepEqual(tops, ["0%", "33.3333%", "66.6667%"]);
      await waitForPicture(page, fixtures.A, "picture A in video elements");
      assert.equal(await page.isHidden("#stats"), true, "no overlay without ?stats");
    });
  });

  test("a hello without stripes shows the desktop as one stripe", async () => {
    await withServer({ stripes: [[0, H]], helloStripes: false, pictures: { A: fixtures.wholeA } }, async (server, page) => {
      await page.goto(server.url("?present=canvas"));
      await waitFps(page);
      await waitForPicture(page, fixtures.A, "single stripe");
      assert.equal(await page.evaluate(() => window.pylkStats.stripes), 1);
    });
  });

  test("nodraw decodes and counts frames without drawing", async () => {
    await withServer({}, async (server, page) => {
      await page.goto(server.url("?nodraw&present=canvas"));
      await waitFps(page);
      await new Promise((r) => setTimeout(r, 300));
      const e = await pictureError(page, fixtures.A);
      assert.ok(e.mean > 40, `nothing drawn (mean error ${e.mean})`);
      assert.ok(server.texts().filter((t) => t.startsWith("a,")).length > 5);
    });
  });

  test("every frame is acknowledged once, in order, and the server's flow goes on", async () => {
    await withServer({ maxInFlight: 2 }, async (server, page) => {
      await page.goto(server.url("?present=canvas"));
      await server.waitFor((s) => s.commands.filter((c) => c.text.startsWith("a,")).length >= 40, "40 acknowledgements");
      const texts = server.texts();
      assert.equal(texts[0], "v,1");
      assert.ok(texts.includes("au,1"), "sound is switched on once the audio port is handed over");
      const acks = texts.filter((t) => t.startsWith("a,")).map((t) => Number(t.slice(2)));
      assert.deepEqual(acks, acks.map((_, i) => i + 1));
      assert.ok(texts.some((t) => /^po,\d+$/.test(t)), "pings are answered");
      assert.ok(!texts.includes("kf"), "no keyframe requests on a clean stream");
    });
  });

  test("deltas before a keyframe are dropped and answered with at most one kf per 500 ms", async () => {
    await withServer({ deltasFirstMs: 1600 }, async (server, page) => {
      await page.goto(server.url("?present=canvas"));
      await waitFps(page);
      await waitForPicture(page, fixtures.A, "picture after the keyframe");
      // 1.6 s of deltas: at most one request per 500 ms (the exact gap is a unit test;
      // the server's clock here sees the requests through scheduling jitter).
      const kf = server.state.commands.filter((c) => c.text === "kf").map((c) => c.at);
      assert.ok(kf.length >= 2 && kf.length <= 4, `keyframe requests: ${kf.length}`);
      for (let i = 1; i < kf.length; i++) assert.ok(kf[i] - kf[i - 1] > 300, `kf ${Math.round(kf[i] - kf[i - 1])} ms apart`);
      assert.ok((await page.evaluate(() => window.pylkStats.dropped)) > 10);
      // Dropped frames are still acknowledged, so the server never stalls.
      const acks = server.texts().filter((t) => t.startsWith("a,")).map((t) => Number(t.slice(2)));
      assert.deepEqual(acks.slice(0, 5), [1, 2, 3, 4, 5]);
    });
  });

  test("the statistics overlay appears with ?stats", async () => {
    await withServer({}, async (server, page) => {
      await page.goto(server.url("?stats&present=canvas"));
      await waitFps(page);
      await page.waitForFunction(() => !document.getElementById("stats").hidden && window.fps > 0);
      const text = await page.textContent("#stats");
      assert.match(text, /^\d+\.\d fps {2}\d+\.\d\d Mbps\ndecode \d+\.\d ms {2}server 2\.5 ms\navc1\.42c0[0-9a-f]{2} q=\d+$/);
    });
  });

  test("after a dropped connection the page shows Reconnecting… and comes back after 1 s", async () => {
    await withServer({}, async (server, page) => {
      await page.goto(server.url("?present=canvas"));
      await waitFps(page);
      const droppedAt = performance.now();
      server.dropConnections();
      await page.waitForFunction(() => document.getElementById("status").textContent === "Reconnecting…" && !document.getElementById("status").hidden);
      await server.waitFor((s) => s.sessions.size === 1 && [...s.sessions][0].id === 2, "the second session");
      const reconnected = performance.now();
      assert.ok(reconnected - droppedAt >= 900, `reconnected after ${Math.round(reconnected - droppedAt)} ms`);
      await page.waitForFunction(() => document.getElementById("status").hidden);
      await server.waitFor((s) => s.commands.some((c) => c.session === 2 && c.text === "a,1"), "frames on the new session");

      // A {"t":"close"} from the server makes the page close and reconnect too.
      server.broadcastText('{"t":"close"}');
      await server.waitFor((s) => [...s.sessions].some((x) => x.id === 3), "the third session");
      await waitForPicture(page, fixtures.A, "picture after reconnecting");
    });
  });

  test("hiding the page switches video off and releases input; showing it switches video on", async () => {
    await withServer({}, async (server, page) => {
      await page.goto(server.url("?present=canvas"));
      await waitFps(page);
      const setVisibility = (state) =>
        page.evaluate((s) => {
          Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
          document.dispatchEvent(new Event("visibilitychange"));
        }, state);
      const before = server.texts().length;
      await setVisibility("hidden");
      await server.waitFor((s) => s.commands.some((c) => c.text === "v,0"), "v,0");
      // The release goes with the hiding, before video is switched off; a periodic message
      // (a ping's answer) may come between the two.
      const texts = server.texts();
      assert.ok(texts.slice(before, texts.indexOf("v,0", before)).includes("r"), JSON.stringify(texts.slice(before)));
      await setVisibility("visible");
      await server.waitFor((s) => s.commands.filter((c) => c.text === "v,1").length === 2, "v,1 again");
    });
  });

  test("the toolbar shows for a while when the mouse visits the top right corner", async () => {
    await withServer({}, async (server, page) => {
      await page.goto(server.url("?present=canvas"));
      await waitFps(page);
      const opacity = () => page.evaluate(() => getComputedStyle(document.getElementById("tools")).opacity);
      assert.equal(await opacity(), "0");
      await page.mouse.move(W - 20, 10);
      await page.waitForFunction(() => document.getElementById("tools").classList.contains("show"));
      assert.ok(await page.isHidden("#kb-btn"), "no soft keyboard button without touch");
      assert.ok(await page.isHidden("#files-btn"));
      assert.equal(await page.getAttribute("#fs-btn", "title"), "Fullscreen (captures browser shortcuts)");
      await page.waitForFunction(() => !document.getElementById("tools").classList.contains("show"), null, { timeout: 5000 });
    });
  });

  test("a new hello (pipeline restart) decodes from the next keyframe", async () => {
    await withServer({}, async (server, page) => {
      await page.goto(server.url("?present=canvas"));
      await waitFps(page);
      const before = server.texts().length;
      server.setPicture("B");
      server.rehello();
      await waitForPicture(page, fixtures.B, "picture B after the new hello");
      assert.ok(!server.texts().slice(before).includes("kf"), "the server's keyframe suffices");
    });
  });
});
