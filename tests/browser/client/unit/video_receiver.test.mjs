// The worker's video logic without a browser: header parsing, codec detection, stripe
// decoders, frame assembly, in-order acknowledgement and keyframe requests.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  FALLBACK_CODEC,
  VideoReceiver,
  codecFromAnnexB,
  helloStripes,
  parseVideoHeader,
} from "../../../../pylk/client/worker.js";

const SPS_HIGH = [0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac];
const SPS_BASELINE = [0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda];
const SLICE = [0, 0, 0, 1, 0x65, 0x88, 0x84];

function message({ key = false, paintover = false, frame, pipe = 0, stripe = 0, count = 1, parts = 1, top = 0, data = SLICE }) {
  const m = new Uint8Array(16 + data.length);
  m[0] = 1;
  m[1] = (key ? 1 : 0) | (paintover ? 2 : 0);
  new DataView(m.buffer).setUint32(2, frame);
  new DataView(m.buffer).setUint32(6, pipe);
  m[10] = stripe;
  m[11] = count;
  m[12] = parts;
  new DataView(m.buffer).setUint16(14, top);
  m.set(data, 16);
  return m;
}

// A receiver wired to fake decoders; `decoders` lists every decoder made, in order.
function harness({ stripes = [[0, 64]], failConfigure = false, trace } = {}) {
  const h = { sent: [], shown: [], logs: [], decoders: [], time: 0 };
  h.rx = new VideoReceiver({
    createDecoder(codec, onOutput, onError) {
      if (failConfigure) throw new Error("unsupported");
      const d = {
        codec,
        chunks: [],
        closed: false,
        throwOnDecode: false,
        decode(key, timestamp, data) {
          if (this.throwOnDecode) throw new Error("boom");
          this.chunks.push({ key, timestamp, data });
        },
        close() {
          this.closed = true;
        },
        // Emits the picture for the n-th chunk this decoder got.
        output(n = this.chunks.length - 1) {
          const picture = { timestamp: this.chunks[n].timestamp, closed: false, close() { this.closed = true; } };
          onOutput(picture);
          return picture;
        },
        fail(message) {
          onError(new Error(message));
        },
      };
      h.decoders.push(d);
      return d;
    },
    send: (text) => h.sent.push(text),
    show: (parts) => h.shown.push(parts.map((p) => [p.stripe, p.top])),
    now: () => h.time,
    log: (text) => h.logs.push(text),
    trace,
  });
  h.rx.setStripes(stripes);
  return h;
}

test("header fields are read big-endian from their offsets", () => {
  const h = parseVideoHeader(message({ key: true, paintover: true, frame: 0x01020304, pipe: 123, stripe: 2, count: 4, parts: 3, top: 544 }));
  assert.deepEqual(
    { ...h, data: [...h.data] },
    { key: true, paintover: true, frame: 0x01020304, pipe: 123, stripe: 2, stripeCount: 4, parts: 3, top: 544, data: SLICE },
  );
  assert.equal(parseVideoHeader(new Uint8Array(15)), null);
  assert.equal(parseVideoHeader(message({ frame: 0xffffffff })).frame, 4294967295);
});

test("codec text comes from the first SPS, with a fallback", () => {
  for (const [data, codec] of [
    [SPS_HIGH, "avc1.640028"],
    [[...SLICE, ...SPS_BASELINE], "avc1.42c01f"],
    [SLICE, null],
    [[0, 0, 1, 0x67, 0x64], null], // cut short
    [[], null],
  ]) {
    assert.equal(codecFromAnnexB(new Uint8Array(data)), codec, JSON.stringify(data));
  }
});

test("a hello without stripes is one stripe of the full height", () => {
  assert.deepEqual(helloStripes({ h: 720 }), [[0, 720]]);
  assert.deepEqual(helloStripes({ h: 720, stripes: [] }), [[0, 720]]);
  assert.deepEqual(helloStripes({ h: 720, stripes: [[0, 368], [368, 352]] }), [[0, 368], [368, 352]]);
  // Malformed rows cannot upset the layout's arithmetic.
  assert.deepEqual(helloStripes({ h: "x", stripes: [[0.5, -3], ["a"], 7] }), [[0, 0]]);
  assert.deepEqual(helloStripes({ h: -1 }), [[0, 0]]);
});

