// The main script's plain logic: keysyms, the command filter, layout, resize and
// cursor rules, and the keyboard, pointer, zoom and touch state machines with fake
// timers and clocks.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  Keyboard,
  Stillness,
  Pointer,
  TouchGestures,
  Zoom,
  buttonNumber,
  clampTranslation,
  cmd,
  commandAllowed,
  cursorFactor,
  keysymFor,
  layoutScale,
  parseCursor,
  resizeRequest,
  resizeScale,
  statsText,
  textKeysyms,
  toDesktop,
} from "../../../../pylk/client/client.js";

test("keys become X11 keysyms", () => {
  const cases = [
    // [key, code, isMac, keysym]
    ["a", "KeyA", false, 97],
    ["A", "KeyA", false, 65],
    ["é", "KeyE", false, 233],
    ["€", "KeyE", false, 0x1000000 + 0x20ac],
    ["😀", "", false, 0x1000000 + 0x1f600],
    [" ", "Space", false, 32],
    ["Enter", "Enter", false, 65293],
    ["Enter", "NumpadEnter", false, 65293],
    ["Backspace", "Backspace", false, 65288],
    ["Delete", "Delete", false, 65535],
    ["ArrowLeft", "ArrowLeft", false, 65361],
    ["PrintScreen", "PrintScreen", false, 65377],
    ["F1", "F1", false, 65470],
    ["F12", "F12", false, 65481],
    ["F24", "F24", false, 65493],
    ["F25", "F25", false, 0],
    ["Shift", "ShiftLeft", false, 65505],
    ["Shift", "ShiftRight", false, 65506],
    ["Alt", "AltLeft", false, 65513],
    ["Alt", "AltRight", false, 65514],
    ["AltGraph", "AltRight", false, 65027],
    ["AltGraph", "", false, 65027],
    ["Control", "ControlLeft", false, 65507],
    ["Control", "ControlRight", true, 65508],
    ["Meta", "MetaLeft", false, 65515],
    ["Meta", "MetaRight", false, 65516],
    ["Meta", "OSLeft", false, 65515],
    ["Meta", "MetaLeft", true, 65507], // Command acts as Control
    ["Meta", "MetaRight", true, 65508],
    ["Dead", "BracketLeft", false, 0],
    ["Unidentified", "", false, 0],
    ["Process", "KeyA", false, 0],
    ["", "", false, 0],
    ["MediaPlayPause", "MediaPlayPause", false, 0],
  ];
  for (const [key, code, mac, keysym] of cases) {
    assert.equal(keysymFor(key, code, mac), keysym, `${key} ${code} mac=${mac}`);
  }
  assert.deepEqual(textKeysyms("a\nß€"), [97, 65293, 223, 0x1000000 + 0x20ac]);
});

test("commands are built as the server reads them", () => {
  assert.equal(cmd.move(10, 20), "m,10,20");
  assert.equal(cmd.button(3, true), "b,3,1");
  assert.equal(cmd.key(65293, false), "k,65293,0");
  assert.equal(cmd.scroll(1, -80.04), "sp,1.0,-80.0");
  assert.equal(cmd.clipboard("a, b"), "c,a, b");
  assert.equal(cmd.resize(1280, 720), "sz,1280,720");
  assert.equal(cmd.mic(true), "mi,1");
});

test("read-only sessions and sessions without a hello only send protocol commands", () => {
  for (const text of ["a,1", "v,1", "au,0", "kf", "po,123"]) {
    assert.ok(commandAllowed(text, { readOnly: true, live: true }), text);
    assert.ok(commandAllowed(text, { readOnly: false, live: false }), text);
  }
  for (const text of ["m,1,2", "b,1,1", "k,97,1", "sp,1.0,0.0", "c,x", "r", "mi,1", "sz,1,1", "s,1,1", "av,1"]) {
    assert.ok(!commandAllowed(text, { readOnly: true, live: true }), text);
    assert.ok(!commandAllowed(text, { readOnly: false, live: false }), text);
    assert.ok(commandAllowed(text, { readOnly: false, live: true }), text);
  }
});

