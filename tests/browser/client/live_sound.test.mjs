// End to end: the real pylk with a private PulseAudio server and headless chromium.
// The desktop's sound reaches the page's worker; the page's microphone (chromium's
// fake device playing a generated tone) comes out of the cable sink's monitor.
//   PYLK_BINARY=build/release/pylk/pylk node tests/browser/client/live_sound.test.mjs
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { openBrowser } from "./support/chromium.mjs";
import { startPylk, startXvfb } from "./support/desktop.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const BINARY = process.env.PYLK_BINARY ?? join(ROOT, "build/release/pylk/pylk");
if (!existsSync(BINARY)) {
  console.error(`no pylk binary at ${BINARY} (set PYLK_BINARY)`);
  process.exit(1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Zero crossings per second of the first of `channels` interleaved channels: twice a tone's frequency.
function toneFrequency(samples, channels, rate = 48000) {
  let crossings = 0;
  const frames = Math.floor(samples.length / channels);
  for (let i = 1; i < frames; i++) if ((samples[(i - 1) * channels] < 0) !== (samples[i * channels] < 0)) crossings++;
  return frames > 1 ? (crossings * rate) / 2 / (frames - 1) : 0;
}
function rms(samples) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

// A private sound server with a default sink "desk" and a cable sink "cable".
async function startPulse(dir) {
  const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: join(dir, "runtime"), XDG_CONFIG_HOME: join(dir, "config"), LC_ALL: "C.UTF-8" };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true });
  const child = spawn(
    "pulseaudio",
    ["--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--realtime=no", "--high-priority=no", "-n",
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${join(dir, "native")}`],
    { env, stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const clientEnv = { ...process.env, PULSE_SERVER: `unix:${join(dir, "native")}`, LC_ALL: "C.UTF-8" };
  const pactl = (...args) => spawnSync("pactl", args, { env: clientEnv, encoding: "utf8" });
  for (let i = 0; pactl("info").status !== 0; i++) {
    if (i > 600 || child.exitCode !== null) throw new Error(`the sound server did not start: ${log}`);
    await sleep(50);
  }
  for (const [name, description] of [["desk", "Desk"], ["cable", "Virtual Audio (test)"]]) {
    const r = pactl("load-module", "module-null-sink", `sink_name=${name}`, "rate=48000", "format=float32le", "channels=2",
      `sink_properties='device.description="${description}"'`);
    if (r.status !== 0) throw new Error(`cannot load ${name}: ${r.stderr}`);
  }
  pactl("set-default-sink", "desk");
  const children = [child];
  return {
    env: clientEnv,
    spawn(command, args) {
      const c = spawn(command, args, { env: clientEnv, stdio: ["ignore", "ignore", "ignore"] });
      children.push(c);
      return c;
    },
    async stop() {
      for (const c of children.reverse()) {
        if (c.exitCode !== null || c.signalCode !== null) continue;
        const exited = new Promise((r) => c.once("exit", r));
        c.kill("SIGTERM");
        await exited;
      }
    },
  };
}

let dir;
let pulse;
let x;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "pylk-client-sound-"));
  pulse = await startPulse(dir);
  x = await startXvfb(640, 480);
  Object.assign(x.env, { PULSE_SERVER: pulse.env.PULSE_SERVER });
  // Tone bursts: the page's noise suppression lowers a steady tone after a few seconds.
  const wav = join(dir, "voice.wav");
  const made = spawnSync("ffmpeg", ["-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
    "aevalsrc=0.6*sin(2*PI*1000*t)*lt(mod(t\\,0.5)\\,0.3):s=48000:c=mono", "-t", "10", "-c:a", "pcm_s16le", wav]);
  assert.equal(made.status, 0, String(made.stderr));
  browser = await openBrowser({
    args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`,
      "--autoplay-policy=no-user-gesture-required"],
  });
});

