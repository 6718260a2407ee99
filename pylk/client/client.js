// The viewer's main script. It wires the page together: the worker (which owns the
// WebSocket and the video decoders), the cursor, the clipboard, sound, the
// microphone, resize requests, the toolbar and all input (keyboard, mouse, wheel,
// touch, trackpad mode, pinch zoom, soft keyboard).
//
// The first part is plain logic without the browser, exported for the unit tests;
// `start()` at the bottom runs only in a page.

import { Kind, helloStripes } from "./worker.js";

// ---------------------------------------------------------------------------------
// Commands

// Commands a read-only session, or one without a hello yet, may still send.
const ALWAYS_ALLOWED = new Set(["a", "v", "au", "kf", "po"]);

export function commandName(text) {
  const comma = text.indexOf(",");
  return comma < 0 ? text : text.slice(0, comma);
}

export function commandAllowed(text, { readOnly, live }) {
  return (live && !readOnly) || ALWAYS_ALLOWED.has(commandName(text));
}

const flag = (on) => (on ? 1 : 0);
export const cmd = {
  ack: (frame) => "a," + frame,
  move: (x, y) => "m," + x + "," + y,
  button: (button, down) => "b," + button + "," + flag(down),
  scroll: (dx, dy) => "sp," + dx.toFixed(1) + "," + dy.toFixed(1),
  key: (keysym, down) => "k," + keysym + "," + flag(down),
  releaseAll: () => "r",
  clipboard: (text) => "c," + text,
  video: (on) => "v," + flag(on),
  audio: (on) => "au," + flag(on),
  mic: (on) => "mi," + flag(on),
  resize: (w, h) => "sz," + w + "," + h,
  keyframe: () => "kf",
  pong: (stamp) => "po," + stamp,
};

// ---------------------------------------------------------------------------------
// Keys to X11 keysyms

const NAMED_KEYS = {
  Backspace: 65288,
  Tab: 65289,
  Enter: 65293,
  Escape: 65307,
  Delete: 65535,
  Home: 65360,
  ArrowLeft: 65361,
  ArrowUp: 65362,
  ArrowRight: 65363,
  ArrowDown: 65364,
  AltGraph: 65027,
  PageUp: 65365,
  PageDown: 65366,
  End: 65367,
  Insert: 65379,
  CapsLock: 65509,
  NumLock: 65407,
  ScrollLock: 65300,
  Pause: 65299,
  PrintScreen: 65377,
  ContextMenu: 65383,
  " ": 32,
};

export const KEYSYM = {
  BackSpace: 65288,
  Return: 65293,
  Delete: 65535,
  ControlLeft: 65507,
  ControlRight: 65508,
};

// The keysym of one character: Latin-1 printable characters are their own keysym,
// everything else is Unicode plus 0x1000000.
export function charKeysym(ch) {
  const cp = ch.codePointAt(0);
  if ((cp >= 32 && cp <= 126) || (cp >= 160 && cp <= 255)) return cp;
  return 0x1000000 + cp;
}

// The keysym for a key event ({key, code}); 0 when the key has none.
export function keysymFor(key, code, isMac) {
  code = code || "";
  const right = code.endsWith("Right");
  if (code.startsWith("Control") || (isMac && (code.startsWith("Meta") || code.startsWith("OS")))) {
    return right ? KEYSYM.ControlRight : KEYSYM.ControlLeft;
  }
  if (code.startsWith("Meta") || code.startsWith("OS")) return right ? 65516 : 65515;
  switch (code) {
    case "ShiftLeft":
      return 65505;
    case "ShiftRight":
      return 65506;
    case "AltLeft":
      return 65513;
    case "AltRight":
      return key === "AltGraph" ? 65027 : 65514;
    case "NumpadEnter":
      return 65293;
    default:
      break;
  }
  if (typeof key !== "string" || key === "") return 0;
  if (Object.hasOwn(NAMED_KEYS, key)) return NAMED_KEYS[key];
  const f = /^F([1-9]|1[0-9]|2[0-4])$/.exec(key);
  if (f) return 65469 + Number(f[1]);
  if (key === "Dead" || key === "Unidentified" || key === "Process") return 0;
  const chars = [...key];
  return chars.length === 1 ? charKeysym(chars[0]) : 0;
}

// Keysyms to tap for typed text without key codes (soft keyboards, input methods).
export function textKeysyms(text) {
  return [...(text ?? "")].map((ch) => (ch === "\n" ? KEYSYM.Return : charKeysym(ch)));
}

// Keyboard state: the keys held (browser code -> keysym sent on the way down) and a
// held-back paste key, which waits until the clipboard contents have gone out first.
export class Keyboard {
  static PASTE_WAIT_MS = 150;
  static IMAGE_PASTE_WAIT_MS = 3000;

  // io: send(text), sendBin(kind, bytes), isMac, setTimer(fn, ms), clearTimer(id),
  //     gesture(), clipboardLocal(text), imageToPng(file) -> Promise<Uint8Array>, log(...)
  constructor(io) {
    this.io = io;
    this.held = new Map();
    this.heldBack = null;
  }

  down(e) {
    if (e.isComposing) return;
    this.io.gesture();
    const keysym = keysymFor(e.key, e.code, this.io.isMac);
    if (!keysym) return;
    const pasteModifier = this.io.isMac ? e.metaKey : e.ctrlKey;
    if (pasteModifier && !e.altKey && (e.key === "v" || e.key === "V") && !e.repeat) {
      this.sendHeldBack();
      const timer = this.io.setTimer(() => this.sendHeldBack(), Keyboard.PASTE_WAIT_MS);
      this.heldBack = { code: e.code, keysym, timer };
      return; // the browser goes on to raise the paste event
    }
    e.preventDefault();
    if (e.repeat && this.held.has(e.code)) {
      this.io.send(cmd.key(this.held.get(e.code), true));
      return;
    }
    this.held.set(e.code, keysym);
    this.io.send(cmd.key(keysym, true));
  }

  up(e) {
    e.preventDefault();
    if (this.heldBack && this.heldBack.code === e.code) this.sendHeldBack();
    this.release(e.code);
    if (this.io.isMac && (e.code === "MetaLeft" || e.code === "MetaRight")) {
      // A Mac browser sends no key-up for keys pressed together with Command.
      for (const code of [...this.held.keys()]) {
        if (!/^(Shift|Control|Alt|Meta)/.test(code)) this.release(code);
      }
    }
  }

  release(code) {
    if (!this.held.has(code)) return;
    const keysym = this.held.get(code);
    this.held.delete(code);
    this.io.send(cmd.key(keysym, false));
  }

  sendHeldBack() {
    const h = this.heldBack;
    if (!h) return;
    this.io.clearTimer(h.timer);
    this.heldBack = null;
    this.held.set(h.code, h.keysym);
    this.io.send(cmd.key(h.keysym, true));
  }

  // The paste event (on the text area): the clipboard contents go to the desktop
  // before the held-back paste key does.
  paste(e) {
    e.preventDefault();
    const data = e.clipboardData;
    const text = data?.getData("text/plain") ?? "";
    if (text) {
      this.io.clipboardLocal(text);
      this.io.send(cmd.clipboard(text));
      this.sendHeldBack();
      return;
    }
    const image = [...(data?.items ?? [])].find((item) => item.kind === "file" && item.type.startsWith("image/"));
    const file = image?.getAsFile();
    if (!file) {
      this.sendHeldBack();
      return;
    }
    if (this.heldBack) {
      this.io.clearTimer(this.heldBack.timer);
      this.heldBack.timer = this.io.setTimer(() => this.sendHeldBack(), Keyboard.IMAGE_PASTE_WAIT_MS);
    }
    return this.io
      .imageToPng(file)
      .then((png) => this.io.sendBin(Kind.ClipImageUp, png))
      .catch((err) => this.io.log("[pylk] image paste failed", err))
      .finally(() => this.sendHeldBack());
  }

  tap(keysym) {
    this.io.send(cmd.key(keysym, true));
    this.io.send(cmd.key(keysym, false));
  }

  // Text that arrived without key events: a finished composition, or an input event.
  typed(text) {
    for (const keysym of textKeysyms(text)) this.tap(keysym);
  }

  input(inputType, data) {
    switch (inputType) {
      case "insertText":
        this.typed(data);
        break;
      case "deleteContentBackward":
        this.tap(KEYSYM.BackSpace);
        break;
      case "deleteContentForward":
        this.tap(KEYSYM.Delete);
        break;
      case "insertLineBreak":
      case "insertParagraph":
        this.tap(KEYSYM.Return);
        break;
      default:
        break;
    }
  }

  // Forgets every held key and tells the desktop to release everything.
  releaseAll() {
    if (this.heldBack) this.io.clearTimer(this.heldBack.timer);
    this.heldBack = null;
    this.held.clear();
    this.io.send(cmd.releaseAll());
  }
}