test("the layout puts stripe boundaries on whole device pixels", () => {
  const cases = [
    // W, H, tops, window, ratio
    [1920, 1080, [0, 272, 544, 816], [1280, 720], 1],
    [1920, 1080, [0, 272, 544, 816], [1366, 768], 1.25],
    [1920, 1080, [0], [1920, 1080], 1],
    [1280, 800, [0, 400], [999, 700], 2],
    [640, 480, [0, 160, 320], [100, 100], 3],
  ];
  for (const [W, H, tops, [iw, ih], r] of cases) {
    const s = layoutScale(W, H, tops, iw, ih, r);
    const label = JSON.stringify([W, H, tops, iw, ih, r]);
    for (const top of tops) {
      const px = top * s * r;
      assert.ok(Math.abs(px - Math.round(px)) < 1e-6, `${label}: top ${top} at ${px}`);
    }
    assert.ok(W * s <= iw + 1e-9 && H * s <= ih + 1e-9, `${label}: fits the window`);
  }
  assert.equal(layoutScale(1920, 1080, [0], 1920, 1080, 1), 1);
  // A window too small for even one step still shows k device pixels.
  assert.equal(layoutScale(1920, 1080, [0, 272], 1, 1, 1), 135 / 1080);
  // A zero-sized window counts as scale 1.
  assert.equal(layoutScale(800, 600, [0], 0, 0, 1), 1);
});

test("resize requests use the page's scale, else the server's, and only with a resize object", () => {
  assert.equal(resizeScale(null, undefined), null);
  assert.equal(resizeScale("2", undefined), null);
  assert.equal(resizeScale(null, { scale: 1.25 }), 1.25);
  assert.equal(resizeScale(null, { scale: null }), null);
  assert.equal(resizeScale("2", { scale: null }), 2);
  assert.equal(resizeScale("1.5", { scale: 1 }), 1.5);
  for (const bad of ["0", "-1", "x", "", "Infinity"]) assert.equal(resizeScale(bad, { scale: 1 }), 1, bad);
  assert.deepEqual(resizeRequest(1000, 700, 1.25), [1250, 875]);
  assert.deepEqual(resizeRequest(801, 601, 0.5), [401, 301]);
});

test("cursor images scale with the view within 24 and 128 CSS pixels", () => {
  assert.equal(cursorFactor(1, 32, 32), 1);
  assert.equal(cursorFactor(0.5, 32, 32), 0.75);
  assert.equal(cursorFactor(8, 32, 16), 4);
  assert.equal(cursorFactor(1, 256, 64), 0.5);

  const msg = new Uint8Array(14 + 2 * 3 * 4);
  msg.set([3, 0, 0, 2, 0, 3, 0, 1, 0, 2, 0, 0, 0, 9]);
  msg[14] = 255;
  const c = parseCursor(msg);
  assert.deepEqual([c.hidden, c.w, c.h, c.hx, c.hy, c.rgba.length, c.rgba[0]], [false, 2, 3, 1, 2, 24, 255]);
  assert.deepEqual(parseCursor(new Uint8Array([3, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1])), { hidden: true });
  assert.equal(parseCursor(msg.subarray(0, 20)), null, "pixels cut short");
  assert.equal(parseCursor(new Uint8Array(5)), null);
});

test("the statistics overlay text", () => {
  assert.equal(
    statsText({ fps: 59.94, kbps: 4321, decodeMs: 3.25, pipeMs: 12.04, codec: "avc1.640034", queue: 1 }),
    "59.9 fps  4.32 Mbps\ndecode 3.3 ms  server 12.0 ms\navc1.640034 q=1",
  );
  assert.equal(statsText({ fps: 0, kbps: 0, decodeMs: 0, pipeMs: 0, codec: null, queue: 0 }).split("\n")[2], " q=0");
});

test("client points map to desktop pixels within the desktop", () => {
  const rect = { left: 100, top: 50, width: 960, height: 540 };
  const desk = { w: 1920, h: 1080 };
  assert.deepEqual(toDesktop(100, 50, rect, desk), { x: 0, y: 0 });
  assert.deepEqual(toDesktop(580.3, 320, rect, desk), { x: 961, y: 540 });
  assert.deepEqual(toDesktop(5000, -10, rect, desk), { x: 1919, y: 0 });
  assert.equal(toDesktop(1, 1, rect, { w: 0, h: 0 }), null);
  assert.deepEqual([0, 1, 2, 3, 4, 5].map(buttonNumber), [1, 2, 3, 8, 9, 1]);
});

// ---------------------------------------------------------------------------------

