// A viewer's German keyboard: real key events of an X display with the German keymap reach
// the page in chromium (with its window, not headless), and the keysyms the page sends for
// dead keys and AltGr are those the desktop side types as characters: the letter a dead key
// composed, the accent alone after a space, and AltGraph with the character it makes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

import { startTestServer } from "./support/server.mjs";
import { openBrowser } from "./support/chromium.mjs";
import { startXvfb } from "./support/desktop.mjs";

const have = (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0;
const missing = ["Xvfb", "setxkbmap", "xdotool"].filter((tool) => !have(tool));

let x;
let browser;

before(async () => {
  if (missing.length) return;
  x = await startXvfb(1024, 768);
  x.run("setxkbmap", ["de"]);
  browser = await openBrowser({ display: x.display, viewport: { width: 800, height: 600 } });
});

after(async () => {
  await browser?.close();
  await x?.stop();
});

// The key commands the page sent, as [keysym, down] pairs.
const keyCommands = (server) =>
  server
    .texts()
    .filter((t) => t.startsWith("k,"))
    .map((t) => t.split(",").slice(1).map(Number));

test("dead keys and AltGr of a German keyboard", { skip: missing.length ? `missing: ${missing}` : false }, async () => {
  const server = await startTestServer({ width: 800, height: 600, stripes: [[0, 600]] });
  try {
    const page = browser.page;
    await page.goto(server.url());
    await page.waitForFunction(() => document.getElementById("status").hidden);
    await server.waitFor((s) => s.commands.some((c) => c.text.startsWith("po,")), "the first pong");
    // Without a window manager the keyboard goes to the window under the pointer; the click
    // gives the page's key target the focus.
    x.run("xdotool", ["mousemove", "400", "300", "click", "1"]);
    await page.waitForFunction(() => document.activeElement?.id === "kbd");

    const cases = [
      // keycodes of the German keymap: 49 "^" (dead), 21 "´" (dead), 26 e, 65 space
      { name: "dead circumflex, then e", keys: ["49", "e"], sent: [[0xea, 1], [0xea, 0]] },
      { name: "dead circumflex, then space", keys: ["49", "space"], sent: [[0x5e, 1], [0x5e, 0]] },
      { name: "dead acute, then e", keys: ["21", "e"], sent: [[0xe9, 1], [0xe9, 0]] },
      { name: "umlaut and sharp s, keys of their own", keys: ["adiaeresis", "ssharp"],
        sent: [[0xe4, 1], [0xe4, 0], [0xdf, 1], [0xdf, 0]] },
    ];
    for (const c of cases) {
      const from = keyCommands(server).length;
      x.run("xdotool", ["key", "--delay", "30", ...c.keys]);
      const sent = await server.waitFor((s) => {
        const now = keyCommands(server).slice(from);
        return now.length >= c.sent.length && now;
      }, c.name);
      assert.deepEqual(sent, c.sent, c.name);
    }

    // AltGr (the right Alt key, 108) with Q: AltGraph, then "@" while it is down.
    const from = keyCommands(server).length;
    x.run("xdotool", ["keydown", "108", "key", "q", "keyup", "108"]);
    const sent = await server.waitFor((s) => {
      const now = keyCommands(server).slice(from);
      return now.length >= 4 && now;
    }, "AltGr+Q");
    assert.deepEqual(sent.slice(0, 2), [[0xfe03, 1], [0x40, 1]]);
    assert.deepEqual(new Set(sent.slice(2).map(String)), new Set([[0xfe03, 0], [0x40, 0]].map(String)));
  } finally {
    await server.close();
  }
});