// ---------------------------------------------------------------------------------
// Layout, resize and cursor rules

export function gcd(a, b) {
  a = Math.abs(a);
  b = Math.abs(b);
  while (b) [a, b] = [b, a % b];
  return a;
}

// CSS pixels per desktop pixel. The picture's height in device pixels is a multiple
// of k = H / gcd(H, every stripe top), so every stripe boundary lands on a whole
// device pixel and no seam shows between stripes.
export function layoutScale(W, H, tops, innerW, innerH, ratio) {
  let g = H;
  for (const t of tops) g = gcd(g, t);
  const k = H / (g || H);
  const fit = Math.min(innerW / W, innerH / H) || 1;
  const T = Math.max(k, Math.floor((fit * H * ratio) / k) * k);
  return T / ratio / H;
}

// The scale resize requests use, or null when this server does not resize: the
// page's "scale" parameter when it is a positive number, else the hello's.
export function resizeScale(queryScale, helloResize) {
  if (!helloResize || typeof helloResize !== "object") return null;
  if (queryScale !== null && queryScale !== undefined && queryScale !== "") {
    const q = Number(queryScale);
    if (Number.isFinite(q) && q > 0) return q;
  }
  const s = helloResize.scale;
  return typeof s === "number" && Number.isFinite(s) && s > 0 ? s : null;
}

export function resizeRequest(innerW, innerH, scale) {
  return [Math.round(innerW * scale), Math.round(innerH * scale)];
}

export const CURSOR_MIN_PX = 24;
export const CURSOR_MAX_PX = 128;

// How much a cursor image is scaled: with the view, but never below 24 or above 128
// CSS pixels on its larger side.
export function cursorFactor(viewScale, w, h) {
  const side = Math.max(w, h);
  return Math.min(Math.max(viewScale, CURSOR_MIN_PX / side), CURSOR_MAX_PX / side);
}

// A Cursor message: null when malformed, {hidden:true} for width or height 0.
export function parseCursor(bytes) {
  if (bytes.length < 14) return null;
  const be16 = (i) => (bytes[i] << 8) | bytes[i + 1];
  const w = be16(2);
  const h = be16(4);
  if (!w || !h) return { hidden: true };
  if (bytes.length < 14 + w * h * 4) return null;
  return { hidden: false, w, h, hx: be16(6), hy: be16(8), rgba: bytes.subarray(14, 14 + w * h * 4) };
}

export function statsText(s) {
  const n = (v) => Number(v) || 0;
  return (
    n(s.fps).toFixed(1) +
    " fps  " +
    (n(s.kbps) / 1000).toFixed(2) +
    " Mbps\ndecode " +
    n(s.decodeMs).toFixed(1) +
    " ms  server " +
    n(s.pipeMs).toFixed(1) +
    " ms\n" +
    (s.codec ?? "") +
    " q=" +
    n(s.queue)
  );
}

// ---------------------------------------------------------------------------------
// Pointer

export const BUTTONS = [1, 2, 3, 8, 9];
export function buttonNumber(b) {
  return BUTTONS[b] ?? 1;
}
// The bit of `PointerEvent.buttons` for a `button` value.
const BUTTON_BITS = [1, 4, 2, 8, 16];

export const WHEEL_LINE_PX = 40;
export const WHEEL_PAGE_PX = 800;
export const SMALLEST_SCROLL = 0.5;
export const EDGE_MARGIN_PX = 32;

export function wheelModeFactor(deltaMode) {
  return deltaMode === 1 ? WHEEL_LINE_PX : deltaMode === 2 ? WHEEL_PAGE_PX : 1;
}

// Desktop position under a client point of the (possibly zoomed) surface rectangle.
export function toDesktop(clientX, clientY, rect, desk) {
  if (!desk.w || !rect.width || !rect.height) return null;
  const clamp = (v, max) => Math.min(Math.max(v, 0), max - 1);
  return {
    x: clamp(Math.round(((clientX - rect.left) * desk.w) / rect.width), desk.w),
    y: clamp(Math.round(((clientY - rect.top) * desk.h) / rect.height), desk.h),
  };
}

// Mouse, pen and wheel in desktop pixels, and the relative moves of trackpad mode.
// io: send(text), desk() -> {w, h}, rect() -> surface client rect, viewport() -> {w, h},
//     requestFrame(fn), pan(dx, dy) -> [rest x, rest y], onMove(position)
export class Pointer {
  constructor(io) {
    this.io = io;
    this.pos = null;
    this.lastMove = null;
    this.accX = 0;
    this.accY = 0;
    this.scheduled = false;
  }

  desktopAt(clientX, clientY) {
    return toDesktop(clientX, clientY, this.io.rect(), this.io.desk());
  }

  // Desktop pixels per CSS pixel of the surface as shown.
  deskPerCss() {
    const rect = this.io.rect();
    return rect.width ? this.io.desk().w / rect.width : 1;
  }

  moveTo(p, force = false) {
    this.pos = p;
    const text = cmd.move(Math.round(p.x), Math.round(p.y));
    if (force || text !== this.lastMove) {
      this.lastMove = text;
      this.io.send(text);
    }
    this.io.onMove(p);
  }

  moveBy(dx, dy, force = false) {
    const desk = this.io.desk();
    if (!desk.w) return;
    const from = this.pos ?? { x: desk.w / 2, y: desk.h / 2 };
    const clamp = (v, max) => Math.min(Math.max(v, 0), max - 1);
    this.moveTo({ x: clamp(from.x + dx, desk.w), y: clamp(from.y + dy, desk.h) }, force);
    this.keepInView();
  }

  // A zoomed view follows the pointer so that it stays 32 px inside the window.
  keepInView() {
    const rect = this.io.rect();
    const desk = this.io.desk();
    const view = this.io.viewport();
    if (!this.pos || !rect.width) return;
    const px = rect.left + (this.pos.x * rect.width) / desk.w;
    const py = rect.top + (this.pos.y * rect.height) / desk.h;
    const shift = (p, size) =>
      p < EDGE_MARGIN_PX ? EDGE_MARGIN_PX - p : p > size - EDGE_MARGIN_PX ? size - EDGE_MARGIN_PX - p : 0;
    const dx = shift(px, view.w);
    const dy = shift(py, view.h);
    if (dx || dy) this.io.pan(dx, dy);
  }

  // A forced move of zero: the server gets the exact position before a click.
  point() {
    this.moveBy(0, 0, true);
  }

  button(n, down) {
    this.io.send(cmd.button(n, down));
  }

  click(n) {
    this.button(n, true);
    this.button(n, false);
  }

  // Mouse and pen events (not touch). Returns false when there is no desktop yet.
  mouseDown(e) {
    const p = this.desktopAt(e.clientX, e.clientY);
    if (!p) return false;
    this.moveTo(p);
    this.button(buttonNumber(e.button), true);
    return true;
  }

  mouseMove(e) {
    const p = this.desktopAt(e.clientX, e.clientY);
    if (!p) return;
    this.moveTo(p);
    // A second button pressed or released while another is down comes as a move.
    if (e.button >= 0 && e.button < BUTTON_BITS.length && e.buttons !== undefined) {
      this.button(buttonNumber(e.button), (e.buttons & BUTTON_BITS[e.button]) !== 0);
    }
  }

  mouseUp(e) {
    const p = this.desktopAt(e.clientX, e.clientY);
    if (!p) return;
    this.moveTo(p);
    this.button(buttonNumber(e.button), false);
  }

  wheel(e) {
    const p = this.desktopAt(e.clientX, e.clientY);
    if (!p) return;
    this.moveTo(p);
    const f = wheelModeFactor(e.deltaMode) * this.deskPerCss();
    this.queueScroll(e.deltaX * f, e.deltaY * f);
  }

  // Desktop pixels to scroll, sent at most once per animation frame.
  queueScroll(dx, dy) {
    this.accX += dx;
    this.accY += dy;
    if (this.scheduled) return;
    this.scheduled = true;
    this.io.requestFrame(() => this.flushScroll());
  }

  flushScroll() {
    this.scheduled = false;
    if (Math.abs(this.accX) < SMALLEST_SCROLL && Math.abs(this.accY) < SMALLEST_SCROLL) return;
    this.io.send(cmd.scroll(this.accX, this.accY));
    this.accX = 0;
    this.accY = 0;
  }
}

// ---------------------------------------------------------------------------------
// Pinch zoom of the surface

export const LARGEST_ZOOM_CSS_PER_DESK = 4;

// Keeps a translation inside the window: a scaled surface narrower than the window is
// centred; a wider one always covers the window.
export function clampTranslation(t, windowSize, scaledSize, left) {
  if (scaledSize <= windowSize) return (windowSize - scaledSize) / 2 - left;
  return Math.min(0 - left, Math.max(windowSize - scaledSize - left, t));
}

