// The "pcm-player" audio worklet. Not part of this build yet.
