// Opus packets of a test tone, as the server's audio thread sends them: 10 ms each,
// 48 kHz stereo, made with Debian's ffmpeg/libopus and taken out of their Ogg pages.
import { ffmpeg } from "./h264.mjs";

// The packets of an Ogg stream (segments of 255 bytes continue a packet).
export function oggPackets(ogg) {
  const packets = [];
  let current = [];
  for (let at = 0; at + 27 <= ogg.length; ) {
    if (ogg.toString("latin1", at, at + 4) !== "OggS") throw new Error(`no Ogg page at ${at}`);
    const segments = ogg[at + 26];
    let data = at + 27 + segments;
    for (let i = 0; i < segments; i++) {
      const len = ogg[at + 27 + i];
      current.push(ogg.subarray(data, data + len));
      data += len;
      if (len < 255) {
        packets.push(Buffer.concat(current));
        current = [];
      }
    }
    at = data;
  }
  return packets;
}

export function opusTone(seconds = 1) {
  const ogg = ffmpeg([
    "-f", "lavfi", "-i", `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    "-ac", "2", "-c:a", "libopus", "-frame_duration", "10", "-application", "lowdelay", "-f", "ogg", "pipe:1",
  ]);
  // The first two packets are the OpusHead and OpusTags headers.
  return oggPackets(ogg).slice(2);
}
