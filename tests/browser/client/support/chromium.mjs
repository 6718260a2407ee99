// Debian's chromium, headless, through playwright-core (which never downloads a
// browser here). Each launch gets a new empty profile that is removed afterwards.
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function haveChromium() {
  return existsSync(CHROMIUM);
}

// Returns { context, page, errors, logs, close }. `errors` collects uncaught page
// errors, `logs` the console lines. With `display` (an X display name) chromium runs
// there with a window, so that real key events of that display reach the page.
export async function openBrowser({
  args = [],
  viewport = { width: 640, height: 480 },
  display = null,
  ...contextOptions
} = {}) {
  const profile = mkdtempSync(join(tmpdir(), "pylk-chromium-"));
  const flags = display ? CHROMIUM_FLAGS.filter((f) => f !== "--headless") : CHROMIUM_FLAGS;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: !display,
    args: [...flags, ...(display ? ["--window-position=0,0"] : []), ...args],
    viewport,
    deviceScaleFactor: 1,
    ...(display ? { env: { ...process.env, DISPLAY: display } } : {}),
    ...contextOptions,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  const logs = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => logs.push(m.text()));
  return {
    context,
    page,
    errors,
    logs,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
