// Test pictures and their H.264 stripes, made with Debian's ffmpeg and libx264: each
// stripe of a picture is encoded on its own (as the server's stripe encoders do) into
// an Annex-B stream, split into access units: one IDR picture with SPS and PPS in
// front, then delta pictures.
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

export function ffmpeg(args, input) {
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], {
    input,
    maxBuffer: 1 << 30,
  });
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(" ")} failed: ${r.stderr}`);
  return r.stdout;
}

// A still picture from one of ffmpeg's test sources, as PNG file and raw RGB.
export function makePicture(dir, name, source, width, height) {
  const png = join(dir, `${name}.png`);
  ffmpeg(["-f", "lavfi", "-i", `${source}=size=${width}x${height}:rate=1`, "-frames:v", "1", png]);
  return { png, width, height, rgb: ffmpeg(["-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"]) };
}

// Raw 24-bit RGB of a PNG (e.g. a page screenshot). Asynchronous, so that a test
// server in the same process keeps answering meanwhile.
export function pngToRgb(png) {
  return new Promise((resolve, reject) => {
    const child = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"]);
    const out = [];
    const err = [];
    child.stdout.on("data", (d) => out.push(d));
    child.stderr.on("data", (d) => err.push(d));
    child.on("error", reject);
    child.on("close", (code) =>
      code === 0 ? resolve(Buffer.concat(out)) : reject(new Error(`ffmpeg could not read a PNG: ${Buffer.concat(err)}`)),
    );
    child.stdin.end(png);
  });
}

// Byte offsets of the NAL units of an Annex-B stream: [start of start code, header, end].
export function nalUnits(buf) {
  const starts = [];
  for (let i = 0; i + 2 < buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      const codeStart = i > 0 && buf[i - 1] === 0 ? i - 1 : i;
      starts.push([codeStart, i + 3]);
      i += 2;
    }
  }
  return starts.map(([start, header], n) => ({
    start,
    header,
    end: n + 1 < starts.length ? starts[n + 1][0] : buf.length,
    type: buf[header] & 0x1f,
  }));
}

// Splits an Annex-B stream into access units. A slice whose first_mb_in_slice is 0
// (the first bit after the header is 1) or a parameter set after a slice starts a new one.
export function accessUnits(buf) {
  const units = [];
  let current = [];
  let hasSlice = false;
  for (const nal of nalUnits(buf)) {
    const slice = nal.type === 1 || nal.type === 5;
    const firstSlice = slice && (buf[nal.header + 1] & 0x80) !== 0;
    if (hasSlice && (!slice || firstSlice)) {
      units.push(Buffer.concat(current));
      current = [];
      hasSlice = false;
    }
    current.push(buf.subarray(nal.start, nal.end));
    if (slice) hasSlice = true;
  }
  if (current.length) units.push(Buffer.concat(current));
  return units;
}

const PROFILES = {
  // What the server's default ultrafast preset gives: CAVLC, no 8x8 transform.
  baseline: ["-preset", "ultrafast", "-profile:v", "baseline"],
  high: ["-preset", "veryfast", "-profile:v", "high"],
};

// Encodes `frames` pictures of `source` (a PNG file, repeated, or an ffmpeg lavfi
// source of motion) for each stripe. Returns [{ top, height, units: [Buffer...] }].
export function encodeStripes({ input, width, height, stripes, frames = 60, profile = "baseline", qp = 12, lavfi = false }) {
  return stripes.map(([top, h]) => {
    const source = lavfi ? ["-f", "lavfi", "-i", input] : ["-loop", "1", "-i", input];
    const out = ffmpeg([
      ...source,
      "-frames:v", String(frames),
      "-vf", `scale=${width}:${height}:out_color_matrix=bt709:out_range=tv,crop=${width}:${h}:0:${top},format=yuv420p`,
      "-c:v", "libx264",
      ...PROFILES[profile],
      "-tune", "zerolatency",
      "-qp", String(qp),
      "-g", String(frames + 1),
      "-bf", "0",
      "-x264-params", "sliced-threads=0:threads=1",
      "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
      "-f", "h264", "pipe:1",
    ]);
    const units = accessUnits(out);
    if (units.length !== frames) throw new Error(`expected ${frames} pictures for stripe ${top}, got ${units.length}`);
    return { top, height: h, units };
  });
}

// Mean absolute difference per channel value and the share of pixels off by more
// than `far` in any channel, between two RGB24 images of the same size.
export function compareRgb(a, b, far = 48) {
  if (a.length !== b.length) throw new Error(`sizes differ: ${a.length} vs ${b.length}`);
  let sum = 0;
  let off = 0;
  for (let i = 0; i < a.length; i += 3) {
    const d0 = Math.abs(a[i] - b[i]);
    const d1 = Math.abs(a[i + 1] - b[i + 1]);
    const d2 = Math.abs(a[i + 2] - b[i + 2]);
    sum += d0 + d1 + d2;
    if (d0 > far || d1 > far || d2 > far) off++;
  }
  return { mean: sum / a.length, farShare: off / (a.length / 3) };
}
