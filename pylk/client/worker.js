// The viewer's worker: it owns the WebSocket, decodes the video stripes with one
// WebCodecs decoder per stripe, draws them on the transferred canvas (or hands the
// pictures to the page's video elements), acknowledges every frame and decodes the
// sound for the page's "pcm-player". Running all of this off the page's thread keeps
// the page free for input.
//
// The first half is plain logic (importable from Node for tests and from the page for
// the message kinds); the second half runs only inside a worker.

// Binary message kinds, both directions; the page imports this table.
export const Kind = Object.freeze({
  Video: 1,
  Audio: 2,
  Cursor: 3,
  ClipImage: 4,
  ClipImageUp: 17,
  MicOpus: 18,
  MicPcm: 19,
});

export const HEADER_BYTES = 16;
export const KEYFRAME_REQUEST_GAP_MS = 500;
export const RECONNECT_DELAY_MS = 1000;
export const STATS_PERIOD_MS = 1000;
// Used when a keyframe carries no SPS to read the profile from: High, level 5.2.
export const FALLBACK_CODEC = "avc1.640034";

// The 16-byte header in front of every stripe part. Returns null for a message too
// short to hold one.
export function parseVideoHeader(bytes) {
  if (bytes.length < HEADER_BYTES) return null;
  const be32 = (i) => ((bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]) >>> 0;
  return {
    key: (bytes[1] & 1) !== 0,
    paintover: (bytes[1] & 2) !== 0,
    frame: be32(2),
    pipe: be32(6), // tenths of a millisecond
    stripe: bytes[10],
    stripeCount: bytes[11],
    parts: bytes[12],
    top: (bytes[14] << 8) | bytes[15],
    data: bytes.subarray(HEADER_BYTES),
  };
}

// "avc1.PPCCLL" from the first SPS (NAL type 7) after an Annex-B start code, or null.
export function codecFromAnnexB(data) {
  for (let i = 0; i + 6 < data.length; i++) {
    if (data[i] !== 0 || data[i + 1] !== 0 || data[i + 2] !== 1) continue;
    if ((data[i + 3] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, "0");
      return "avc1." + hex(data[i + 4]) + hex(data[i + 5]) + hex(data[i + 6]);
    }
    i += 2;
  }
  return null;
}

// At most one keyframe request per gap; requests in between are dropped.
export class KeyframeLimiter {
  constructor(gapMs = KEYFRAME_REQUEST_GAP_MS) {
    this.gapMs = gapMs;
    this.last = -Infinity;
  }
  allow(now) {
    if (now - this.last < this.gapMs) return false;
    this.last = now;
    return true;
  }
}

// The video side of the worker without the browser: stripe decoders, frame assembly,
// in-order presentation and acknowledgement, statistics. Everything it needs from the
// outside comes in through `io`:
//   createDecoder(codec, onOutput(picture), onError(error)) -> { decode(key, timestamp, data), close() }
//     (throws when the decoder cannot be configured)
//   send(text)            a command for the server
//   show(parts)           present one frame's decoded parts [{stripe, top, picture}];
//                         the callee owns (and eventually closes) the pictures
//   now()                 milliseconds
//   log(text)
//   trace(record)         optional: each presented frame's {frame, arrived, decoded, shown}
export class VideoReceiver {
  constructor(io) {
    this.io = io;
    this.stripeList = [];
    this.stripes = new Map(); // index -> { decoder, codec, waitKey, ts, frameAt: Map(ts -> frame) }
    this.frames = new Map(); // frame number -> { need, parts, arrived }
    this.order = []; // frame numbers in arrival order
    this.keyframes = new KeyframeLimiter();
    this.dropped = 0;
    this.resetCounters();
  }

  resetCounters() {
    this.presented = 0;
    this.bytes = 0;
    this.decodeMsSum = 0;
    this.pipeMsSum = 0;
    this.newFrames = 0;
  }

  // [[top, height], ...] as the hello gives them; resets decoding.
  setStripes(list) {
    this.stripeList = list;
    this.reset();
  }

  requestKeyframe() {
    if (this.keyframes.allow(this.io.now())) this.io.send("kf");
  }

  reset() {
    for (const s of this.stripes.values()) closeQuietly(s.decoder);
    this.stripes.clear();
    for (const f of this.frames.values()) for (const p of f.parts) closeQuietly(p.picture);
    this.frames.clear();
    this.order = [];
  }

  stripe(index) {
    let s = this.stripes.get(index);
    if (!s) {
      s = { decoder: null, codec: null, waitKey: true, ts: 0, frameAt: new Map() };
      this.stripes.set(index, s);
    }
    return s;
  }

