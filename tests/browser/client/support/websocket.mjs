// A small server-side WebSocket (RFC 6455) for the test server: handshake, masked
// client frames, fragmented messages, ping/pong and close. No extensions are
// negotiated, so the browser sends plain frames.
import { createHash } from "node:crypto";
import { EventEmitter } from "node:events";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const OP = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

// Completes the upgrade of an HTTP request; returns the socket, or null after
// answering 400 to a request that is no WebSocket upgrade.
export function acceptWebSocket(req, socket, head) {
  const key = req.headers["sec-websocket-key"];
  if ((req.headers.upgrade ?? "").toLowerCase() !== "websocket" || !key) {
    socket.end("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return null;
  }
  const accept = createHash("sha1").update(key + GUID).digest("base64");
  socket.write(
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.setNoDelay(true);
  const ws = new ServerWebSocket(socket);
  if (head?.length) ws.feed(head);
  return ws;
}

// Events: "text" (string), "binary" (Buffer), "close".
export class ServerWebSocket extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = null;
    this.fragmentOp = 0;
    this.open = true;
    socket.on("data", (chunk) => this.feed(chunk));
    socket.on("close", () => this.finish());
    socket.on("error", () => this.finish());
  }

  feed(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    for (;;) {
      const frame = this.parse();
      if (!frame) return;
      this.handle(frame);
    }
  }

  parse() {
    const b = this.buffer;
    if (b.length < 2) return null;
    const fin = (b[0] & 0x80) !== 0;
    const op = b[0] & 0x0f;
    const masked = (b[1] & 0x80) !== 0;
    let len = b[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (b.length < 4) return null;
      len = b.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (b.length < 10) return null;
      len = Number(b.readBigUInt64BE(2));
      at = 10;
    }
    const maskAt = at;
    if (masked) at += 4;
    if (b.length < at + len) return null;
    const payload = Buffer.from(b.subarray(at, at + len));
    if (masked) for (let i = 0; i < len; i++) payload[i] ^= b[maskAt + (i & 3)];
    this.buffer = b.subarray(at + len);
    return { fin, op, payload };
  }

  handle({ fin, op, payload }) {
    if (op === OP.ping) return this.frame(OP.pong, payload);
    if (op === OP.pong) return;
    if (op === OP.close) {
      this.frame(OP.close, payload.subarray(0, 2));
      this.socket.end();
      return this.finish();
    }
    if (op === OP.continuation) {
      if (!this.fragments) return;
      this.fragments.push(payload);
    } else {
      this.fragments = [payload];
      this.fragmentOp = op;
    }
    if (!fin) return;
    const data = Buffer.concat(this.fragments);
    this.fragments = null;
    if (this.fragmentOp === OP.text) this.emit("text", data.toString("utf8"));
    else if (this.fragmentOp === OP.binary) this.emit("binary", data);
  }

  frame(op, payload) {
    if (!this.open) return;
    const len = payload.length;
    let header;
    if (len < 126) {
      header = Buffer.from([0x80 | op, len]);
    } else if (len < 65536) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | op;
      header[1] = 126;
      header.writeUInt16BE(len, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | op;
      header[1] = 127;
      header.writeBigUInt64BE(BigInt(len), 2);
    }
    this.socket.write(Buffer.concat([header, payload]));
  }

  sendText(text) {
    this.frame(OP.text, Buffer.from(text, "utf8"));
  }

  sendBinary(bytes) {
    this.frame(OP.binary, Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes));
  }

  // Closes the connection the way a server that goes away does.
  close() {
    if (!this.open) return;
    this.frame(OP.close, Buffer.from([0x03, 0xe8]));
    this.socket.end();
    this.finish();
  }

  finish() {
    if (!this.open) return;
    this.open = false;
    this.emit("close");
  }
}