// io: measure() -> untransformed {left, top, width, height}, viewport() -> {w, h},
//     viewScale() -> CSS px per desktop px, apply(z, tx, ty) (z 1: no transform)
export class Zoom {
  constructor(io) {
    this.io = io;
    this.z = 1;
    this.tx = 0;
    this.ty = 0;
    this.rect = { left: 0, top: 0, width: 0, height: 0 };
    this.base = null;
  }

  maxZoom() {
    return Math.max(1, LARGEST_ZOOM_CSS_PER_DESK / this.io.viewScale());
  }

  set(z, tx, ty) {
    z = Math.min(Math.max(z, 1), this.maxZoom());
    if (z === 1) {
      tx = 0;
      ty = 0;
    } else {
      const view = this.io.viewport();
      tx = clampTranslation(tx, view.w, this.rect.width * z, this.rect.left);
      ty = clampTranslation(ty, view.h, this.rect.height * z, this.rect.top);
    }
    this.z = z;
    this.tx = tx;
    this.ty = ty;
    this.io.apply(z, tx, ty);
  }

  begin(cx, cy, spread) {
    this.rect = this.io.measure();
    this.base = { z: this.z, tx: this.tx, ty: this.ty, cx, cy, spread: Math.max(1, spread) };
  }

  pinch(cx, cy, spread) {
    const b = this.base;
    if (!b) return;
    const z = Math.min(Math.max((b.z * Math.max(1, spread)) / b.spread, 1), this.maxZoom());
    // The desktop point under the baseline centre stays under the fingers' centre.
    const ux = (b.cx - this.rect.left - b.tx) / b.z;
    const uy = (b.cy - this.rect.top - b.ty) / b.z;
    this.set(z, cx - this.rect.left - ux * z, cy - this.rect.top - uy * z);
  }

  // Moves the zoomed view; returns what the view could not absorb.
  pan(dx, dy) {
    if (this.z === 1) return [dx, dy];
    const { tx, ty } = this;
    this.set(this.z, tx + dx, ty + dy);
    return [dx - (this.tx - tx), dy - (this.ty - ty)];
  }

  fit() {
    this.rect = this.io.measure();
    this.set(this.z, this.tx, this.ty);
  }
}

// ---------------------------------------------------------------------------------
// Touch gestures

export const TOUCH = {
  MOVE_THRESHOLD_PX: 10,
  LONG_PRESS_MS: 550,
  DOUBLE_TAP_MS: 400,
  DOUBLE_TAP_PX: 24,
  TWO_FINGER_TAP_MS: 300,
  ACCEL_GAIN: 0.8,
  ACCEL_LIMIT: 3,
  VIBRATE_MS: 10,
};

const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);

// Taps, long presses, drags, relative moves (trackpad mode), two-finger scrolls and
// pinches, from touch pointer events in client (CSS) pixels.
// io: pointer (a Pointer), zoom (a Zoom), trackpad() -> flag, now(), setTimer(fn, ms),
//     clearTimer(id), vibrate(ms)
export class TouchGestures {
  constructor(io) {
    this.io = io;
    this.touches = new Map();
    this.state = null;
    this.start = null;
    this.lastTap = { x: 0, y: 0, t: -Infinity };
    this.last = null;
    this.base = null;
    this.secondAt = 0;
    this.timer = null;
  }

  stopTimer() {
    if (this.timer !== null) this.io.clearTimer(this.timer);
    this.timer = null;
  }

  endDrag() {
    if (this.state === "drag") this.io.pointer.button(1, false);
  }

  centroid() {
    let x = 0;
    let y = 0;
    for (const t of this.touches.values()) {
      x += t.x;
      y += t.y;
    }
    const n = this.touches.size;
    const c = { x: x / n, y: y / n };
    let spread = 0;
    for (const t of this.touches.values()) spread += dist(t, c);
    return { c, spread: spread / n };
  }

  baseline() {
    const { c, spread } = this.centroid();
    this.base = { c, prev: c, spread };
    if (this.state === "pinch") this.io.zoom.begin(c.x, c.y, spread);
  }

  down(id, x, y) {
    this.touches.set(id, { x, y });
    const now = this.io.now();
    if (this.touches.size === 1) {
      this.state = "pending";
      this.start = { x, y, t: now };
      this.last = { x, y, t: now };
      this.stopTimer();
      this.timer = this.io.setTimer(() => this.longPress(), TOUCH.LONG_PRESS_MS);
    } else if (this.touches.size === 2) {
      this.stopTimer();
      this.endDrag();
      this.state = "two";
      this.secondAt = now;
    }
    if (this.touches.size >= 2) this.baseline();
  }

  longPress() {
    this.timer = null;
    if (this.state !== "pending") return;
    const p = this.io.pointer;
    if (this.io.trackpad()) {
      p.point();
      p.button(1, true);
      this.state = "drag";
    } else {
      const at = p.desktopAt(this.start.x, this.start.y);
      if (at) p.moveTo(at);
      p.click(3);
      this.state = "done";
    }
    this.io.vibrate(TOUCH.VIBRATE_MS);
  }

  move(id, x, y) {
    if (!this.touches.has(id)) return;
    this.touches.set(id, { x, y });
    const p = this.io.pointer;
    const trackpad = this.io.trackpad();
    const now = this.io.now();

    if (this.state === "pending" && dist(this.start, { x, y }) > TOUCH.MOVE_THRESHOLD_PX) {
      this.stopTimer();
      if (trackpad) {
        this.state = "move";
      } else {
        this.state = "drag";
        const at = p.desktopAt(this.start.x, this.start.y);
        if (at) p.moveTo(at);
        p.button(1, true);
      }
    }

    if (this.touches.size === 1) {
      if (this.state === "move" || (this.state === "drag" && trackpad)) {
        const dt = Math.max(1, now - this.last.t);
        const v = dist(this.last, { x, y }) / dt;
        const factor = p.deskPerCss() * Math.min(TOUCH.ACCEL_LIMIT, 1 + TOUCH.ACCEL_GAIN * v);
        p.moveBy((x - this.last.x) * factor, (y - this.last.y) * factor);
      } else if (this.state === "drag") {
        const at = p.desktopAt(x, y);
        if (at) p.moveTo(at);
      }
      this.last = { x, y, t: now };
      return;
    }

    const { c, spread } = this.centroid();
    if (this.state === "two") {
      const travel = dist(c, this.base.c);
      const s = 2 * Math.abs(spread - this.base.spread);
      if (s > TOUCH.MOVE_THRESHOLD_PX && s > travel) {
        this.state = "pinch";
        this.baseline();
      } else if (travel > TOUCH.MOVE_THRESHOLD_PX) {
        this.state = "scroll";
      }
    }
    if (this.state === "pinch") {
      this.io.zoom.pinch(c.x, c.y, spread);
    } else if (this.state === "scroll") {
      const [rx, ry] = this.io.zoom.pan(c.x - this.base.prev.x, c.y - this.base.prev.y);
      const f = p.deskPerCss();
      // The content follows the fingers.
      if (rx || ry) p.queueScroll(-rx * f, -ry * f);
      this.base.prev = c;
    }
  }

  up(id) {
    if (!this.touches.has(id)) return;
    this.touches.delete(id);
    const p = this.io.pointer;
    const trackpad = this.io.trackpad();
    const now = this.io.now();
    switch (this.state) {
      case "pending": {
        this.stopTimer();
        if (trackpad) {
          p.point();
          p.click(1);
        } else {
          let at = { x: this.start.x, y: this.start.y };
          if (now - this.lastTap.t < TOUCH.DOUBLE_TAP_MS && dist(this.lastTap, at) < TOUCH.DOUBLE_TAP_PX) {
            at = { x: this.lastTap.x, y: this.lastTap.y };
          }
          const d = p.desktopAt(at.x, at.y);
          if (d) p.moveTo(d);
          p.click(1);
          this.lastTap = { x: at.x, y: at.y, t: now };
        }
        this.state = "done";
        break;
      }
      case "drag":
        p.button(1, false);
        this.state = "done";
        break;
      case "move":
        this.state = "done";
        break;
      case "two":
      case "scroll":
      case "pinch":
        if (
          this.state === "two" &&
          trackpad &&
          this.touches.size === 1 &&
          now - this.secondAt < TOUCH.TWO_FINGER_TAP_MS
        ) {
          p.point();
          p.click(3);
          this.state = "done";
        } else if (this.touches.size < 2) {
          this.state = "done";
        } else {
          this.baseline();
        }
        break;
      default:
        break;
    }
    if (this.touches.size === 0) this.state = null;
  }

  cancel(id) {
    this.stopTimer();
    this.endDrag();
    this.touches.delete(id);
    this.state = this.touches.size ? "done" : null;
  }

  // Trackpad mode switched: whatever gesture was going on ends here.
  reset() {
    this.stopTimer();
    this.endDrag();
    this.state = this.touches.size ? "done" : null;
  }
}

