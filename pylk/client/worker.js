// The browser client's worker (WebSocket and video decoding). Not part of this build yet.
