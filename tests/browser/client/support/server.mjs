// A protocol-faithful stand-in for pylk's HTTP and WebSocket side, for the browser
// client's tests: it serves the files of pylk/client (the page with its title filled
// in), checks the sign-in token on every request, and speaks the WebSocket protocol:
// hello, pings, cursor, clip and Video messages (prepared H.264 stripes), with
// keyframes on "v,1" and "kf", and flow control on acknowledgements. Every text
// command and binary message the page sends is recorded.
import { createServer } from "node:http";
import { readFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { acceptWebSocket } from "./websocket.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "../../../..");
export const CLIENT_DIR = join(ROOT, "pylk/client");
const FONT = join(ROOT, "node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2");
// pylk's content security policy, read from where pylk has it, so that the page runs here
// under the same rules as from pylk.
export const PAGE_POLICY = (() => {
  const header = readFileSync(join(ROOT, "pylk/src/server/routes.h"), "utf8");
  const literal = header.match(/page_policy\s*=\s*((?:"[^"]*"\s*)+);/);
  if (!literal) throw new Error("no page_policy in pylk/src/server/routes.h");
  return [...literal[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
})();

const SCRIPTS = ["client.js", "worker.js", "audio.js", "mic.js"];

// JSON with keys in byte order at every level, as the server writes its objects.
export function sortedJson(value) {
  const sort = (v) =>
    Array.isArray(v)
      ? v.map(sort)
      : v && typeof v === "object"
        ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])]))
        : v;
  return JSON.stringify(sort(value));
}

export function videoMessage({ key, frame, pipe, stripe, count, parts, top, data }) {
  const m = Buffer.alloc(16 + data.length);
  m[0] = 1;
  m[1] = key ? 1 : 0;
  m.writeUInt32BE(frame >>> 0, 2);
  m.writeUInt32BE(pipe >>> 0, 6);
  m[10] = stripe;
  m[11] = count;
  m[12] = parts;
  m.writeUInt16BE(top & 0xffff, 14);
  data.copy(m, 16);
  return m;
}

// A Cursor message: RGBA pixels from fill(x, y) -> [r, g, b, a].
export function cursorMessage({ w, h, hx = 0, hy = 0, serial = 1, fill = () => [255, 0, 0, 255] }) {
  const m = Buffer.alloc(14 + w * h * 4);
  m[0] = 3;
  m.writeUInt16BE(w, 2);
  m.writeUInt16BE(h, 4);
  m.writeUInt16BE(hx, 6);
  m.writeUInt16BE(hy, 8);
  m.writeUInt32BE(serial, 10);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) m.set(fill(x, y), 14 + (y * w + x) * 4);
  return m;
}