// ---------------------------------------------------------------------------------
// The file panel's plain logic

// A relative URL of a file route: the named values, plus the page's token.
export function fileUrl(route, values, token) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(values)) if (v !== undefined && v !== null) q.set(k, v);
  if (token) q.set("token", token);
  return "files/" + route + "?" + q.toString();
}

// A file or folder name as the panel shows it: controls and bidi controls written as what
// they are ("\u{202E}"), so "Rechnung<U+202E>fdp.exe" cannot pass for "Rechnungexe.pdf" and
// no name breaks a line or reorders the text beside it. The name itself (for downloads,
// folders and uploads) stays as it is.
const HIDDEN_IN_NAMES = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028-\u202E\u2066-\u2069]/g;
const NAMED_CONTROLS = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };
export function shownName(name) {
  return String(name).replace(HIDDEN_IN_NAMES, (c) => {
    if (NAMED_CONTROLS[c]) return NAMED_CONTROLS[c];
    const code = c.charCodeAt(0);
    const hex = code.toString(16).toUpperCase();
    return code < 0x80 ? "\\x" + hex.padStart(2, "0") : "\\u{" + hex.padStart(4, "0") + "}";
  });
}

export function folderName(path) {
  const parts = String(path || "").split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "Home";
}

export function joinPath(folder, name) {
  return folder ? folder + "/" + name : name;
}

// Folders first, by name; then files, newest first, then by name.
export function sortEntries(entries) {
  const byName = (a, b) => a.name.localeCompare(b.name);
  return [...entries].sort((a, b) => {
    if (a.dir !== b.dir) return a.dir ? -1 : 1;
    if (a.dir) return byName(a, b);
    return (b.mtime || 0) - (a.mtime || 0) || byName(a, b);
  });
}

export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  if (n < 1073741824) return (n / 1048576).toFixed(1) + " MB";
  return (n / 1073741824).toFixed(2) + " GB";
}

export function dateText(ms, now = new Date()) {
  const d = new Date(ms);
  if (d.toDateString() === now.toDateString()) {
    return d.toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
  }
  const options = { month: "short", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return d.toLocaleDateString([], options);
}

// The folder path of a picked or dropped file inside what was picked: its relative
// path without its own name.
export function subOf(relativePath) {
  const parts = String(relativePath || "").split("/").filter(Boolean);
  parts.pop();
  return parts.join("/");
}

// Files sharing the first name of their `sub` form one group; the others stand alone.
export function groupUploads(items) {
  const groups = new Map();
  const singles = [];
  for (const item of items) {
    const first = item.sub ? item.sub.split("/")[0] : "";
    if (!first) {
      singles.push(item);
      continue;
    }
    if (!groups.has(first)) groups.set(first, { name: first, items: [], count: 0, bytes: 0 });
    const g = groups.get(first);
    g.items.push(item);
    g.count += 1;
    g.bytes += item.file.size || 0;
  }
  return { groups: [...groups.values()], singles };
}

export function progressText(sent, total) {
  const pct = total > 0 ? Math.floor((sent / total) * 100) : 100;
  return Math.min(100, pct) + "% of " + sizeText(total);
}

export function groupProgressText(g, sentOfCurrent) {
  const finished = g.done + g.failed;
  const m = g.count;
  return (
    finished + " of " + m + " file" + (m === 1 ? "" : "s") + " · " + progressText(g.sentDone + sentOfCurrent, g.bytes)
  );
}

export function groupEndText(g, folder) {
  if (g.failed) return { text: g.failed + " of " + g.count + " files failed", error: true };
  return { text: "Uploaded to " + folderName(folder), error: false };
}

export function footerText(settings) {
  const parts = [];
  if (settings?.upload) parts.push("Drop files or folders anywhere on the screen to upload them here.");
  if (settings?.download) parts.push("Click a file to download it; folders download as zips.");
  return parts.join(" ");
}

export function listingKey(path, entries) {
  return JSON.stringify([path, entries]);
}

// Listings of the current folder: a newer request makes older answers stale; a quiet
// listing that fails leaves the panel alone; an unchanged answer is not shown again.
export class Lister {
  constructor({ fetch: fetchFn, show, fail, moved }) {
    this.fetch = fetchFn;
    this.show = show;
    this.fail = fail;
    this.moved = moved;
    this.counter = 0;
    this.last = null;
  }

  forget() {
    this.last = null;
  }

  async list(url, quiet) {
    const number = ++this.counter;
    let body = null;
    let ok = false;
    try {
      const response = await this.fetch(url, { cache: "no-store" });
      ok = response.ok;
      try {
        body = await response.json();
      } catch {
        body = null;
      }
    } catch {
      body = null;
      ok = false;
    }
    if (number !== this.counter) return "stale";
    if (!ok || !body || typeof body !== "object" || !Array.isArray(body.entries)) {
      if (quiet) return "quiet";
      this.last = null;
      this.fail(body && typeof body.error === "string" ? body.error : null);
      return "failed";
    }
    const path = typeof body.path === "string" ? body.path : "";
    this.moved(path);
    const key = listingKey(path, body.entries);
    if (key === this.last) return "same";
    this.last = key;
    this.show(path, body.entries);
    return "shown";
  }
}

// ---------------------------------------------------------------------------------
// The page

const REQUIRED_IDS = [
  "pad",
  "surface",
  "screen",
  "pointer",
  "kbd",
  "tools",
  "kb-btn",
  "tp-btn",
  "mic-btn",
  "files-btn",
  "files",
  "files-upload",
  "files-upload-dir",
  "files-refresh",
  "files-close",
  "files-crumbs",
  "files-list",
  "files-uploads",
  "files-foot",
  "files-input",
  "files-input-dir",
  "drop",
  "drop-dir",
  "fs-btn",
  "status",
  "stats",
];

const TRACKPAD_KEY = "pylk-trackpad";
const RESIZE_SETTLE_MS = 250;
const TOOLBAR_SHOW_MS = 2500;
const TOOLBAR_CORNER = { top: 48, right: 160 };

function lookupElements() {
  const el = {};
  for (const id of REQUIRED_IDS) {
    const node = document.getElementById(id);
    if (!node) {
      const text = "pylk: #" + id + " is missing from index.html";
      const status = document.getElementById("status");
      if (status) status.textContent = text;
      throw new Error(text);
    }
    el[id] = node;
  }
  return el;
}

function start() {
  window.fps = 0;
  window.pylkStats = {};

  const el = lookupElements();
  const params = new URLSearchParams(location.search);

  if (!window.isSecureContext) {
    el.status.textContent =
      "pylk needs HTTPS or localhost: browsers only decode video on secure pages. Serve it over HTTPS, or forward the port and open localhost.";
    return;
  }
  if (typeof VideoDecoder === "undefined" || !HTMLCanvasElement.prototype.transferControlToOffscreen) {
    el.status.textContent = "This browser lacks WebCodecs/OffscreenCanvas support.";
    return;
  }

  const wsUrl = new URL("ws", location.href);
  wsUrl.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  wsUrl.search = location.search;
  wsUrl.hash = "";

  const worker = new Worker("worker.js" + location.search, { type: "module" });
  const useElements = typeof MediaStreamTrackGenerator === "function" && params.get("present") !== "canvas";

  const ctx = {
    worker,
    surface: el.surface,
    kbd: el.kbd,
    tools: el.tools,
    isMac: /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent || ""),
    readOnly: false,
    inIframe: window.top !== window.self,
    desk: { w: 0, h: 0 },
    stripes: [],
    view: { scale: 1 },
    send(text) {
      if (!commandAllowed(text, { readOnly: ctx.readOnly, live: ctx.desk.w > 0 })) return;
      worker.postMessage({ t: "send", d: text });
    },
    sendBin(kind, bytes) {
      if (ctx.readOnly || !ctx.desk.w) return;
      const out = new Uint8Array(bytes.length + 1);
      out[0] = kind;
      out.set(bytes, 1);
      worker.postMessage({ t: "sendBin", d: out.buffer }, [out.buffer]);
    },
  };
  const coarse = window.matchMedia?.("(pointer: coarse)").matches ?? false;

  const clip = setupClipboard(ctx);
  const sound = setupSound(ctx);
  const gesture = () => {
    sound.start();
    clip.flush();
  };
  const videos = useElements ? new StripeVideos(el.surface, el.screen) : null;
  const cursor = setupCursor(ctx, el);
  const input = setupInput(ctx, el, { clip, gesture, coarse });
  const toolbar = setupToolbar(el, { coarse, layout: () => layout() });
  const files = setupFiles(el);
  const mic = setupMicrophone(ctx, el.tools, el["mic-btn"]);
  const resize = setupResize(ctx, params.get("scale"));

  function layout() {
    const { w, h } = ctx.desk;
    if (!w || !h) return;
    const s = layoutScale(
      w,
      h,
      ctx.stripes.map((st) => st[0]),
      window.innerWidth,
      window.innerHeight,
      window.devicePixelRatio || 1,
    );
    ctx.view.scale = s;
    el.surface.style.width = w * s + "px";
    el.surface.style.height = h * s + "px";
    cursor.apply();
    input.zoom.fit();
  }

  let videoOn = true;
  function updateVideo() {
    const on = document.visibilityState === "visible" && window.innerWidth > 0 && window.innerHeight > 0;
    if (on === videoOn) return;
    videoOn = on;
    worker.postMessage({ t: "video", on });
  }
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") input.releaseAll();
    updateVideo();
  });
  window.addEventListener("resize", () => {
    layout();
    updateVideo();
    resize.windowResized();
  });
  document.addEventListener("fullscreenchange", () => toolbar.fullscreenChanged());

  worker.onmessage = (ev) => {
    const m = ev.data;
    switch (m?.t) {
      case "hello": {
        const size = (v) => Math.max(0, Math.floor(Number(v) || 0));
        ctx.desk = { w: size(m.w), h: size(m.h) };
        ctx.readOnly = m.readOnly === true;
        el.tools.classList.toggle("read-only", ctx.readOnly);
        ctx.stripes = helloStripes(m);
        videos?.build(ctx.stripes, ctx.desk.h);
        layout();
        files.configure(m.files);
        mic.offer(m.mic === true && !ctx.readOnly);
        input.sessionChanged();
        resize.configure(m.resize);
        el.status.hidden = true;
        break;
      }
      case "status":
        if (m.s === "closed") {
          ctx.desk = { w: 0, h: 0 };
          mic.stop();
          el.status.textContent = "Reconnecting…";
          el.status.hidden = false;
        } else if (m.s === "open") {
          worker.postMessage({ t: "video", on: videoOn });
        }
        break;
      case "cursor":
        cursor.handle(new Uint8Array(m.buf));
        break;
      case "clip":
        if (typeof m.d === "string") clip.fromServer(m.d);
        break;
      case "clipImage":
        clip.fromServerImage(new Uint8Array(m.buf).subarray(1));
        break;
      case "mic":
        if (m.on === false) mic.stop();
        break;
      case "frames":
        if (videos) videos.present(m.parts);
        else for (const p of m.parts) p.picture.close();
        break;
      case "stats":
        window.fps = Math.round(m.fps);
        window.pylkStats = m;
        if (params.has("stats")) {
          el.stats.hidden = false;
          el.stats.textContent = statsText(m);
        }
        break;
      case "log":
        console.log("[pylk]", m.s);
        break;
      default:
        break;
    }
  };

  const offscreen = el.screen.transferControlToOffscreen();
  worker.postMessage({ t: "init", canvas: offscreen, url: wsUrl.href, presentToMain: useElements }, [offscreen]);

  updateVideo();
  sound.start();
}

