// The bridge program with the application's own commands (nimbra_test_bridge_app) and the
// page in Debian's chromium over it, with the program's folders below a temporary `home`.
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { openBrowser } from "../browser/client/support/chromium.mjs";
import { listeningPort } from "../browser/client/support/desktop.mjs";
import { exited, stopChild } from "./support.mjs";

// Starts `binary` with `args` (beside --port=0) and the user's config.json holding `config`;
// `env` adds to or replaces the program's environment. Once the page has loaded and applied
// its start-up answers, gives { bridge, base, browser, page, configFile, log() };
// `onSocket` sees the page's WebSocket to the bridge from its first call on.
export async function openBridgeApp(binary, args, { home, config, env = {}, onSocket }) {
  const configDir = join(home, "config", "nimbra-support");
  mkdirSync(configDir, { recursive: true });
  const configFile = join(configDir, "config.json");
  writeFileSync(configFile, JSON.stringify(config));
  const bridge = spawn(binary, ["--port=0", ...args], {
    env: {
      PATH: process.env.PATH, LC_ALL: "C.UTF-8", HOME: home,
      XDG_CONFIG_HOME: join(home, "config"), XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"),
      XDG_RUNTIME_DIR: home, LOCALAPPDATA: join(home, "data"), TMPDIR: home,
      ASAN_OPTIONS: "detect_leaks=0",
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  bridge.stderr.on("data", (d) => (log += d));
  let browser;
  try {
    const base = `http://127.0.0.1:${await listeningPort(bridge, () => log)}`;
    const script = await (await fetch(`${base}/__bridge/bridge.js`)).text();
    browser = await openBrowser({ viewport: { width: 420, height: 640 } });
    await browser.context.addInitScript({ content: script });
    const page = browser.page;
    if (onSocket) page.on("websocket", onSocket);
    await page.goto(`${base}/`, { waitUntil: "load" });
    await page.waitForFunction(() => document.body.dataset.ready === "true", null, { timeout: 60000 });
    return { bridge, base, browser, page, configFile, log: () => log };
  } catch (e) {
    // Nothing is left running for a caller that never got it.
    await browser?.close();
    stopChild(bridge);
    await exited(bridge);
    throw new Error(`${e.message}; the bridge said: ${log}`);
  }
}

// A handler for the page's WebSocket to the bridge (`onSocket` above) that keeps in `list`,
// in the order of arrival, each call with its answer ({cmd, ok} or {cmd, err}) and, with
// `events`, each event the application sent ({event, payload}).
export function recordTraffic(list, { events = false } = {}) {
  return (socket) => {
    const sent = new Map();
    socket.on("framesent", ({ payload }) => {
      const m = JSON.parse(payload);
      sent.set(m.id, m.cmd);
    });
    socket.on("framereceived", ({ payload }) => {
      const m = JSON.parse(payload);
      if (Object.hasOwn(m, "event")) {
        if (events) list.push({ event: m.event, payload: m.payload });
        return;
      }
      const { id, ...answer } = m;
      if (sent.has(id)) list.push({ cmd: sent.get(id), ...answer });
    });
  };
}