  // One Video message (the whole message, kind byte included).
  handleVideo(bytes) {
    const h = parseVideoHeader(bytes);
    if (!h) return;
    this.bytes += bytes.length;

    let frame = this.frames.get(h.frame);
    if (!frame) {
      frame = { need: h.parts, parts: [], arrived: this.io.now() };
      this.frames.set(h.frame, frame);
      this.order.push(h.frame);
      this.pipeMsSum += h.pipe / 10;
      this.newFrames++;
    }

    const s = this.stripe(h.stripe);
    if (s.waitKey && !h.key) {
      frame.need--;
      this.dropped++;
      this.requestKeyframe();
      this.present();
      return;
    }

    if (h.key) {
      const codec = codecFromAnnexB(h.data) ?? FALLBACK_CODEC;
      if (!s.decoder || s.codec !== codec) {
        closeQuietly(s.decoder);
        s.decoder = null;
        s.frameAt.clear();
        try {
          s.decoder = this.openDecoder(h.stripe, s, codec);
        } catch (e) {
          this.io.log("configure failed " + e);
          frame.need--;
          this.present();
          return;
        }
        s.codec = codec;
      }
      s.waitKey = false;
    }

    const ts = ++s.ts;
    s.frameAt.set(ts, h.frame);
    try {
      s.decoder.decode(h.key, ts, h.data);
    } catch (e) {
      this.io.log("decode threw " + e);
      this.reset();
      this.requestKeyframe();
    }
  }

  openDecoder(index, s, codec) {
    const decoder = this.io.createDecoder(
      codec,
      (picture) => this.onPicture(index, s, decoder, picture),
      (error) => {
        // A decoder that was already replaced or closed has nothing more to say.
        if (this.stripes.get(index) !== s || s.decoder !== decoder) return;
        this.io.log("stripe " + index + " decoder error: " + (error?.message ?? error));
        this.reset();
        this.requestKeyframe();
      },
    );
    return decoder;
  }

  onPicture(index, s, decoder, picture) {
    if (this.stripes.get(index) !== s || s.decoder !== decoder) {
      closeQuietly(picture);
      return;
    }
    const number = s.frameAt.get(picture.timestamp);
    s.frameAt.delete(picture.timestamp);
    const frame = number === undefined ? undefined : this.frames.get(number);
    if (!frame) {
      closeQuietly(picture);
      return;
    }
    const top = this.stripeList[index]?.[0] ?? 0;
    frame.parts.push({ stripe: index, top, picture });
    if (this.io.trace) frame.decoded = this.io.now();
    this.present();
  }

  // Shows and acknowledges frames strictly in arrival order, as far as they are complete.
  present() {
    while (this.order.length) {
      const number = this.order[0];
      const frame = this.frames.get(number);
      if (frame && frame.parts.length < frame.need) return;
      this.order.shift();
      if (!frame) continue;
      this.frames.delete(number);
      this.io.show(frame.parts);
      this.io.send("a," + number);
      this.presented++;
      const now = this.io.now();
      this.decodeMsSum += now - frame.arrived;
      this.io.trace?.({ frame: number, arrived: frame.arrived, decoded: frame.decoded ?? null, shown: now });
    }
  }

  // The statistics record for the period that just ended; counters start again.
  takeStats(seconds) {
    const first = this.stripes.get(0);
    const record = {
      fps: seconds > 0 ? this.presented / seconds : 0,
      kbps: seconds > 0 ? (this.bytes * 8) / 1000 / seconds : 0,
      decodeMs: this.presented ? this.decodeMsSum / this.presented : 0,
      pipeMs: this.newFrames ? this.pipeMsSum / this.newFrames : 0,
      codec: first?.codec ?? null,
      stripes: this.stripeList.length,
      dropped: this.dropped,
      queue: this.frames.size,
    };
    this.resetCounters();
    return record;
  }
}

function closeQuietly(thing) {
  try {
    thing?.close();
  } catch {
    // already closed
  }
}

// The stripe list of a hello: its "stripes", or the whole height as one stripe.
// Rows are whole non-negative numbers whatever the message holds.
export function helloStripes(hello) {
  const rows = (v) => Math.max(0, Math.floor(Number(v) || 0));
  const list = Array.isArray(hello.stripes) ? hello.stripes.filter((s) => Array.isArray(s) && s.length >= 2) : [];
  return list.length ? list.map((s) => [rows(s[0]), rows(s[1])]) : [[0, rows(hello.h)]];
}

// ---------------------------------------------------------------------------------
// Inside the worker.