// A playing video element keeps the page's compositor busy on every display frame
// even when no picture comes; the elements are paused once the stream has been still
// this long (the last picture stays on screen) and play again with the next picture.
export const VIDEO_STILL_MS = 500;

// Tells when pictures have stopped coming for `ms`: `onStill` runs once per still
// spell; `picture()` answers whether the stream was still until this picture. One
// timer at most, re-armed only when it runs out, so a picture costs no timer call.
export class Stillness {
  constructor(ms, { now, setTimer }, onStill) {
    this.ms = ms;
    this.now = now;
    this.setTimer = setTimer;
    this.onStill = onStill;
    this.last = -Infinity;
    this.still = false;
    this.armed = false;
  }

  picture() {
    const wasStill = this.still;
    this.still = false;
    this.last = this.now();
    if (!this.armed) this.arm(this.ms);
    return wasStill;
  }

  arm(delay) {
    this.armed = true;
    this.setTimer(() => {
      this.armed = false;
      const quiet = this.now() - this.last;
      if (quiet < this.ms) {
        this.arm(this.ms - quiet);
      } else if (!this.still) {
        this.still = true;
        this.onStill();
      }
    }, delay);
  }
}

// The decoded stripes as one muted video element per stripe, each fed by its own
// track generator; the browser's compositor then shows them without a canvas copy.
class StripeVideos {
  constructor(surface, canvas) {
    this.surface = surface;
    this.canvas = canvas;
    this.entries = [];
    this.stillness = new Stillness(
      VIDEO_STILL_MS,
      { now: () => performance.now(), setTimer: (fn, ms) => setTimeout(fn, ms) },
      () => {
        for (const e of this.entries) e.video.pause();
      },
    );
  }

  build(stripes, height) {
    for (const e of this.entries) {
      e.waiting?.close();
      try {
        e.writer.releaseLock();
        e.generator.stop();
      } catch {
        // a write still in progress ends with the track
      }
      e.video.srcObject = null;
      e.video.remove();
    }
    this.entries = [];
    this.canvas.hidden = true;
    if (!(height > 0)) return;
    for (const [top, h] of stripes) {
      const video = document.createElement("video");
      video.className = "stripe";
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      video.disablePictureInPicture = true;
      video.style.top = (top / height) * 100 + "%";
      video.style.height = (h / height) * 100 + "%";
      const generator = new MediaStreamTrackGenerator({ kind: "video" });
      video.srcObject = new MediaStream([generator]);
      this.surface.insertBefore(video, this.canvas);
      video.play().catch(() => {});
      this.entries.push({ video, generator, writer: generator.writable.getWriter(), busy: false, waiting: null });
    }
  }

  present(parts) {
    if (this.stillness.picture()) for (const e of this.entries) e.video.play().catch(() => {});
    for (const { stripe, picture } of parts) {
      const e = this.entries[stripe];
      if (!e) {
        picture.close();
      } else if (e.busy) {
        e.waiting?.close();
        e.waiting = picture;
      } else {
        this.write(e, picture);
      }
    }
  }

  write(e, picture) {
    e.busy = true;
    e.writer
      .write(picture)
      .catch(() => {
        try {
          picture.close();
        } catch {
          // already consumed
        }
      })
      .finally(() => {
        e.busy = false;
        const next = e.waiting;
        e.waiting = null;
        if (next && this.entries.includes(e)) this.write(e, next);
        else next?.close();
      });
  }
}

// The clipboard both ways: the text known to be on both sides, and one pending item
// waiting to be written to the browser's clipboard (which needs focus).
function setupClipboard(ctx) {
  let known = null;
  let pending = null;

  async function flush() {
    const item = pending;
    if (!item || !navigator.clipboard) return;
    if (!(document.hasFocus() || !ctx.inIframe)) return;
    try {
      if (item.text !== undefined) {
        await navigator.clipboard.writeText(item.text);
      } else {
        const blob = new Blob([item.png], { type: "image/png" });
        await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      }
      if (pending === item) pending = null;
    } catch {
      // no permission or no focus: it stays pending for the next chance
    }
  }

  window.addEventListener("focus", () => flush());
  return {
    flush,
    fromServer(text) {
      if (text === known) return;
      known = text;
      pending = { text };
      flush();
    },
    fromServerImage(png) {
      pending = { png };
      flush();
    },
    local(text) {
      known = text;
    },
  };
}

// Desktop sound: an audio context with the "pcm-player" worklet, fed by the worker's
// Opus decoder through a message channel. While the desktop is silent (no sound has
// come for a second) the context is suspended, so that a still page costs no audio
// rendering; the player's first samples resume it.
function setupSound(ctx) {
  let context = null;
  let idle = false; // suspended by us for want of sound, not waiting for a gesture
  const follow = (message) => {
    if (!context) return;
    if (message?.t === "idle") {
      idle = true;
      if (context.state === "running") context.suspend().catch(() => {});
    } else if (message?.t === "sound") {
      idle = false;
      context.resume().catch(() => {});
    }
  };
  return {
    async start() {
      if (typeof AudioDecoder === "undefined" || typeof AudioContext === "undefined") return;
      if (context) {
        if (context.state === "suspended" && !idle) context.resume().catch(() => {});
        return;
      }
      try {
        context = new AudioContext({ sampleRate: 48000, latencyHint: "interactive" });
        await context.audioWorklet.addModule("audio.js");
        const node = new AudioWorkletNode(context, "pcm-player", { numberOfInputs: 0, outputChannelCount: [2] });
        node.port.onmessage = (ev) => follow(ev.data);
        node.connect(context.destination);
        const channel = new MessageChannel();
        node.port.postMessage({ port: channel.port1 }, [channel.port1]);
        ctx.worker.postMessage({ t: "audioPort", port: channel.port2 }, [channel.port2]);
        if (context.state === "suspended") context.resume().catch(() => {});
      } catch (err) {
        console.warn("[pylk] audio unavailable", err);
      }
    },
  };
}