test("a keyframe is decoded, shown and acknowledged", () => {
  const h = harness();
  h.rx.handleVideo(message({ key: true, frame: 1, data: [...SPS_HIGH, ...SLICE] }));
  assert.equal(h.decoders.length, 1);
  assert.equal(h.decoders[0].codec, "avc1.640028");
  assert.deepEqual(h.decoders[0].chunks.map((c) => [c.key, c.timestamp]), [[true, 1]]);
  assert.deepEqual(h.sent, []);
  h.decoders[0].output();
  assert.deepEqual(h.shown, [[[0, 0]]]);
  assert.deepEqual(h.sent, ["a,1"]);
  // Deltas follow on the same decoder with the next timestamps.
  h.rx.handleVideo(message({ frame: 2 }));
  h.decoders[0].output();
  assert.deepEqual(h.decoders[0].chunks.map((c) => c.timestamp), [1, 2]);
  assert.deepEqual(h.sent, ["a,1", "a,2"]);
});

test("a frame waits for all its parts, whatever their order", () => {
  const h = harness({ stripes: [[0, 32], [32, 32], [64, 16]] });
  for (const stripe of [2, 0, 1]) h.rx.handleVideo(message({ key: true, frame: 1, stripe, parts: 3, count: 3, top: [0, 32, 64][stripe] }));
  const [d2, d0, d1] = h.decoders;
  d0.output();
  d2.output();
  assert.deepEqual(h.sent, []);
  d1.output();
  assert.deepEqual(h.sent, ["a,1"]);
  assert.deepEqual(h.shown, [[[0, 0], [2, 64], [1, 32]]]);
});

test("the trace gives each shown frame's arrival, last decoded part and presentation, in acknowledgement order", () => {
  const traced = [];
  const h = harness({ stripes: [[0, 32], [32, 32]], trace: (r) => traced.push(r) });
  h.time = 10;
  h.rx.handleVideo(message({ key: true, frame: 1, stripe: 0, parts: 2 }));
  h.time = 12;
  h.rx.handleVideo(message({ key: true, frame: 1, stripe: 1, parts: 2 }));
  h.time = 20;
  h.decoders[1].output(0);
  h.time = 25;
  h.rx.handleVideo(message({ frame: 2, stripe: 1 }));
  h.time = 27;
  h.decoders[1].output(1); // frame 2 is decoded before frame 1 is complete
  assert.deepEqual(traced, []);
  h.time = 31;
  h.decoders[0].output(0);
  assert.deepEqual(traced, [
    { frame: 1, arrived: 10, decoded: 31, shown: 31 },
    { frame: 2, arrived: 25, decoded: 27, shown: 31 },
  ]);
  // A frame whose parts were all dropped is shown without a decoded time.
  h.rx.setStripes([[0, 64]]);
  h.time = 40;
  h.rx.handleVideo(message({ frame: 3 }));
  assert.deepEqual(traced.at(-1), { frame: 3, arrived: 40, decoded: null, shown: 40 });
});

test("frames are acknowledged in arrival order even when a later one decodes first", () => {
  const h = harness({ stripes: [[0, 32], [32, 32]] });
  h.rx.handleVideo(message({ key: true, frame: 1, stripe: 0, parts: 2 }));
  h.rx.handleVideo(message({ key: true, frame: 1, stripe: 1, parts: 2 }));
  h.decoders[0].output(0);
  h.decoders[1].output(0);
  h.rx.handleVideo(message({ frame: 2, stripe: 0 })); // frame 2: only stripe 0 changed
  h.rx.handleVideo(message({ frame: 3, stripe: 1 }));
  h.decoders[1].output(1); // frame 3 done first
  assert.deepEqual(h.sent, ["a,1"]);
  h.decoders[0].output(1);
  assert.deepEqual(h.sent, ["a,1", "a,2", "a,3"]);
});

test("deltas before a stripe's first keyframe are dropped, counted and answered with one kf per 500 ms", () => {
  const h = harness();
  h.rx.handleVideo(message({ frame: 7 }));
  h.time = 100;
  h.rx.handleVideo(message({ frame: 8 }));
  h.time = 499;
  h.rx.handleVideo(message({ frame: 9 }));
  h.time = 500;
  h.rx.handleVideo(message({ frame: 10 }));
  // Frames whose parts were all dropped are still acknowledged, in order.
  assert.deepEqual(h.sent, ["kf", "a,7", "a,8", "a,9", "kf", "a,10"]);
  assert.equal(h.decoders.length, 0);
  assert.equal(h.rx.takeStats(1).dropped, 4);
});

