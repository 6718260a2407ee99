// The "pcm-player" audio worklet: plays the desktop's sound blocks that the worker
// decodes and posts through a message port. A one-second ring per channel; playback
// waits until 50 ms are buffered and trims back to 50 ms when more than 150 ms pile
// up, so the delay stays short even when the network bunches packets.
//
// The server sends nothing while the desktop is silent, yet a running audio context
// keeps the browser's audio thread busy on every render quantum. So the player tells
// the page on its own port when no sound has come for a second ({t: "idle"}, again
// every second that the context runs without sound), and when sound comes again
// ({t: "sound"}); the page suspends and resumes the context on these. Samples that
// arrive while the context is suspended are still taken in.
const CAPACITY = 48000;
const TARGET = 2400;
const HIGH_WATER = 3 * TARGET;
const IDLE_SECONDS = 1;

// The audio thread's clock in seconds (the worklet scope's `currentTime`).
const clock = () => globalThis.currentTime ?? 0;

class PcmPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.left = new Float32Array(CAPACITY);
    this.right = new Float32Array(CAPACITY);
    this.read = 0;
    this.write = 0;
    this.fill = 0;
    this.priming = true;
    this.heard = clock(); // last sound, or last "idle" told
    this.idle = false;
    this.port.onmessage = (ev) => {
      const port = ev.data?.port;
      if (port) port.onmessage = (e) => this.append(e.data);
    };
  }

  append(block) {
    const left = block?.[0];
    if (!(left instanceof Float32Array)) return;
    const right = block[1] instanceof Float32Array ? block[1] : left;
    this.heard = clock();
    if (this.idle) {
      this.idle = false;
      this.port.postMessage({ t: "sound" });
    }
    for (let i = 0; i < left.length; i++) {
      this.left[this.write] = left[i];
      this.right[this.write] = right[i] ?? left[i];
      this.write = (this.write + 1) % CAPACITY;
    }
    this.fill += left.length;
    if (this.fill > CAPACITY) {
      // Overran the ring: the oldest second is gone anyway.
      this.read = this.write;
      this.fill = CAPACITY;
    }
    if (this.fill > HIGH_WATER) {
      const skip = this.fill - TARGET;
      this.read = (this.read + skip) % CAPACITY;
      this.fill = TARGET;
    }
  }

  process(_inputs, outputs) {
    const out = outputs[0];
    const n = out[0]?.length ?? 0;
    if (this.priming && this.fill >= TARGET) this.priming = false;
    if (!this.priming && this.fill < n) this.priming = true;
    if (this.priming) {
      for (const channel of out) channel.fill(0);
      this.quiet();
      return true;
    }
    const l = out[0];
    const r = out[1] ?? null;
    for (let i = 0; i < n; i++) {
      l[i] = this.left[this.read];
      if (r) r[i] = this.right[this.read];
      this.read = (this.read + 1) % CAPACITY;
    }
    this.fill -= n;
    return true;
  }

  // Playing silence for want of sound.
  quiet() {
    const now = clock();
    if (now - this.heard < IDLE_SECONDS) return;
    this.heard = now;
    this.idle = true;
    this.port.postMessage({ t: "idle" });
  }
}

registerProcessor("pcm-player", PcmPlayer);