after(async () => {
  await browser?.close();
  await x?.stop();
  await pulse?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe("live sound", () => {
  test("the desktop's 440 Hz tone is decoded in the page's worker", async () => {
    const tone = pulse.spawn("ffmpeg", ["-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-ac", "2", "-f", "pulse", "-device", "desk", "tone"]);
    const pylk = await startPylk(BINARY, x, ["--audio-enabled=true"]);
    const page = await browser.context.newPage();
    try {
      await page.goto(pylk.url());
      await page.waitForFunction(() => document.getElementById("status").hidden, null, { timeout: 30000 });
      // Keep the left channel of every block the worker hands to the audio port.
      const [worker] = page.workers();
      await worker.evaluate(() => {
        self.left = [];
        const post = MessagePort.prototype.postMessage;
        MessagePort.prototype.postMessage = function (m, transfer) {
          if (Array.isArray(m) && m[0] instanceof Float32Array) self.left.push(...m[0]);
          return post.call(this, m, transfer);
        };
      });
      await page.mouse.click(320, 240);  // sound starts with a gesture
      let hz = 0;
      let level = 0;
      for (let i = 0; i < 600; i++) {
        const last = await worker.evaluate(() => self.left.slice(-9600));
        if (last.length === 9600) {
          hz = toneFrequency(last, 1);
          level = rms(last);
          if (Math.abs(hz - 440) < 15 && level > 0.02) break;
        }
        await sleep(100);
      }
      assert.ok(Math.abs(hz - 440) < 15 && level > 0.02, `${hz} Hz at ${level}\n${pylk.log()}`);
    } finally {
      tone.kill("SIGTERM");
      await page.close();
      await pylk.stop();
    }
  });

  test("the page's audio context rests while the desktop is silent and wakes with its sound", async () => {
    const pylk = await startPylk(BINARY, x, ["--audio-enabled=true"]);
    const page = await browser.context.newPage();
    let tone = null;
    try {
      // Keep the page's audio contexts where the test can see them.
      await page.addInitScript(() => {
        const Native = window.AudioContext;
        window.__contexts = [];
        window.AudioContext = class extends Native {
          constructor(...a) {
            super(...a);
            window.__contexts.push(this);
          }
        };
      });
      await page.goto(pylk.url());
      await page.waitForFunction(() => document.getElementById("status").hidden, null, { timeout: 30000 });
      await page.mouse.click(320, 240);
      const state = (want) =>
        page.waitForFunction((s) => window.__contexts.length === 1 && window.__contexts[0].state === s, want, {
          timeout: 30000,
          polling: 50,
        });
      // Nothing plays on the desktop: the context is suspended a second after it started.
      await state("suspended");
      tone = pulse.spawn("ffmpeg", ["-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000", "-ac", "2", "-f", "pulse", "-device", "desk", "tone"]);
      await state("running");
      // The sound stays on while it plays.
      await sleep(2500);
      assert.equal(await page.evaluate(() => window.__contexts[0].state), "running");
      tone.kill("SIGTERM");
      await state("suspended");
    } finally {
      tone?.kill("SIGTERM");
      await page.close();
      await pylk.stop();
    }
  });

  test("the page's microphone comes out of the cable sink's monitor", async () => {
    const pylk = await startPylk(BINARY, x, ["--microphone-enabled=true"]);
    const recording = join(dir, "cable.raw");
    pulse.spawn("parecord", ["--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20",
      "-d", "cable.monitor", recording]);
    const page = await browser.context.newPage();
    try {
      await page.goto(pylk.url());
      await page.waitForFunction(() => document.getElementById("status").hidden, null, { timeout: 30000 });
      await page.mouse.click(320, 240);
      // The toolbar hides over the picture; the button is offered once the hello says "mic".
      await page.waitForFunction(() => document.getElementById("tools").classList.contains("mic"), null, { timeout: 30000 });
      await page.evaluate(() => document.getElementById("mic-btn").click());
      // A burst of 1 kHz in the newest 100 ms above a low level floor.
      let hz = 0;
      let level = 0;
      let heard = false;
      for (let i = 0; i < 600 && !heard; i++) {
        await sleep(100);
        if (!existsSync(recording) || statSync(recording).size < 4800 * 8) continue;
        const bytes = readFileSync(recording);
        const all = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
        // Look at 50 ms windows of the last second.
        for (let end = all.length; end >= Math.max(4800, all.length - 96000); end -= 4800) {
          const win = all.subarray(end - 4800, end);
          hz = toneFrequency(win, 2);
          level = rms(win);
          if (Math.abs(hz - 1000) < 40 && level > 0.01) {
            heard = true;
            break;
          }
        }
      }
      assert.ok(heard, `${hz} Hz at ${level}\n${pylk.log()}`);
    } finally {
      await page.close();
      await pylk.stop();
    }
  });
});