function fakeTimers() {
  const t = { now: 0, timers: new Map(), next: 1 };
  t.set = (fn, ms) => {
    const id = t.next++;
    t.timers.set(id, { fn, at: t.now + ms });
    return id;
  };
  t.clear = (id) => t.timers.delete(id);
  t.advance = (ms) => {
    const until = t.now + ms;
    for (;;) {
      const due = [...t.timers.entries()].filter(([, v]) => v.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      t.timers.delete(due[0]);
      t.now = due[1].at;
      due[1].fn();
    }
    t.now = until;
  };
  return t;
}

function keyboard({ isMac = false } = {}) {
  const t = fakeTimers();
  const out = [];
  const k = new Keyboard({
    send: (text) => out.push(text),
    sendBin: (kind, bytes) => out.push(`bin ${kind} ${bytes.length}`),
    isMac,
    setTimer: t.set,
    clearTimer: t.clear,
    gesture: () => {},
    clipboardLocal: (text) => out.push(`local ${text}`),
    imageToPng: async (file) => file.png,
    log: (text) => out.push(text),
  });
  return { k, t, out };
}

const key = (key, code, extra = {}) => ({ key, code, repeat: false, preventDefault() { this.prevented = true; }, ...extra });
const pasteEvent = (text, files = []) => ({
  preventDefault() {},
  clipboardData: {
    getData: (type) => (type === "text/plain" ? text : ""),
    items: files.map((f) => ({ kind: "file", type: f.type, getAsFile: () => f })),
  },
});

test("Control+V sends the clipboard text before the V press", () => {
  const { k, out } = keyboard();
  k.down(key("Control", "ControlLeft", { ctrlKey: true }));
  const v = key("v", "KeyV", { ctrlKey: true });
  k.down(v);
  assert.equal(v.prevented, undefined, "the paste default goes on");
  k.paste(pasteEvent("hello, world"));
  k.up(key("v", "KeyV", { ctrlKey: true }));
  k.up(key("Control", "ControlLeft"));
  assert.deepEqual(out, ["k,65507,1", "local hello, world", "c,hello, world", "k,118,1", "k,118,0", "k,65507,0"]);
});

test("a paste key without a paste event goes out after 150 ms", () => {
  const { k, t, out } = keyboard();
  k.down(key("v", "KeyV", { ctrlKey: true }));
  t.advance(149);
  assert.deepEqual(out, []);
  t.advance(1);
  assert.deepEqual(out, ["k,118,1"]);
  k.up(key("v", "KeyV"));
  assert.deepEqual(out, ["k,118,1", "k,118,0"]);
});

test("an image paste waits up to 3000 ms and sends the PNG first", async () => {
  const { k, t, out } = keyboard({ isMac: true });
  k.down(key("v", "KeyV", { metaKey: true }));
  const done = k.paste(pasteEvent("", [{ type: "image/png", png: new Uint8Array(10) }]));
  t.advance(2999);
  assert.deepEqual(out, []);
  await done;
  assert.deepEqual(out, ["bin 17 10", "k,118,1"]);

  const slow = keyboard();
  slow.k.down(key("v", "KeyV", { ctrlKey: true }));
  const failing = slow.k.paste(pasteEvent("", [{ type: "image/jpeg" }]));
  slow.k.io.imageToPng = undefined;
  await failing;
  assert.deepEqual(slow.out.slice(-1), ["k,118,1"], "the key goes out even when the image fails");
});

test("auto-repeat and release use the keysym of the first press", () => {
  const { k, out } = keyboard();
  k.down(key("a", "KeyA"));
  k.down(key("b", "KeyA", { repeat: true })); // the layout changed meanwhile
  k.up(key("b", "KeyA"));
  k.up(key("x", "KeyX")); // never pressed here
  assert.deepEqual(out, ["k,97,1", "k,97,1", "k,97,0"]);
});

test("Command+C on a Mac is Control+C, and releasing Command releases the C", () => {
  const { k, out } = keyboard({ isMac: true });
  k.down(key("Meta", "MetaLeft", { metaKey: true }));
  k.down(key("c", "KeyC", { metaKey: true }));
  k.down(key("Shift", "ShiftLeft", { metaKey: true }));
  k.up(key("Meta", "MetaLeft"));
  assert.deepEqual(out, ["k,65507,1", "k,99,1", "k,65505,1", "k,65507,0", "k,99,0"]);
});

test("composition and soft keyboard input tap keys", () => {
  const { k, out } = keyboard();
  k.down(key("Process", "KeyA", { isComposing: true }));
  k.typed("é\n");
  k.input("deleteContentBackward");
  k.input("deleteContentForward");
  k.input("insertParagraph");
  k.input("insertText", "x");
  k.input("insertCompositionText", "y");
  assert.deepEqual(out, [
    "k,233,1", "k,233,0", "k,65293,1", "k,65293,0",
    "k,65288,1", "k,65288,0", "k,65535,1", "k,65535,0", "k,65293,1", "k,65293,0", "k,120,1", "k,120,0",
  ]);
});

test("releaseAll forgets the held keys", () => {
  const { k, out } = keyboard();
  k.down(key("a", "KeyA"));
  k.releaseAll();
  k.up(key("a", "KeyA"));
  assert.deepEqual(out, ["k,97,1", "r"]);
});

// ---------------------------------------------------------------------------------

function pointerRig({ desk = { w: 1920, h: 1080 }, rect = { left: 0, top: 0, width: 960, height: 540 }, view = { w: 960, h: 540 } } = {}) {
  const r = { out: [], frames: [], panned: [], desk, rect, view };
  r.zoom = new Zoom({
    measure: () => ({ ...rect }),
    viewport: () => view,
    viewScale: () => rect.width / desk.w,
    apply: (z, tx, ty) => {
      r.rect.left = 0 + tx;
      r.rect.top = 0 + ty;
      r.rect.width = 960 * z;
      r.rect.height = 540 * z;
    },
  });
  r.pointer = new Pointer({
    send: (text) => r.out.push(text),
    desk: () => r.desk,
    rect: () => r.rect,
    viewport: () => r.view,
    requestFrame: (fn) => r.frames.push(fn),
    pan: (dx, dy) => {
      r.panned.push([dx, dy]);
      return r.zoom.pan(dx, dy);
    },
    onMove: () => {},
  });
  r.flushFrames = () => {
    const fns = r.frames.splice(0);
    for (const fn of fns) fn();
  };
  return r;
}

test("mouse moves are sent only when they change, buttons by number", () => {
  const r = pointerRig();
  r.pointer.mouseDown({ clientX: 10, clientY: 10, button: 0 });
  r.pointer.mouseMove({ clientX: 10.2, clientY: 10, button: -1, buttons: 1 });
  r.pointer.mouseMove({ clientX: 11, clientY: 10, button: 2, buttons: 3 }); // right pressed during a drag
  r.pointer.mouseUp({ clientX: 11, clientY: 10, button: 2 });
  r.pointer.mouseUp({ clientX: 11, clientY: 10, button: 0 });
  assert.deepEqual(r.out, ["m,20,20", "b,1,1", "m,22,20", "b,3,1", "b,3,0", "b,1,0"]);
});

test("wheel deltas accumulate per animation frame in desktop pixels", () => {
  // Half-size view: one line is 40 CSS px, 80 desktop px.
  const r = pointerRig();
  r.pointer.wheel({ clientX: 0, clientY: 0, deltaX: 0, deltaY: 1, deltaMode: 1 });
  r.pointer.wheel({ clientX: 0, clientY: 0, deltaX: 0, deltaY: 2, deltaMode: 1 });
  assert.equal(r.frames.length, 1);
  r.flushFrames();
  assert.deepEqual(r.out, ["m,0,0", "sp,0.0,240.0"]);

  r.pointer.wheel({ clientX: 0, clientY: 0, deltaX: 0.1, deltaY: -0.2, deltaMode: 0 });
  r.flushFrames();
  assert.deepEqual(r.out.length, 2, "0.2 and -0.4 desktop px wait");
  r.pointer.wheel({ clientX: 0, clientY: 0, deltaX: 0, deltaY: -0.1, deltaMode: 0 });
  r.flushFrames();
  assert.deepEqual(r.out.slice(2), ["sp,0.2,-0.6"]);
  r.pointer.wheel({ clientX: 0, clientY: 0, deltaX: 0, deltaY: 1, deltaMode: 2 });
  r.flushFrames();
  assert.deepEqual(r.out.slice(3), ["sp,0.0,1600.0"]);
});

test("zoom stays within its limits and keeps the window covered", () => {
  assert.equal(clampTranslation(50, 1000, 500, 100), 150, "narrow: centred");
  assert.equal(clampTranslation(50, 1000, 2000, 0), 0, "wide: no gap on the left");
  assert.equal(clampTranslation(-5000, 1000, 2000, 0), -1000, "wide: no gap on the right");

  const r = pointerRig();
  // View scale 0.5: up to 8x.
  r.zoom.begin(480, 270, 10);
  r.zoom.pinch(480, 270, 1000);
  assert.equal(r.zoom.z, 8);
  // The point under the fingers stays put: centre of the window.
  assert.equal(r.zoom.tx, 480 - 480 * 8);
  r.zoom.begin(480, 270, 100);
  r.zoom.pinch(480, 270, 1);
  assert.equal(r.zoom.z, 1);
  assert.deepEqual([r.zoom.tx, r.zoom.ty], [0, 0]);
  assert.deepEqual(r.zoom.pan(5, 6), [5, 6], "nothing to pan at z = 1");
});

// ---------------------------------------------------------------------------------

function touchRig({ trackpad = false } = {}) {
  const r = pointerRig();
  const t = fakeTimers();
  r.t = t;
  r.vibrated = 0;
  r.trackpad = trackpad;
  r.touch = new TouchGestures({
    pointer: r.pointer,
    zoom: r.zoom,
    trackpad: () => r.trackpad,
    now: () => t.now,
    setTimer: t.set,
    clearTimer: t.clear,
    vibrate: () => r.vibrated++,
  });
  return r;
}

test("two taps 300 ms and 10 px apart click twice at the first tap's position", () => {
  const r = touchRig();
  r.touch.down(1, 100, 100);
  r.t.advance(50);
  r.touch.up(1);
  r.t.advance(250);
  r.touch.down(2, 108, 106);
  r.t.advance(50);
  r.touch.up(2);
  assert.deepEqual(r.out, ["m,200,200", "b,1,1", "b,1,0", "b,1,1", "b,1,0"]);
  // Far apart or late: the tap's own position.
  r.t.advance(1000);
  r.touch.down(3, 108, 106);
  r.touch.up(3);
  assert.deepEqual(r.out.slice(5), ["m,216,212", "b,1,1", "b,1,0"]);
});

test("a long press without movement is a right click at the start point (direct mode)", () => {
  const r = touchRig();
  r.touch.down(1, 50, 60);
  r.t.advance(600);
  assert.deepEqual(r.out, ["m,100,120", "b,3,1", "b,3,0"]);
  assert.equal(r.vibrated, 1);
  r.touch.move(1, 52, 61);
  r.touch.up(1);
  assert.deepEqual(r.out.length, 3, "nothing more after the long press");
});

test("a touch that moves drags with button 1 in direct mode", () => {
  const r = touchRig();
  r.touch.down(1, 50, 50);
  r.touch.move(1, 55, 50);
  assert.deepEqual(r.out, []);
  r.touch.move(1, 70, 50);
  r.touch.up(1);
  r.t.advance(1000);
  assert.deepEqual(r.out, ["m,100,100", "b,1,1", "m,140,100", "b,1,0"]);
});

test("at z = 1 a two-finger scroll scrolls the desktop by the whole finger movement", () => {
  const r = touchRig();
  r.touch.down(1, 100, 100);
  r.touch.down(2, 200, 100);
  r.touch.move(1, 100, 130);
  r.touch.move(2, 200, 130);
  r.flushFrames();
  r.touch.up(1);
  r.touch.up(2);
  // Centroid moved 15 then 15 more: 30 CSS px = 60 desktop px, content follows the fingers.
  assert.deepEqual(r.out, ["sp,0.0,-60.0"]);
  assert.equal(r.touch.state, null);
});

test("spreading two fingers pinches the zoom", () => {
  const r = touchRig();
  r.touch.down(1, 400, 270);
  r.touch.down(2, 560, 270);
  r.touch.move(1, 380, 270);
  r.touch.move(2, 580, 270);
  assert.equal(r.touch.state, "pinch");
  r.touch.move(2, 740, 270);
  assert.ok(r.zoom.z > 1);
  assert.deepEqual(r.out, [], "a pinch sends nothing");
});

test("trackpad mode: relative moves, tap clicks where the pointer is, two-finger tap right-clicks", () => {
  const r = touchRig({ trackpad: true });
  r.touch.down(1, 100, 100);
  r.t.advance(100);
  r.touch.move(1, 120, 100); // 20 px in 100 ms: speed 0.2, factor 2 × 1.16
  r.touch.up(1);
  assert.deepEqual(r.out, ["m,1006,540"]);
  r.t.advance(1000);
  r.touch.down(2, 300, 300);
  r.touch.up(2);
  assert.deepEqual(r.out.slice(1), ["m,1006,540", "b,1,1", "b,1,0"]);
  r.t.advance(1000);
  r.touch.down(3, 300, 300);
  r.touch.down(4, 340, 300);
  r.t.advance(100);
  r.touch.up(4);
  r.touch.up(3);
  assert.deepEqual(r.out.slice(4), ["m,1006,540", "b,3,1", "b,3,0"]);
});

test("trackpad mode: a long press starts a drag that a second finger ends", () => {
  const r = touchRig({ trackpad: true });
  r.touch.down(1, 100, 100);
  r.t.advance(550);
  r.touch.down(2, 200, 100);
  r.t.advance(300); // no two-finger tap
  r.touch.up(2);
  r.touch.up(1);
  assert.deepEqual(r.out, ["m,960,540", "b,1,1", "b,1,0"]);
});

test("a drag that reaches within 32 px of the window edge while zoomed pans the view", () => {
  const r = touchRig({ trackpad: true });
  r.zoom.begin(480, 270, 10);
  r.zoom.pinch(480, 270, 20); // z = 2, centred on the middle
  assert.equal(r.zoom.z, 2);
  const before = r.zoom.tx;
  r.pointer.moveTo({ x: 1400, y: 540 });
  r.touch.down(1, 500, 270);
  r.t.advance(1000);
  r.touch.move(1, 600, 270); // slow: factor ≈ deskPerCss (0.5 at z = 2) × 1.08
  r.touch.up(1);
  assert.ok(r.panned.length > 0, "panned");
  assert.ok(r.zoom.tx < before, "the view moved left to follow the pointer");
  const px = r.rect.left + (r.pointer.pos.x * r.rect.width) / 1920;
  assert.ok(Math.abs(px - (960 - 32)) < 1e-6, `pointer at ${px}`);
});

test("switching trackpad mode mid-drag releases the button", () => {
  const r = touchRig();
  r.touch.down(1, 50, 50);
  r.touch.move(1, 80, 50);
  r.trackpad = true;
  r.touch.reset();
  r.touch.move(1, 90, 50);
  r.touch.up(1);
  assert.deepEqual(r.out, ["m,100,100", "b,1,1", "m,160,100", "b,1,0"]);
});

// Pictures at the given instants (ms) against a fake clock and timer queue; returns
// when each still spell began (the instant onStill ran) and which pictures found the
// stream still.
function stillnessRun(pictures, until, ms = 500) {
  let time = 0;
  let timers = [];
  const stills = [];
  const resumed = [];
  const st = new Stillness(ms, { now: () => time, setTimer: (fn, delay) => timers.push({ at: time + delay, fn }) }, () =>
    stills.push(time),
  );
  const runTimersUntil = (t) => {
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      if (!timers.length || timers[0].at > t) break;
      const next = timers.shift();
      time = next.at;
      next.fn();
    }
    time = t;
  };
  for (const at of pictures) {
    runTimersUntil(at);
    if (st.picture()) resumed.push(at);
  }
  runTimersUntil(until);
  return { stills, resumed, pending: timers.length };
}

test("video elements pause after a still spell and resume with the next picture", () => {
  const cases = [
    // pictures, end of run, still spells began at, pictures that resumed
    { pictures: [], until: 5000, stills: [], resumed: [] },
    { pictures: [0], until: 499, stills: [], resumed: [] },
    { pictures: [0], until: 5000, stills: [500], resumed: [] },
    // 60 fps for a second: one spell, 500 ms after the last picture
    { pictures: Array.from({ length: 60 }, (_, i) => i * 16), until: 3000, stills: [944 + 500], resumed: [] },
    { pictures: [0, 400, 800], until: 5000, stills: [1300], resumed: [] },
    { pictures: [0, 600], until: 5000, stills: [500, 1100], resumed: [600] },
    { pictures: [0, 500], until: 999, stills: [500], resumed: [500] },
    { pictures: [0, 2000, 2100, 4000], until: 9000, stills: [500, 2600, 4500], resumed: [2000, 4000] },
  ];
  for (const c of cases) {
    const r = stillnessRun(c.pictures, c.until);
    assert.deepEqual({ stills: r.stills, resumed: r.resumed }, { stills: c.stills, resumed: c.resumed }, JSON.stringify(c));
    assert.ok(r.pending <= 1, "at most one timer waits");
  }
});