// options:
//   width, height, stripes ([[top, height]...]; the hello's list, or omitted from it
//   when helloStripes is false), pictures ({name: encodeStripes(...)}), picture (first name),
//   fps, maxInFlight, token, prefix ("/" or "/relay/x/"), title, hello (extra hello keys),
//   cursor (a Cursor message sent on connect), deltasFirstMs (each session first gets
//   only deltas for this long, whatever it asks, as if its keyframe was lost),
//   helloDelayMs (the hello waits this long), removeId (an element id cut out of the page)
export async function startTestServer(options = {}) {
  const o = {
    width: 640,
    height: 480,
    stripes: [[0, 480]],
    helloStripes: true,
    fps: 30,
    maxInFlight: 8,
    token: null,
    prefix: "/",
    title: "Test Desktop",
    hello: { audio: false, mic: false, os: "windows", files: { dir: "", download: false, drop: false, upload: false } },
    cursor: null,
    deltasFirstMs: 0,
    helloDelayMs: 0,
    removeId: null,
    ...options,
  };
  const s = {
    commands: [], // { at, session, text }
    binaries: [], // { at, session, kind, length }
    sessions: new Set(),
    picture: o.picture ?? Object.keys(o.pictures ?? {})[0] ?? null,
    started: performance.now(),
    nextSession: 1,
    requests: [],
  };

  let page = readFileSync(join(CLIENT_DIR, "index.html"), "utf8").replaceAll("{{title}}", o.title);
  if (o.removeId) page = page.replace(new RegExp(`\\sid="${o.removeId}"`), "");

  const tokenOk = (url) => !o.token || url.searchParams.get("token") === o.token;

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    s.requests.push(url.pathname + url.search);
    if (!url.pathname.startsWith(o.prefix)) return res.writeHead(404).end();
    const path = url.pathname.slice(o.prefix.length);
    const send = (type, body, policy = false) => res.writeHead(200, {
      "content-type": type, "cache-control": "no-cache", ...(policy ? { "content-security-policy": PAGE_POLICY } : {}),
    }).end(body);
    if (path === "" || path === "index.html") {
      if (!tokenOk(url)) return res.writeHead(401).end("sign in");
      return send("text/html; charset=utf-8", page, true);
    }
    if (SCRIPTS.includes(path)) return send("text/javascript", readFileSync(join(CLIENT_DIR, path)), path === "worker.js");
    if (path === "inter.woff2" && existsSync(FONT)) return send("font/woff2", readFileSync(FONT));
    return res.writeHead(404).end();
  });

  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://x");
    s.requests.push(url.pathname + url.search);
    if (url.pathname !== o.prefix + "ws" || !tokenOk(url)) {
      socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const ws = acceptWebSocket(req, socket, head);
    if (ws) openSession(ws);
  });

  function hello(extra = {}) {
    const body = { ...o.hello, ...extra, t: "hello", w: o.width, h: o.height };
    if (o.helloStripes) body.stripes = o.stripes;
    return sortedJson(body);
  }

  function openSession(ws) {
    const session = {
      id: s.nextSession++,
      ws,
      video: false,
      audio: false,
      wantKey: true,
      synced: false,
      inFlight: new Map(), // frame -> sent at
      frame: 0,
      index: 0, // access unit of the current picture
      deltasUntil: o.deltasFirstMs ? performance.now() + o.deltasFirstMs : 0,
      acks: [],
    };
    s.sessions.add(session);
    const greet = () => {
      if (!ws.open) return;
      ws.sendText(hello());
      if (o.cursor) ws.sendBinary(o.cursor);
    };
    if (o.helloDelayMs) setTimeout(greet, o.helloDelayMs);
    else greet();
    const pinger = setInterval(() => {
      ws.sendText(`{"t":"ping","s":${Math.round((performance.now() - s.started) * 1000)}}`);
    }, 500);
    ws.on("text", (text) => {
      s.commands.push({ at: performance.now(), session: session.id, text });
      command(session, text);
    });
    ws.on("binary", (data) => {
      s.binaries.push({ at: performance.now(), session: session.id, kind: data[0], length: data.length });
    });
    ws.on("close", () => {
      clearInterval(pinger);
      s.sessions.delete(session);
    });
  }

  function command(session, text) {
    const [name, ...args] = text.split(",");
    switch (name) {
      case "v":
        session.video = args[0] === "1";
        if (session.video) {
          session.inFlight.clear();
          session.synced = false;
          session.wantKey = true;
        }
        break;
      case "au":
        session.audio = args[0] === "1";
        break;
      case "kf":
        session.synced = false;
        session.wantKey = true;
        break;
      case "a": {
        const n = Number(args[0]);
        session.acks.push(n);
        for (const f of session.inFlight.keys()) if (((n - f) | 0) >= 0) session.inFlight.delete(f);
        break;
      }
      default:
        break;
    }
  }

  function sendFrame(session) {
    const stripes = o.pictures[s.picture];
    const total = stripes[0].units.length;
    let key = session.wantKey;
    if (session.deltasUntil > performance.now()) {
      // A stream joined in the middle: deltas only.
      if (session.index < 1 || session.index >= total) session.index = 1;
    } else if (key) {
      session.wantKey = false;
      session.synced = true;
      session.inFlight.clear();
      session.index = 0;
    } else if (!session.synced) {
      return;
    }
    if (session.index >= total) session.index = 0; // the sequence starts over with its IDR
    key = session.index === 0;
    session.frame++;
    const count = stripes.length;
    session.inFlight.set(session.frame, performance.now());
    for (let i = 0; i < count; i++) {
      const data = stripes[i].units[session.index];
      session.ws.sendBinary(videoMessage({ key, frame: session.frame, pipe: 25, stripe: i, count, parts: count, top: stripes[i].top, data }));
    }
    session.index++;
  }

  const ticker = setInterval(() => {
    if (!o.pictures) return;
    for (const session of s.sessions) {
      if (!session.video || session.inFlight.size >= o.maxInFlight) continue;
      sendFrame(session);
    }
  }, 1000 / o.fps);

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;

  return {
    port,
    state: s,
    url: (query = "") => `http://127.0.0.1:${port}${o.prefix}${query}`,
    texts: () => s.commands.map((c) => c.text),
    // Switches every viewer to another picture, starting with its keyframe.
    setPicture(name) {
      s.picture = name;
      for (const session of s.sessions) session.wantKey = true;
    },
    broadcastText(text) {
      for (const session of s.sessions) session.ws.sendText(text);
    },
    broadcastBinary(bytes) {
      for (const session of s.sessions) session.ws.sendBinary(bytes);
    },
    // A new hello to every viewer, as after a pipeline restart.
    rehello(extra) {
      for (const session of s.sessions) {
        session.wantKey = true;
        session.synced = false;
        session.inFlight.clear();
        session.ws.sendText(hello(extra));
      }
    },
    dropConnections() {
      for (const session of s.sessions) session.ws.close();
    },
    async waitFor(predicate, what, timeoutMs = 10000) {
      const until = performance.now() + timeoutMs;
      while (performance.now() < until) {
        const r = predicate(s);
        if (r) return r;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      throw new Error(`timed out waiting for ${what}; commands: ${JSON.stringify(s.commands.map((c) => c.text).slice(-40))}`);
    },
    async close() {
      clearInterval(ticker);
      for (const session of s.sessions) session.ws.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