// The desktop's cursor as the surface's own CSS cursor (and as the drawn pointer of
// trackpad mode).
function setupCursor(ctx, el) {
  let last = null;
  const surface = el.surface;
  const drawn = el.pointer;

  function image(c, cssW, cssH, ratio) {
    const src = document.createElement("canvas");
    src.width = c.w;
    src.height = c.h;
    src.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(c.rgba), c.w, c.h), 0, 0);
    const out = document.createElement("canvas");
    out.width = Math.max(1, Math.round(cssW * ratio));
    out.height = Math.max(1, Math.round(cssH * ratio));
    const g = out.getContext("2d");
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = "high";
    g.drawImage(src, 0, 0, out.width, out.height);
    return out.toDataURL("image/png");
  }

  function apply() {
    if (!last) return;
    const c = parseCursor(last);
    if (!c) return;
    if (c.hidden) {
      surface.style.cursor = "none";
      drawn.style.visibility = "hidden";
      return;
    }
    const f = cursorFactor(ctx.view.scale, c.w, c.h);
    const w = Math.max(1, Math.round(c.w * f));
    const h = Math.max(1, Math.round(c.h * f));
    const hx = Math.round(c.hx * f);
    const hy = Math.round(c.hy * f);
    const ratio = window.devicePixelRatio || 1;
    const url = image(c, w, h, ratio);
    surface.style.cursor = "";
    if (ratio > 1) surface.style.cursor = `image-set(url(${url}) ${ratio}x) ${hx} ${hy}, default`;
    if (!surface.style.cursor) surface.style.cursor = `url(${ratio > 1 ? image(c, w, h, 1) : url}) ${hx} ${hy}, default`;
    drawn.style.backgroundImage = `url(${url})`;
    drawn.style.width = w + "px";
    drawn.style.height = h + "px";
    // The page's stylesheet undoes the pinch zoom around this offset, so the drawn
    // cursor keeps its size and its hotspot stays on the pointer's position.
    drawn.style.setProperty("--hx", -hx + "px");
    drawn.style.setProperty("--hy", -hy + "px");
    drawn.style.visibility = "";
  }

  return {
    apply,
    handle(bytes) {
      last = bytes;
      apply();
    },
  };
}

// Keyboard, mouse, wheel, touch, trackpad mode, pinch zoom and the soft keyboard.
function setupInput(ctx, el, { clip, gesture, coarse }) {
  const { surface, kbd, pad } = el;

  const zoom = new Zoom({
    measure: () => ({
      left: surface.offsetLeft,
      top: surface.offsetTop,
      width: surface.offsetWidth,
      height: surface.offsetHeight,
    }),
    viewport: () => ({ w: window.innerWidth, h: window.innerHeight }),
    viewScale: () => ctx.view.scale,
    apply(z, tx, ty) {
      surface.style.setProperty("--zoom", String(z));
      if (z === 1) {
        surface.style.transform = "";
      } else {
        surface.style.transformOrigin = "0 0";
        surface.style.transform = `translate(${tx}px, ${ty}px) scale(${z})`;
      }
    },
  });

  const pointer = new Pointer({
    send: ctx.send,
    desk: () => ctx.desk,
    rect: () => surface.getBoundingClientRect(),
    viewport: () => ({ w: window.innerWidth, h: window.innerHeight }),
    requestFrame: (fn) => requestAnimationFrame(fn),
    pan: (dx, dy) => zoom.pan(dx, dy),
    onMove: (p) => placeDrawnPointer(p),
  });

  function placeDrawnPointer(p) {
    const { w, h } = ctx.desk;
    el.pointer.style.left = p && w ? (p.x / w) * 100 + "%" : "50%";
    el.pointer.style.top = p && h ? (p.y / h) * 100 + "%" : "50%";
  }
  placeDrawnPointer(null);

  const keyboard = new Keyboard({
    send: ctx.send,
    sendBin: ctx.sendBin,
    isMac: ctx.isMac,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (id) => clearTimeout(id),
    gesture,
    clipboardLocal: (text) => clip.local(text),
    imageToPng,
    log: (...args) => console.warn(...args),
  });

  let trackpadOn = false;
  const touch = new TouchGestures({
    pointer,
    zoom,
    trackpad: () => trackpadOn,
    now: () => performance.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (id) => clearTimeout(id),
    vibrate: (ms) => navigator.vibrate?.(ms),
  });

  // Keyboard
  for (const target of [kbd, surface]) {
    target.addEventListener("keydown", (e) => keyboard.down(e));
    target.addEventListener("keyup", (e) => keyboard.up(e));
  }
  kbd.addEventListener("paste", (e) => keyboard.paste(e));
  kbd.addEventListener("compositionend", (e) => {
    keyboard.typed(e.data);
    kbd.value = "";
  });
  kbd.addEventListener("input", (e) => {
    if (e.isComposing) return;
    keyboard.input(e.inputType, e.data);
    kbd.value = "";
  });
  window.addEventListener("blur", () => keyboard.releaseAll());
  surface.addEventListener("focus", () => kbd.focus({ preventScroll: true }));
  // A press on the black page around the desktop would take the focus, and with it
  // the keyboard, away from the text area.
  document.addEventListener("mousedown", (e) => {
    if (e.target === document.body || e.target === document.documentElement) e.preventDefault();
  });
  if (!ctx.inIframe) kbd.focus({ preventScroll: true });

  // Mouse, pen and touch
  const touchDown = (e, target) => {
    e.preventDefault();
    target.setPointerCapture?.(e.pointerId);
    touch.down(e.pointerId, e.clientX, e.clientY);
  };
  surface.addEventListener("pointerdown", (e) => {
    if (e.pointerType === "touch") {
      gesture();
      touchDown(e, surface);
      return;
    }
    e.preventDefault();
    gesture();
    kbd.focus({ preventScroll: true });
    if (pointer.mouseDown(e)) surface.setPointerCapture(e.pointerId);
  });
  surface.addEventListener("pointermove", (e) => {
    if (e.pointerType === "touch") touch.move(e.pointerId, e.clientX, e.clientY);
    else pointer.mouseMove(e);
  });
  surface.addEventListener("pointerup", (e) => {
    if (e.pointerType === "touch") touch.up(e.pointerId);
    else pointer.mouseUp(e);
  });
  surface.addEventListener("pointercancel", (e) => {
    if (e.pointerType === "touch") touch.cancel(e.pointerId);
    else ctx.send(cmd.releaseAll());
  });
  surface.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      pointer.wheel(e);
    },
    { passive: false },
  );

  pad.addEventListener("pointerdown", (e) => {
    if (e.pointerType !== "touch") return;
    gesture();
    touchDown(e, pad);
  });
  pad.addEventListener("pointermove", (e) => e.pointerType === "touch" && touch.move(e.pointerId, e.clientX, e.clientY));
  pad.addEventListener("pointerup", (e) => e.pointerType === "touch" && touch.up(e.pointerId));
  pad.addEventListener("pointercancel", (e) => e.pointerType === "touch" && touch.cancel(e.pointerId));
  for (const target of [surface, pad]) target.addEventListener("contextmenu", (e) => e.preventDefault());

  // Trackpad mode: touch devices and sessions that may send input only.
  function storedTrackpad() {
    try {
      return localStorage.getItem(TRACKPAD_KEY) === "1";
    } catch {
      return false;
    }
  }
  function setTrackpad(on) {
    on = on && coarse && !ctx.readOnly;
    if (on !== trackpadOn) touch.reset();
    trackpadOn = on;
    surface.classList.toggle("trackpad", on);
    pad.hidden = !on;
    const btn = el["tp-btn"];
    btn.classList.toggle("on", on);
    btn.setAttribute("aria-pressed", String(on));
  }
  el["tp-btn"].addEventListener("click", () => {
    const on = !storedTrackpad();
    try {
      if (on) localStorage.setItem(TRACKPAD_KEY, "1");
      else localStorage.removeItem(TRACKPAD_KEY);
    } catch {
      // not saved; the mode still switches for this page
    }
    setTrackpad(on);
  });

  // The soft keyboard opens when the text area gets the focus.
  el["kb-btn"].addEventListener("click", () => {
    if (document.activeElement === kbd && kbd.dataset.opened) {
      delete kbd.dataset.opened;
      kbd.blur();
    } else {
      kbd.dataset.opened = "1";
      kbd.focus({ preventScroll: true });
    }
  });

  return {
    zoom,
    pointer,
    releaseAll: () => keyboard.releaseAll(),
    // A hello: read-only may have changed.
    sessionChanged: () => setTrackpad(storedTrackpad()),
  };
}

async function imageToPng(file) {
  if (file.type === "image/png") return new Uint8Array(await file.arrayBuffer());
  const bitmap = await createImageBitmap(file);
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  canvas.getContext("2d").drawImage(bitmap, 0, 0);
  bitmap.close();
  const blob = await canvas.convertToBlob({ type: "image/png" });
  return new Uint8Array(await blob.arrayBuffer());
}

