// The "mic-capture" audio worklet. Not part of this build yet.