test("a keyframe with another profile replaces the stripe's decoder", () => {
  const h = harness();
  h.rx.handleVideo(message({ key: true, frame: 1, data: [...SPS_BASELINE, ...SLICE] }));
  h.decoders[0].output();
  h.rx.handleVideo(message({ key: true, frame: 2, data: [...SPS_BASELINE, ...SLICE] }));
  assert.equal(h.decoders.length, 1, "same codec keeps the decoder");
  h.decoders[0].output();
  h.rx.handleVideo(message({ key: true, frame: 3, data: [...SPS_HIGH, ...SLICE] }));
  assert.equal(h.decoders.length, 2);
  assert.equal(h.decoders[0].closed, true);
  assert.equal(h.decoders[1].codec, "avc1.640028");
  h.decoders[1].output();
  assert.deepEqual(h.sent, ["a,1", "a,2", "a,3"]);
});

test("a keyframe without SPS uses the fallback codec", () => {
  const h = harness();
  h.rx.handleVideo(message({ key: true, frame: 1 }));
  assert.equal(h.decoders[0].codec, FALLBACK_CODEC);
});

test("a decoder that cannot be configured drops the part but the frame still completes", () => {
  const h = harness({ failConfigure: true });
  h.rx.handleVideo(message({ key: true, frame: 1 }));
  assert.match(h.logs[0], /^configure failed /);
  assert.deepEqual(h.sent, ["a,1"]);
  assert.deepEqual(h.shown, [[]]);
});

test("decode errors reset everything and ask for a keyframe", () => {
  const h = harness({ stripes: [[0, 32], [32, 32]] });
  h.rx.handleVideo(message({ key: true, frame: 1, stripe: 0, parts: 2 }));
  const held = h.decoders[0].output();
  h.rx.handleVideo(message({ key: true, frame: 1, stripe: 1, parts: 2 }));
  h.decoders[1].fail("corrupt");
  assert.deepEqual(h.logs, ["stripe 1 decoder error: corrupt"]);
  assert.deepEqual(h.sent, ["kf"]);
  assert.equal(held.closed, true, "pictures of unfinished frames are closed");
  assert.ok(h.decoders.every((d) => d.closed));
  // An error from a decoder that is already gone changes nothing.
  h.decoders[0].fail("late");
  assert.equal(h.logs.length, 1);
  // After the reset, deltas wait for a new keyframe again.
  h.time = 1000;
  h.rx.handleVideo(message({ frame: 2, stripe: 0 }));
  assert.deepEqual(h.sent, ["kf", "kf", "a,2"]);

  const t = harness();
  t.rx.handleVideo(message({ key: true, frame: 1 }));
  t.decoders[0].throwOnDecode = true;
  t.rx.handleVideo(message({ frame: 2 }));
  assert.match(t.logs[0], /^decode threw /);
  assert.deepEqual(t.sent, ["kf"]);
});

test("a picture for a frame that is gone is closed, not shown", () => {
  const h = harness();
  h.rx.handleVideo(message({ key: true, frame: 1 }));
  const d = h.decoders[0];
  h.rx.setStripes([[0, 64]]); // a new hello
  // The old decoder was closed; its late picture must not land anywhere.
  const stale = d.output();
  assert.equal(stale.closed, true);
  assert.deepEqual(h.shown, []);
});

test("statistics cover the period and then start again", () => {
  const h = harness();
  h.rx.handleVideo(message({ key: true, frame: 1, pipe: 52 }));
  h.time = 8;
  h.decoders[0].output();
  h.rx.handleVideo(message({ frame: 2, pipe: 30 }));
  const msgBytes = 2 * (16 + SLICE.length);
  const s = h.rx.takeStats(2);
  assert.deepEqual(s, {
    fps: 0.5,
    kbps: (msgBytes * 8) / 1000 / 2,
    decodeMs: 8,
    pipeMs: 4.1,
    codec: FALLBACK_CODEC,
    stripes: 1,
    dropped: 0,
    queue: 1,
  });
  const next = h.rx.takeStats(1);
  assert.equal(next.fps, 0);
  assert.equal(next.decodeMs, 0);
  assert.equal(next.queue, 1);
});
