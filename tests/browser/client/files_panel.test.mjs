// The file panel in headless chromium against the real pylk sharing a temporary
// folder: listing, order and crumbs, names shown as text, uploads picked, dropped and
// refused, downloads of files and folders, and the switches that hide it.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { openBrowser } from "./support/chromium.mjs";
import { startPylk, startXvfb } from "./support/desktop.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const BINARY = process.env.PYLK_BINARY ?? join(ROOT, "build/asan/pylk/pylk");
const EVIL = "<img src=x onerror=window.bad=1>.txt";
const WAIT = 60000;

let dir;
let browser;
let x;

before(async () => {
  if (!existsSync(BINARY)) throw new Error(`no pylk binary at ${BINARY} (set PYLK_BINARY)`);
  dir = mkdtempSync(join(tmpdir(), "pylk-files-panel-"));
  browser = await openBrowser({ viewport: { width: 1000, height: 700 } });
  x = await startXvfb(320, 240);
});

after(async () => {
  await browser?.close();
  await x?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// A shared folder, pylk serving it and a page showing it; fn(page, share, pylk).
async function withPanel(name, args, setup, fn) {
  const share = join(dir, name);
  mkdirSync(share, { recursive: true });
  setup?.(share);
  const pylk = await startPylk(BINARY, x, [`--files-root=${share}`, ...args]);
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(pylk.url());
    await page.waitForFunction(() => document.getElementById("status").hidden, null, { timeout: WAIT });
    await fn(page, share, pylk);
    assert.deepEqual(errors, []);
  } catch (e) {
    e.message += `\npylk's log:\n${pylk.log()}`;
    throw e;
  } finally {
    await page.close();
    await pylk.stop();
  }
}

const rowNames = (page) => page.$$eval("#files-list .row .name", (rows) => rows.map((r) => r.textContent));
const uploadLabels = (page) => page.$$eval("#files-uploads .up", (rows) => rows.map((r) => r.innerText));

async function waitForRows(page, expected) {
  await page.waitForFunction(
    (want) =>
      JSON.stringify([...document.querySelectorAll("#files-list .row .name")].map((r) => r.textContent)) === want,
    JSON.stringify(expected),
    { timeout: WAIT },
  );
}

async function waitForUpload(page, text) {
  await page.waitForFunction(
    (want) => [...document.querySelectorAll("#files-uploads .up")].some((r) => r.innerText.includes(want)),
    text,
    { timeout: WAIT },
  );
}

// The toolbar shows only while the mouse is near its corner; its button is pressed
// directly so that the toolbar's hiding timer cannot race the click.
async function openPanel(page) {
  await page.waitForFunction(() => document.getElementById("tools").classList.contains("files"), null, {
    timeout: WAIT,
  });
  await page.evaluate(() => document.getElementById("files-btn").click());
  await page.waitForSelector("#files.open", { timeout: WAIT });
}

async function goHome(page) {
  await page.click("#files-crumbs a:first-child");
}

function setUpShare(share) {
  mkdirSync(join(share, "beta"));
  mkdirSync(join(share, "alpha"));
  mkdirSync(join(share, "Downloads"));
  writeFileSync(join(share, "Downloads", "taken.txt"), "already here");
  writeFileSync(join(share, "old.txt"), "old");
  writeFileSync(join(share, EVIL), "evil");
  writeFileSync(join(share, "alpha", "inner.txt"), "inner");
  writeFileSync(join(share, ".hidden"), "h");
  spawnSync("touch", ["-d", "2001-01-01", join(share, "old.txt")]);
}

describe("the file panel", () => {
  test("lists, uploads, refuses and downloads", async () => {
    await withPanel("main", ["--max-upload-mb=1"], setUpShare, async (page, share) => {
      await openPanel(page);
      // It opens on the upload folder; Home lists the root, folders first.
      await waitForRows(page, ["taken.txt"]);
      assert.equal(await page.textContent("#drop-dir"), "to Downloads");
      await goHome(page);
      await waitForRows(page, ["alpha", "beta", "Downloads", EVIL, "old.txt"].sort(sortLikePanel));
      assert.equal(await page.evaluate(() => window.bad), undefined);
      assert.equal(await page.$$eval("#files-list img", (n) => n.length), 0);
      // Crumbs: Home, then each folder.
      await page.click("#files-list .row[data-name='alpha']");
      await waitForRows(page, ["inner.txt"]);
      assert.deepEqual(await page.$$eval("#files-crumbs a", (a) => a.map((n) => n.textContent)), ["Home", "alpha"]);

      // A picked file whose name is taken shows the name the server gave it.
      await page.click("#files-crumbs a:first-child");
      await page.click("#files-list .row[data-name='Downloads']");
      await waitForRows(page, ["taken.txt"]);
      writeFileSync(join(dir, "taken.txt"), "uploaded");
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#files-upload")]);
      await chooser.setFiles(join(dir, "taken.txt"));
      await waitForUpload(page, "Uploaded to Downloads");
      assert.ok((await uploadLabels(page)).some((t) => t.includes("taken (1).txt")), await uploadLabels(page));
      assert.equal(readFileSync(join(share, "Downloads", "taken (1).txt"), "utf8"), "uploaded");

      // Past the limit the row shows the server's text.
      writeFileSync(join(dir, "big.bin"), Buffer.alloc(2 * 1048576, 7));
      await page.setInputFiles("#files-input", join(dir, "big.bin"));
      await waitForUpload(page, "file is too large");
      assert.equal(existsSync(join(share, "Downloads", "big.bin")), false);

      // A picked folder keeps its inner folders.
      mkdirSync(join(dir, "picked", "sub"), { recursive: true });
      writeFileSync(join(dir, "picked", "sub", "deep.txt"), "deep");
      writeFileSync(join(dir, "picked", "top.txt"), "top");
      await page.setInputFiles("#files-input-dir", join(dir, "picked"));
      await waitForUpload(page, "Uploaded to Downloads");
      for (let i = 0; i < 600 && !existsSync(join(share, "Downloads", "picked", "sub", "deep.txt")); i++)
        await new Promise((r) => setTimeout(r, 100));
      assert.equal(readFileSync(join(share, "Downloads", "picked", "sub", "deep.txt"), "utf8"), "deep");
      assert.equal(readFileSync(join(share, "Downloads", "picked", "top.txt"), "utf8"), "top");

      // A file row and a folder's button download what is on disk.
      await goHome(page);
      await waitForRows(page, ["alpha", "beta", "Downloads", EVIL, "old.txt"].sort(sortLikePanel));
      const [file] = await Promise.all([page.waitForEvent("download"), page.click("#files-list .row[data-name='old.txt']")]);
      assert.equal(file.suggestedFilename(), "old.txt");
      const savedFile = join(dir, "old-saved.txt");
      await file.saveAs(savedFile);
      assert.equal(readFileSync(savedFile, "utf8"), "old");
      const [zip] = await Promise.all([
        page.waitForEvent("download"),
        page.click("#files-list .row[data-name='alpha'] button"),
      ]);
      assert.equal(zip.suggestedFilename(), "alpha.zip");
      const savedZip = join(dir, "alpha.zip");
      await zip.saveAs(savedZip);
      const check = spawnSync(
        "python3",
        ["-c", "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.testzip(), z.namelist(), z.read('alpha/inner.txt'))", savedZip],
        { encoding: "utf8", env: { ...process.env, LC_ALL: "C.UTF-8" } },
      );
      assert.equal(check.stdout.trim(), "None ['alpha/', 'alpha/inner.txt'] b'inner'", check.stderr);

      // Escape closes the panel.
      await page.keyboard.press("Escape");
      await page.waitForSelector("#files:not(.open)", { state: "attached" });
    });
  });

  test("a dropped folder opens the panel and keeps its inner folders", async () => {
    await withPanel("drop", [], (share) => mkdirSync(join(share, "Downloads")), async (page, share) => {
      await page.waitForFunction(() => document.getElementById("tools").classList.contains("files"), null, {
        timeout: WAIT,
      });
      mkdirSync(join(dir, "a", "b"), { recursive: true });
      writeFileSync(join(dir, "a", "b", "c"), "dropped");
      const cdp = await page.context().newCDPSession(page);
      const data = { items: [], files: [join(dir, "a")], dragOperationsMask: 1 };
      await cdp.send("Input.dispatchDragEvent", { type: "dragEnter", x: 300, y: 300, data });
      await cdp.send("Input.dispatchDragEvent", { type: "dragOver", x: 300, y: 300, data });
      assert.equal(await page.isVisible("#drop"), true);
      assert.equal(await page.textContent("#drop-dir"), "to Downloads");
      await cdp.send("Input.dispatchDragEvent", { type: "drop", x: 300, y: 300, data });
      await page.waitForSelector("#files.open", { timeout: WAIT });
      await waitForUpload(page, "Uploaded to Downloads");
      const rows = await uploadLabels(page);
      assert.equal(rows.length, 1, rows);
      assert.ok(rows[0].startsWith("a"), rows);
      assert.equal(readFileSync(join(share, "Downloads", "a", "b", "c"), "utf8"), "dropped");
      assert.equal(await page.isVisible("#drop"), false);
    });
  });

  test("read-only hides uploads; no transfers hide the panel", async () => {
    await withPanel("ro", ["--read-only"], setUpShare, async (page) => {
      await openPanel(page);
      await waitForRows(page, ["taken.txt"]);
      assert.equal(await page.isVisible("#files-upload"), false);
      assert.equal(await page.isVisible("#files-upload-dir"), false);
      assert.equal(await page.textContent("#files-foot"), "Click a file to download it; folders download as zips.");
    });
    await withPanel("none", ["--file-transfers=none"], setUpShare, async (page) => {
      await page.mouse.move(990, 10); // the toolbar shows, without a Files button
      assert.equal(await page.evaluate(() => document.getElementById("tools").classList.contains("files")), false);
      assert.equal(await page.isVisible("#files-btn"), false);
      assert.equal(await page.isVisible("#files"), false);
    });
  });

  // A name chosen to pass for another: "Rechnung" + U+202E + "fdp.exe" would read as
  // "Rechnungexe.pdf". Each control shows as an escape, in the rows, the crumbs and the
  // drop target; the file is still the one a click fetches.
  test("names with bidi and other controls show them", async () => {
    const bill = "Rechnung\u202Efdp.exe";
    const folder = "Ordner\u2067x\u2069";
    const setup = (share) => {
      mkdirSync(join(share, folder));
      writeFileSync(join(share, folder, bill), "bill");
    };
    await withPanel("bidi", [], setup, async (page) => {
      await openPanel(page);
      await goHome(page); // it opens on the upload folder
      await waitForRows(page, ["Ordner\\u{2067}x\\u{2069}"]);
      await page.click(`#files-list .row[data-name='${folder}']`);
      await waitForRows(page, ["Rechnung\\u{202E}fdp.exe"]);
      assert.deepEqual(await page.$$eval("#files-crumbs a", (a) => a.map((n) => n.textContent)), ["Home", "Ordner\\u{2067}x\\u{2069}"]);
      assert.equal(await page.textContent("#drop-dir"), "to Ordner\\u{2067}x\\u{2069}");
      const isolated = await page.$eval("#files-list .row .name", (n) => getComputedStyle(n).unicodeBidi);
      assert.equal(isolated, "isolate");
      assert.equal(await page.getAttribute("#files-list .row", "title"), "Download Rechnung\\u{202E}fdp.exe");
      const [file] = await Promise.all([page.waitForEvent("download"), page.click("#files-list .row")]);
      const saved = join(dir, "bill-saved");
      await file.saveAs(saved);
      assert.equal(readFileSync(saved, "utf8"), "bill");
    });
  });
});

// The panel's order for these names: folders by name, then files newest first.
function sortLikePanel(a, b) {
  const folders = ["alpha", "beta", "Downloads"];
  const rank = (n) => (folders.includes(n) ? 0 : n === "old.txt" ? 2 : 1);
  return rank(a) - rank(b) || a.localeCompare(b);
}
