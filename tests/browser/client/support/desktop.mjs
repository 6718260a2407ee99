// A private X desktop (Xvfb) with known content, and the real pylk streaming it.
// Every process started here is stopped by its own pid.
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:net";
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

// Shows a PNG at the top left corner of the display (xwud, no window manager needed).
export async function showPicture(x, dir, png) {
  const xwd = join(dir, `${png.split("/").pop()}.xwd`);
  ffmpeg(["-i", png, "-pix_fmt", "bgr0", "-c:v", "xwd", "-f", "image2", xwd]);
  const child = spawn("xwud", ["-in", xwd, "-geometry", "+0+0"], { env: x.env, stdio: "ignore" });
  await new Promise((r) => setTimeout(r, 500));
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

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// The real pylk on a free loopback port with a fresh password; resolves once /healthz answers.
export async function startPylk(binary, x, args = []) {
  const port = await freePort();
  const password = randomBytes(16).toString("hex");
  const stderr = [];
  const child = spawn(binary, [`--port=${port}`, "--addr=127.0.0.1", "--audio-enabled=false", ...args], {
    env: { ...x.env, PYLK_PASSWORD: password, PYLK_LOG_STYLE: "never" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  child.stderr.on("data", (d) => stderr.push(d));
  const log = () => Buffer.concat(stderr).toString();
  for (let i = 0; i < 200; i++) {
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