function runWorker() {
  const query = self.location.search;
  const nodraw = query.includes("nodraw");

  let socket = null;
  let url = null;
  let canvas = null;
  let ctx2d = null;
  let presentToMain = false;
  let videoWanted = true;
  let audioWanted = false;
  let audioPort = null;

  const toPage = (message, transfer = []) => self.postMessage(message, transfer);
  const log = (s) => toPage({ t: "log", s });

  function sendText(text) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
  }

  function show(parts) {
    if (nodraw) {
      for (const p of parts) p.picture.close();
      return;
    }
    if (presentToMain) {
      toPage({ t: "frames", parts }, parts.map((p) => p.picture));
      return;
    }
    for (const p of parts) {
      ctx2d?.drawImage(p.picture, 0, p.top);
      p.picture.close();
    }
  }

  function createDecoder(codec, onOutput, onError) {
    const decoder = new VideoDecoder({ output: onOutput, error: onError });
    decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: "no-preference" });
    return {
      decode(key, timestamp, data) {
        decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp, data }));
      },
      close() {
        if (decoder.state !== "closed") decoder.close();
      },
    };
  }

  // With "stats", every presented frame's times (milliseconds since the Unix epoch) go
  // out with the next statistics record, so that a measurement can tell where a frame's
  // time went between its arrival and the screen.
  const traced = [];
  const epoch = (ms) => (ms === null ? null : performance.timeOrigin + ms);
  const trace = new URLSearchParams(query).has("stats")
    ? (r) => traced.push({ frame: r.frame, arrived: epoch(r.arrived), decoded: epoch(r.decoded), shown: epoch(r.shown) })
    : undefined;
  const video = new VideoReceiver({ createDecoder, send: sendText, show, now: () => performance.now(), log, trace });

  // Sound: one Opus decoder, made on the first packet and again after an error.
  let audioDecoder = null;
  let audioTimestamp = 0;

  function handleAudio(bytes) {
    if (!audioPort || typeof AudioDecoder === "undefined" || bytes.length < 2) return;
    try {
      if (!audioDecoder) {
        const decoder = new AudioDecoder({
          output: (data) => playAudio(data),
          error: () => {
            if (audioDecoder === decoder) audioDecoder = null;
          },
        });
        decoder.configure({ codec: "opus", sampleRate: 48000, numberOfChannels: 2 });
        audioDecoder = decoder;
      }
      audioDecoder.decode(new EncodedAudioChunk({ type: "key", timestamp: audioTimestamp, data: bytes.subarray(1) }));
      audioTimestamp += 10000;
    } catch {
      audioDecoder = null;
    }
  }

  function playAudio(data) {
    try {
      const n = data.numberOfFrames;
      const left = new Float32Array(n);
      data.copyTo(left, { planeIndex: 0, format: "f32-planar" });
      let right;
      if (data.numberOfChannels > 1) {
        right = new Float32Array(n);
        data.copyTo(right, { planeIndex: 1, format: "f32-planar" });
      } else {
        right = left.slice();
      }
      audioPort.postMessage([left, right], [left.buffer, right.buffer]);
    } finally {
      data.close();
    }
  }

  function handleText(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    if (msg.t === "ping") {
      sendText("po," + msg.s);
      return;
    }
    if (msg.t === "close") {
      socket?.close();
      return;
    }
    if (msg.t === "hello") {
      const w = Number(msg.w) || 0;
      const h = Number(msg.h) || 0;
      if (canvas && w > 0 && h > 0 && (canvas.width !== w || canvas.height !== h)) {
        canvas.width = w;
        canvas.height = h;
      }
      video.setStripes(helloStripes(msg));
    }
    toPage(msg);
  }

  function handleBinary(buffer) {
    const bytes = new Uint8Array(buffer);
    if (!bytes.length) return;
    switch (bytes[0]) {
      case Kind.Video:
        video.handleVideo(bytes);
        break;
      case Kind.Audio:
        handleAudio(bytes);
        break;
      case Kind.Cursor:
        toPage({ t: "cursor", buf: buffer }, [buffer]);
        break;
      case Kind.ClipImage:
        toPage({ t: "clipImage", buf: buffer }, [buffer]);
        break;
      default:
        break;
    }
  }

  function connect() {
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    socket = ws;
    ws.onopen = () => {
      toPage({ t: "status", s: "open" });
      sendText("v," + (videoWanted ? 1 : 0));
      sendText("au," + (audioWanted ? 1 : 0));
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === "string") handleText(ev.data);
      else handleBinary(ev.data);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      toPage({ t: "status", s: "closed" });
      video.reset();
      setTimeout(connect, RECONNECT_DELAY_MS);
    };
  }

  let statsSince = performance.now();
  setInterval(() => {
    const now = performance.now();
    const record = video.takeStats((now - statsSince) / 1000);
    statsSince = now;
    if (trace) record.frames = traced.splice(0);
    toPage({ t: "stats", ...record });
  }, STATS_PERIOD_MS);

  self.onmessage = (ev) => {
    const m = ev.data;
    switch (m?.t) {
      case "init":
        canvas = m.canvas ?? null;
        url = m.url;
        presentToMain = !!m.presentToMain;
        if (canvas) {
          ctx2d =
            canvas.getContext("2d", { alpha: false, desynchronized: true }) ?? canvas.getContext("2d", { alpha: false });
        }
        connect();
        break;
      case "send":
        sendText(m.d);
        break;
      case "sendBin":
        if (socket && socket.readyState === WebSocket.OPEN) socket.send(m.d);
        break;
      case "video": {
        const on = !!m.on;
        if (on === videoWanted) break;
        videoWanted = on;
        if (on) video.reset();
        sendText("v," + (on ? 1 : 0));
        break;
      }
      case "audioPort":
        audioPort = m.port;
        audioWanted = true;
        sendText("au,1");
        break;
      default:
        break;
    }
  };
}

if (typeof WorkerGlobalScope !== "undefined" && self instanceof WorkerGlobalScope) runWorker();