// The toolbar: shown by the top right corner (mouse) or always (touch devices).
function setupToolbar(el, { coarse, layout }) {
  const tools = el.tools;
  if (coarse) tools.classList.add("touch");

  let hideTimer = null;
  window.addEventListener("pointermove", (e) => {
    if (e.pointerType !== "mouse") return;
    if (e.clientY < TOOLBAR_CORNER.top && e.clientX > window.innerWidth - TOOLBAR_CORNER.right) {
      tools.classList.add("show");
      clearTimeout(hideTimer);
      hideTimer = setTimeout(() => tools.classList.remove("show"), TOOLBAR_SHOW_MS);
    }
  });
  // Buttons keep the keyboard focus where it was (the soft keyboard button relies on
  // that), and their presses stay off the surface.
  for (const type of ["pointerdown", "mousedown"]) {
    tools.addEventListener(type, (e) => {
      e.stopPropagation();
      if (e.target.closest("button")) e.preventDefault();
    });
  }

  const fs = el["fs-btn"];
  fs.hidden = !document.fullscreenEnabled;
  fs.addEventListener("click", () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else document.documentElement.requestFullscreen({ navigationUI: "hide" }).catch(() => {});
  });

  return {
    fullscreenChanged() {
      const on = !!document.fullscreenElement;
      // Locked, the browser's own shortcuts (Escape aside) reach the desktop.
      if (on) navigator.keyboard?.lock?.().catch(() => {});
      else navigator.keyboard?.unlock?.();
      fs.classList.toggle("on", on);
      layout();
    },
  };
}

// The file panel: browse the shared folder, download files and folders, upload picked
// and dropped files one at a time. Names and server texts go in as text, never as HTML.
const FILES_REFRESH_MS = 3000;
const UPLOAD_ROW_KEEP_MS = 6000;
const FOLDER_ICON =
  '<svg viewBox="0 0 24 24"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>';
const FILE_ICON =
  '<svg viewBox="0 0 24 24"><path d="M6 3h8l4 4v14H6zM14 3v4h4"/></svg>';
const DOWNLOAD_ICON = '<svg viewBox="0 0 24 24"><path d="M12 4v11M7 10l5 5 5-5M5 20h14"/></svg>';

function setupFiles(el) {
  const panel = el.files;
  const list = el["files-list"];
  const token = new URLSearchParams(location.search).get("token");
  let settings = null;
  let current = "";
  let timer = null;
  const queue = [];
  let uploading = false;
  let dragDepth = 0;

  const node = (tag, cls, text) => {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  };
  const icon = (svg) => {
    const span = node("span", "icon");
    span.innerHTML = svg; // constant markup of this file, never a name
    return span;
  };
  const isOpen = () => panel.classList.contains("open");
  const canUpload = () => settings?.upload === true;
  const canDownload = () => settings?.download === true;

  const lister = new Lister({
    fetch: (url, options) => fetch(url, options),
    moved(path) {
      current = path;
      el["drop-dir"].textContent = "to " + shownName(folderName(current));
    },
    show(path, entries) {
      showListing(path, entries);
    },
    fail(error) {
      list.replaceChildren();
      const box = node("div", "empty");
      box.append(node("strong", "", "Can’t open this folder"));
      box.append(node("span", "", error || "The computer did not respond. Try again in a moment."));
      list.append(box);
    },
  });

  function listFolder(quiet) {
    return lister.list(fileUrl("list", { path: current }, token), quiet);
  }

  function go(path) {
    current = path;
    lister.forget();
    listFolder(false);
  }

  function crumbs(path) {
    const bar = el["files-crumbs"];
    bar.replaceChildren();
    const link = (text, to) => {
      const a = node("a", "", text);
      a.href = "#";
      a.addEventListener("click", (e) => {
        e.preventDefault();
        go(to);
      });
      return a;
    };
    bar.append(link("Home", ""));
    let so = "";
    for (const part of path.split("/").filter(Boolean)) {
      so = joinPath(so, part);
      bar.append(node("span", "sep", "›"));
      bar.append(link(shownName(part), so));
    }
  }

  function download(path) {
    const a = document.createElement("a");
    a.href = fileUrl("download", { path }, token);
    a.download = "";
    document.body.append(a);
    a.click();
    a.remove();
  }

  function showListing(path, entries) {
    crumbs(path);
    const scroll = list.scrollTop;
    list.replaceChildren();
    if (!entries.length) {
      const box = node("div", "empty");
      box.append(node("strong", "", "No files yet"));
      box.append(
        node(
          "span",
          "",
          canUpload()
            ? "Drop files anywhere on the screen, or use Upload, to add them here."
            : "Files in this folder will show up here.",
        ),
      );
      list.append(box);
      return;
    }
    for (const entry of sortEntries(entries)) {
      const row = node("div", "row");
      const name = String(entry.name);
      const shown = shownName(name);
      const full = joinPath(path, name);
      row.append(icon(entry.dir ? FOLDER_ICON : FILE_ICON));
      row.append(node("bdi", "name", shown));
      const when = dateText(Number(entry.mtime) || 0);
      row.append(node("span", "details", entry.dir ? when : sizeText(entry.size) + " · " + when));
      if (entry.dir) {
        row.title = "Open " + shown;
        row.addEventListener("click", () => go(full));
        if (canDownload()) {
          const b = node("button", "");
          b.type = "button";
          b.title = "Download " + shown + " as a zip";
          b.append(icon(DOWNLOAD_ICON));
          b.addEventListener("click", (e) => {
            e.stopPropagation();
            download(full);
          });
          row.append(b);
        }
      } else {
        row.title = canDownload() ? "Download " + shown : shown;
        if (canDownload()) row.addEventListener("click", () => download(full));
      }
      row.dataset.name = name;
      list.append(row);
    }
    list.scrollTop = scroll;
  }

  function setTimer() {
    clearInterval(timer);
    timer = setInterval(() => {
      if (document.visibilityState === "visible") listFolder(true);
    }, FILES_REFRESH_MS);
  }

  function open() {
    if (!settings) return;
    if (!isOpen()) {
      panel.classList.add("open");
      el["files-btn"].classList.add("on");
      setTimer();
    }
    listFolder(false);
  }

  function close() {
    panel.classList.remove("open");
    el["files-btn"].classList.remove("on");
    clearInterval(timer);
    timer = null;
  }

  // --- uploads ---------------------------------------------------------------------

  function uploadRow(title) {
    const row = node("div", "up");
    const label = node("div", "label", "Waiting…");
    const bar = node("div", "bar");
    row.append(node("div", "name", shownName(title)), label, bar);
    el["files-uploads"].prepend(row);
    return {
      row,
      label(text, kind) {
        label.textContent = text;
        row.classList.toggle("done", kind === "done");
        row.classList.toggle("error", kind === "error");
      },
      bar(fraction) {
        bar.style.width = Math.floor(Math.min(1, fraction) * 100) + "%";
      },
      removeLater() {
        setTimeout(() => row.remove(), UPLOAD_ROW_KEEP_MS);
      },
    };
  }

  function enqueue(items) {
    if (!canUpload() || !items.length) return;
    open();
    const target = current;
    const { groups, singles } = groupUploads(items);
    for (const g of groups) {
      const group = { ...g, done: 0, failed: 0, sentDone: 0, row: uploadRow(g.name), target };
      group.row.label(groupProgressText(group, 0));
      for (const item of g.items) queue.push({ ...item, target, group });
    }
    for (const item of singles) queue.push({ ...item, target, row: uploadRow(item.file.name) });
    next();
  }

  function finishGroupFile(group, ok, size) {
    if (ok) {
      group.done += 1;
      group.sentDone += size;
    } else {
      group.failed += 1;
    }
    if (group.done + group.failed < group.count) {
      group.row.label(groupProgressText(group, 0));
      return;
    }
    const end = groupEndText(group, group.target);
    group.row.label(end.text, end.error ? "error" : "done");
    group.row.bar(1);
    group.row.removeLater();
  }

  function next() {
    if (uploading || !queue.length) return;
    const item = queue.shift();
    uploading = true;
    const xhr = new XMLHttpRequest();
    const values = { path: item.target, name: item.file.name };
    if (item.sub) values.sub = item.sub;
    xhr.open("PUT", fileUrl("upload", values, token));
    xhr.setRequestHeader("X-Pylk-Upload", "1");
    xhr.upload.onprogress = (e) => {
      if (item.group) {
        item.group.row.label(groupProgressText(item.group, e.loaded));
        item.group.row.bar((item.group.sentDone + e.loaded) / Math.max(1, item.group.bytes));
      } else {
        item.row.label(progressText(e.loaded, item.file.size));
        item.row.bar(e.loaded / Math.max(1, item.file.size));
      }
    };
    const finished = () => {
      uploading = false;
      next();
    };
    xhr.onload = () => {
      let body = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        body = null;
      }
      const ok = xhr.status === 200;
      if (item.group) {
        finishGroupFile(item.group, ok, item.file.size);
      } else if (ok) {
        const saved = typeof body?.path === "string" ? body.path.split("/").pop() : "";
        if (saved && saved !== item.file.name) item.row.row.querySelector(".name").textContent = shownName(saved);
        item.row.label("Uploaded to " + folderName(item.target), "done");
        item.row.bar(1);
        item.row.removeLater();
      } else {
        item.row.label(typeof body?.error === "string" ? body.error : "Failed (" + xhr.status + ")", "error");
      }
      if (ok && item.target === current && isOpen()) listFolder(true);
      finished();
    };
    xhr.onerror = () => {
      if (item.group) finishGroupFile(item.group, false, 0);
      else item.row.label("Connection lost", "error");
      finished();
    };
    xhr.send(item.file);
  }

  // --- picking and dropping ----------------------------------------------------------

  el["files-input"].addEventListener("change", () => {
    const input = el["files-input"];
    enqueue([...input.files].map((file) => ({ file, sub: "" })));
    input.value = "";
  });
  el["files-input-dir"].addEventListener("change", () => {
    const input = el["files-input-dir"];
    enqueue([...input.files].map((file) => ({ file, sub: subOf(file.webkitRelativePath) })));
    input.value = "";
  });

  const carriesFiles = (e) => [...(e.dataTransfer?.types || [])].includes("Files");

  function readEntry(entry, folder, out) {
    if (entry.isFile) {
      return new Promise((resolve) =>
        entry.file(
          (file) => {
            out.push({ file, sub: folder });
            resolve();
          },
          () => resolve(),
        ),
      );
    }
    if (!entry.isDirectory) return Promise.resolve();
    const inner = joinPath(folder, entry.name);
    const reader = entry.createReader();
    return new Promise((resolve) => {
      const batch = () =>
        reader.readEntries(
          async (entries) => {
            if (!entries.length) return resolve();
            for (const e of entries) await readEntry(e, inner, out);
            batch();
          },
          () => resolve(),
        );
      batch();
    });
  }

  window.addEventListener("dragenter", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    dragDepth += 1;
    if (dragDepth === 1 && canUpload()) {
      el["drop-dir"].textContent = "to " + shownName(folderName(current));
      el.drop.hidden = false;
    }
  });
  window.addEventListener("dragover", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = canUpload() ? "copy" : "none";
  });
  window.addEventListener("dragleave", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) el.drop.hidden = true;
  });
  window.addEventListener("drop", async (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    dragDepth = 0;
    el.drop.hidden = true;
    if (!canUpload()) return;
    // Every entry is taken before the first wait: the browser empties the items once
    // this handler yields.
    const entries = [];
    const plain = [];
    for (const item of [...e.dataTransfer.items]) {
      if (item.kind !== "file") continue;
      const entry = item.webkitGetAsEntry?.();
      if (entry) entries.push(entry);
      else {
        const file = item.getAsFile();
        if (file) plain.push({ file, sub: "" });
      }
    }
    const fallback = [...e.dataTransfer.files];
    const out = [...plain];
    let folders = false;
    for (const entry of entries) {
      if (entry.isDirectory) folders = true;
      await readEntry(entry, "", out);
    }
    if (!folders && !out.length) for (const file of fallback) out.push({ file, sub: "" });
    enqueue(out);
  });

  // --- buttons -----------------------------------------------------------------------

  el["files-btn"].addEventListener("click", () => (isOpen() ? close() : open()));
  el["files-close"].addEventListener("click", close);
  el["files-refresh"].addEventListener("click", () => listFolder(false));
  el["files-upload"].addEventListener("click", () => el["files-input"].click());
  el["files-upload-dir"].addEventListener("click", () => el["files-input-dir"].click());
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !isOpen()) return;
    if (e.target === el.kbd || el.surface.contains(e.target)) return;
    close();
  });

  return {
    configure(files) {
      if (files && (files.upload === true || files.download === true)) {
        settings = files;
        el.tools.classList.add("files");
        el["files-upload"].hidden = !canUpload();
        el["files-upload-dir"].hidden = !canUpload();
        el["files-foot"].textContent = footerText(settings);
        if (!current) current = typeof files.dir === "string" ? files.dir : "";
        if (isOpen()) listFolder(true);
      } else {
        settings = null;
        close();
        el.tools.classList.remove("files");
      }
    },
  };
}

