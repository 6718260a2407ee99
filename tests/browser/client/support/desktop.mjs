// A private X desktop (Xvfb) with known content, and the real pylk streaming it.
// Every process started here is stopped by its own pid.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { ffmpeg } from "./h264.mjs";

function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once("exit", () => resolve());
  });
}

// Xvfb on a display number it picks itself (-displayfd).
export async function startXvfb(width, height) {
  const child = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "+extension", "DAMAGE", "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  const number = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 20000);
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.once("exit", () => reject(new Error("Xvfb exited at start")));
  });
  const display = ":" + number;
  const env = { ...process.env, DISPLAY: display };
  return {
    display,
    env,
    width,
    height,
    run(command, args) {
      const r = spawnSync(command, args, { env, encoding: "utf8" });
      if (r.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${r.stderr}`);
      return r.stdout;
    },
    // What the screen shows, as raw RGB (ffmpeg reads xwd from a file, not a pipe).
    grab() {
      const file = join(tmpdir(), `pylk-grab-${process.pid}-${number}.xwd`);
      try {
        writeFileSync(file, spawnSync("xwd", ["-root", "-silent"], { env, maxBuffer: 1 << 30 }).stdout);
        return ffmpeg(["-f", "xwd_pipe", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"]);
      } finally {
        rmSync(file, { force: true });
      }
    },
    async stop() {
      stop(child);
      await exited(child);
    },
  };
}

// The top left width x height corner of a raw RGB picture `fullWidth` pixels wide.
export function cropRgb(rgb, fullWidth, width, height) {
  if (width === fullWidth && rgb.length === width * height * 3) return rgb;
  const out = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) rgb.copy(out, y * width * 3, y * fullWidth * 3, (y * fullWidth + width) * 3);
  return out;
}

// Whether the X screen (`grab`, raw RGB `screenWidth` pixels wide) shows `picture`
// ({rgb, width, height} from makePicture) at its top left corner, as far as both reach:
// less than a level of difference on average (xwud shows the pixels as they are).
export function screenShows(picture, grab, screenWidth) {
  const width = Math.min(screenWidth, picture.width);
  const height = Math.min(grab.length / 3 / screenWidth, picture.height);
  const screen = cropRgb(grab, screenWidth, width, height);
  const shown = cropRgb(picture.rgb, picture.width, width, height);
  let sum = 0;
  for (let i = 0; i < screen.length; i++) sum += Math.abs(screen[i] - shown[i]);
  return sum / screen.length < 1;
}

// Shows a picture (from makePicture) at the top left corner of the display (xwud, no
// window manager needed); resolves once the X screen shows it, so that a test never
// compares a page with a screen that is still black, and fails when xwud cannot show it.
export async function showPicture(x, dir, picture) {
  const xwd = join(dir, `${picture.png.split("/").pop()}.xwd`);
  ffmpeg(["-i", picture.png, "-pix_fmt", "bgr0", "-c:v", "xwd", "-f", "image2", xwd]);
  let stderr = "";
  const child = spawn("xwud", ["-in", xwd, "-geometry", "+0+0"], { env: x.env, stdio: ["ignore", "ignore", "pipe"] });
  child.stderr.on("data", (d) => (stderr += d));
  const deadline = Date.now() + 60000;
  while (!screenShows(picture, x.grab(), x.width)) {
    if (child.exitCode !== null || child.signalCode !== null)
      throw new Error(`xwud ended (${child.exitCode ?? child.signalCode}) without showing ${picture.png}: ${stderr}`);
    if (Date.now() > deadline) {
      stop(child);
      throw new Error(`the X screen does not show ${picture.png} after 60 s`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { stop: async () => (stop(child), exited(child)) };
}

// Full-motion video over the whole display (ffmpeg's test source through SDL).
export function playMotion(x, width, height, fps = 60) {
  const child = spawn(
    "ffmpeg",
    ["-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=${fps}`,
      "-pix_fmt", "yuv420p", "-f", "sdl2", "-window_borderless", "1", "motion"],
    { env: { ...x.env, SDL_RENDER_DRIVER: "software" }, stdio: "ignore" },
  );
  return { stop: async () => (stop(child), exited(child)) };
}

// The port pylk bound with --port=0, from its "listening on http://127.0.0.1:43521" line.
// Asking pylk, rather than picking a free port beforehand, leaves no moment in which a test
// running in parallel can take it. Rejects with the log when pylk ends first.
export function listeningPort(child, log, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const m = /listening on https?:\/\/\S*:(\d+)\r?\n/.exec(log());
      if (!m) return;
      done();
      resolve(Number(m[1]));
    };
    const ended = (code) => {
      check();
      done();
      reject(new Error(`pylk exited with ${code} before listening:\n${log()}`));
    };
    const timer = setTimeout(() => (done(), reject(new Error(`pylk did not start:\n${log()}`))), timeoutMs);
    const done = () => {
      clearTimeout(timer);
      child.stderr.off("data", check);
      child.off("exit", ended);
    };
    child.stderr.on("data", check);
    child.once("exit", ended);
    check();
  });
}

// The real pylk on a loopback port it picks, with a fresh password; resolves once /healthz answers.
export async function startPylk(binary, x, args = []) {
  const password = randomBytes(16).toString("hex");
  const stderr = [];
  const child = spawn(binary, ["--port=0", "--addr=127.0.0.1", "--audio-enabled=false", ...args], {
    env: { ...x.env, PYLK_PASSWORD: password, PYLK_LOG_STYLE: "never" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  child.stderr.on("data", (d) => stderr.push(d));
  const log = () => Buffer.concat(stderr).toString();
  const port = await listeningPort(child, log);
  for (let i = 0; i < 600; i++) {
    if (child.exitCode !== null) throw new Error(`pylk exited with ${child.exitCode}:\n${log()}`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/healthz`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    password,
    log,
    url: (query = "") => `http://127.0.0.1:${port}/?token=${password}${query}`,
    async stop() {
      stop(child);
      await exited(child);
    },
  };
}
