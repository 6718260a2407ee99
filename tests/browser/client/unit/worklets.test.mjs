// The two audio worklets outside the browser: a stand-in AudioWorkletProcessor base
// and registerProcessor capture the processor classes.
import { before, test } from "node:test";
import assert from "node:assert/strict";

const processors = {};

before(async () => {
  globalThis.AudioWorkletProcessor = class {
    constructor() {
      this.port = { onmessage: null, posted: [], postMessage(m) { this.posted.push(m); } };
    }
  };
  globalThis.registerProcessor = (name, cls) => {
    processors[name] = cls;
  };
  await import("../../../../pylk/client/audio.js");
  await import("../../../../pylk/client/mic.js");
});

// A pcm-player with its sample port connected; returns [player, send(left, right)].
function player() {
  const p = new processors["pcm-player"]();
  const port = { onmessage: null };
  p.port.onmessage({ data: { port } });
  const send = (left, right) => port.onmessage({ data: [Float32Array.from(left), right && Float32Array.from(right)] });
  return [p, send];
}

function render(p, n = 128) {
  const out = [[new Float32Array(n).fill(9), new Float32Array(n).fill(9)]];
  p.process([], out);
  return out[0];
}

const ramp = (from, n) => Array.from({ length: n }, (_, i) => from + i);

test("pcm-player stays silent until 50 ms are buffered, then plays in order", () => {
  const [p, send] = player();
  send(ramp(0, 2000), ramp(10000, 2000));
  assert.ok(render(p).every((ch) => ch.every((v) => v === 0)), "priming");
  send(ramp(2000, 400));
  const [l, r] = render(p);
  assert.deepEqual([...l.slice(0, 3)], [0, 1, 2]);
  assert.deepEqual([...r.slice(0, 3)], [10000, 10001, 10002]);
  // A block without its right channel plays the left one on both.
  assert.equal(render(p)[0][0], 128);
  assert.equal(p.fill, 2400 - 256);
});

test("pcm-player trims back to 50 ms when more than 150 ms pile up", () => {
  const [p, send] = player();
  send(ramp(0, 7200));
  assert.equal(p.fill, 7200);
  send(ramp(7200, 480));
  assert.equal(p.fill, 2400);
  const [l] = render(p);
  assert.equal(l[0], 7680 - 2400, "the newest 50 ms are kept");
});

test("pcm-player goes back to priming when it runs dry", () => {
  const [p, send] = player();
  send(ramp(1, 2400 + 100));
  for (let i = 0; i < 19; i++) render(p);
  assert.equal(p.fill, 2500 - 19 * 128);
  assert.ok(render(p)[0].every((v) => v === 0), "fewer than one block left: silence");
  send(ramp(1, 2400));
  assert.ok(render(p)[0].every((v) => v !== 0));
});

test("pcm-player tells the page when the sound stops and when it comes again", () => {
  // [audio clock in s, samples arriving (0: none), what the player posts by then]
  const steps = [
    [0.5, 0, []],
    [0.99, 0, []],
    [1.0, 0, [{ t: "idle" }]], // a second without sound
    [1.5, 0, []],
    [2.0, 0, [{ t: "idle" }]], // still running without sound: told again
    [2.2, 480, [{ t: "sound" }]], // samples while idle (also while suspended)
    [2.3, 480, []],
    [3.2, 0, []], // within a second of the last samples
    [3.31, 0, [{ t: "idle" }]],
  ];
  globalThis.currentTime = 0;
  try {
    const [p, send] = player();
    for (const [at, samples, posts] of steps) {
      globalThis.currentTime = at;
      const before = p.port.posted.length;
      if (samples) send(ramp(1, samples));
      render(p); // priming: fewer than 50 ms buffered, silence
      assert.deepEqual(p.port.posted.slice(before), posts, `at ${at} s`);
    }
    // While sound keeps coming the player never says idle, however long.
    const [q, more] = player();
    for (let block = 0; block < 1500; block++) {
      globalThis.currentTime = 10 + (block * 128) / 48000;
      if (block % 4 === 0) more(ramp(1, 512));
      render(q);
    }
    assert.deepEqual(q.port.posted, []);
  } finally {
    delete globalThis.currentTime;
  }
});

test("mic-capture posts the first channel in blocks of 960 samples", () => {
  const m = new processors["mic-capture"]();
  for (let i = 0; i < 10; i++) m.process([[Float32Array.from(ramp(i * 128, 128)), new Float32Array(128)]]);
  m.process([]); // no input connected
  assert.equal(m.port.posted.length, 1);
  const block = m.port.posted[0];
  assert.equal(block.length, 960);
  assert.deepEqual([block[0], block[959]], [0, 959]);
  assert.equal(m.filled, 1280 - 960);
});