// The microphone: captured in 20 ms blocks by the "mic-capture" worklet, sent as Opus
// when the browser can encode it, else as 16-bit PCM.
function setupMicrophone(ctx, tools, button) {
  let offered = false;
  let live = false;
  let starting = false;
  let stream = null;
  let context = null;
  let encoder = null;
  let timestamp = 0;
  let error = null;

  function showState() {
    button.classList.toggle("on", live);
    button.setAttribute("aria-pressed", String(live));
    tools.classList.toggle("mic-on", live);
    if (!error) button.title = live ? "Turn microphone off" : "Turn microphone on";
  }

  async function makeEncoder() {
    if (typeof AudioEncoder === "undefined") return null;
    const plain = { codec: "opus", sampleRate: 48000, numberOfChannels: 1, bitrate: 32000 };
    const tuned = { ...plain, opus: { frameDuration: 20000, application: "voip" } };
    for (const config of [tuned, plain]) {
      try {
        if (!(await AudioEncoder.isConfigSupported(config)).supported) continue;
        const e = new AudioEncoder({
          output: (chunk) => {
            const bytes = new Uint8Array(chunk.byteLength);
            chunk.copyTo(bytes);
            ctx.sendBin(Kind.MicOpus, bytes);
          },
          error: (err) => console.warn("[pylk] microphone encoder", err),
        });
        e.configure(config);
        return e;
      } catch {
        // try the next configuration
      }
    }
    return null;
  }

  function block(samples) {
    if (!live) return;
    if (encoder && encoder.state === "configured") {
      const data = new AudioData({
        format: "f32-planar",
        sampleRate: 48000,
        numberOfFrames: samples.length,
        numberOfChannels: 1,
        timestamp,
        data: samples,
      });
      timestamp += 20000;
      encoder.encode(data);
      data.close();
      return;
    }
    const pcm = new Uint8Array(samples.length * 2);
    const view = new DataView(pcm.buffer);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.min(1, Math.max(-1, samples[i]));
      view.setInt16(i * 2, Math.round(s * 32767), true);
    }
    ctx.sendBin(Kind.MicPcm, pcm);
  }

  async function turnOn() {
    if (live || starting) return;
    starting = true;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
      context = new AudioContext({ sampleRate: 48000, latencyHint: "interactive" });
      await context.audioWorklet.addModule("mic.js");
      encoder = await makeEncoder();
      timestamp = 0;
      const node = new AudioWorkletNode(context, "mic-capture", {
        numberOfInputs: 1,
        numberOfOutputs: 0,
        channelCount: 1,
        channelCountMode: "explicit",
      });
      node.port.onmessage = (e) => block(e.data);
      context.createMediaStreamSource(stream).connect(node);
      await context.resume();
      live = true;
      error = null;
      button.classList.remove("err");
      ctx.send(cmd.mic(true));
      showState();
    } catch (err) {
      console.warn("[pylk] microphone unavailable", err);
      stop();
      error = err;
      button.classList.add("err");
      button.title = err?.name === "NotAllowedError" ? "Microphone access was blocked" : "No microphone available";
    } finally {
      starting = false;
    }
  }

  function stop() {
    if (live) ctx.send(cmd.mic(false));
    live = false;
    for (const track of stream?.getTracks() ?? []) track.stop();
    stream = null;
    context?.close().catch(() => {});
    context = null;
    if (encoder && encoder.state !== "closed") encoder.close();
    encoder = null;
    showState();
  }

  button.addEventListener("click", () => (live ? stop() : turnOn()));

  return {
    stop,
    offer(on) {
      offered = on && !!navigator.mediaDevices?.getUserMedia;
      tools.classList.toggle("mic", offered);
      if (!offered) stop();
    },
  };
}

// Resize requests: the window's size times the scale, once the window has settled.
function setupResize(ctx, queryScale) {
  let scale = null;
  let last = null;
  let timer = null;

  function request() {
    if (!scale) return;
    const [w, h] = resizeRequest(window.innerWidth, window.innerHeight, scale);
    if (last && last[0] === w && last[1] === h) return;
    last = [w, h];
    ctx.send(cmd.resize(w, h));
  }

  return {
    configure(helloResize) {
      scale = resizeScale(queryScale, helloResize);
      last = null;
      request();
    },
    windowResized() {
      clearTimeout(timer);
      timer = setTimeout(request, RESIZE_SETTLE_MS);
    },
  };
}

if (typeof window !== "undefined" && typeof document !== "undefined") start();
