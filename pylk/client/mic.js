// The "mic-capture" audio worklet: collects the microphone's first channel into
// 20 ms blocks (960 samples at 48 kHz) and posts each full block to the page.
const BLOCK = 960;

class MicCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Float32Array(BLOCK);
    this.filled = 0;
  }

  process(inputs) {
    const samples = inputs[0]?.[0];
    if (!samples) return true;
    let i = 0;
    while (i < samples.length) {
      const n = Math.min(BLOCK - this.filled, samples.length - i);
      this.block.set(samples.subarray(i, i + n), this.filled);
      this.filled += n;
      i += n;
      if (this.filled === BLOCK) {
        this.port.postMessage(this.block, [this.block.buffer]);
        this.block = new Float32Array(BLOCK);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor("mic-capture", MicCapture);
