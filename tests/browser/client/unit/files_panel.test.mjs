// The file panel's plain logic: URLs, order, texts, upload groups, and listings that
// arrive late or unchanged, with a fake fetch.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  Lister,
  fileUrl,
  folderName,
  footerText,
  groupEndText,
  groupProgressText,
  groupUploads,
  progressText,
  shownName,
  sizeText,
  sortEntries,
  subOf,
} from "../../../../pylk/client/client.js";
import { HIDDEN_CONTROL, HOSTILE_TEXTS } from "../../../page/hostile_texts.mjs";

test("file URLs carry any name intact, and the page's token", () => {
  assert.equal(fileUrl("list", { path: "" }, null), "files/list?path=");
  assert.equal(
    fileUrl("download", { path: "a & b/#1 +été%.txt" }, "abc"),
    "files/download?path=a+%26+b%2F%231+%2B%C3%A9t%C3%A9%25.txt&token=abc",
  );
  const url = new URL(fileUrl("upload", { path: "x", name: "q?&=.txt", sub: "a/b" }, ""), "http://h/");
  assert.deepEqual(Object.fromEntries(url.searchParams), { path: "x", name: "q?&=.txt", sub: "a/b" });
});

test("folders come first by name, files newest first then by name", () => {
  const entries = [
    { name: "old.txt", dir: false, mtime: 1 },
    { name: "b", dir: true, mtime: 9 },
    { name: "new.txt", dir: false, mtime: 5 },
    { name: "a", dir: true, mtime: 1 },
    { name: "also-new.txt", dir: false, mtime: 5 },
  ];
  assert.deepEqual(
    sortEntries(entries).map((e) => e.name),
    ["a", "b", "also-new.txt", "new.txt", "old.txt"],
  );
});

test("sizes, folder names, footers and sub-folders", () => {
  const sizes = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
    [5 * 1073741824 + 536870912, "5.50 GB"],
  ];
  for (const [n, text] of sizes) assert.equal(sizeText(n), text, String(n));
  assert.equal(folderName(""), "Home");
  assert.equal(folderName("a/b/c"), "c");
  assert.equal(subOf("a/b/c.txt"), "a/b");
  assert.equal(subOf("c.txt"), "");
  assert.equal(
    footerText({ upload: true, download: true }),
    "Drop files or folders anywhere on the screen to upload them here. Click a file to download it; folders download as zips.",
  );
  assert.equal(footerText({ upload: false, download: true }), "Click a file to download it; folders download as zips.");
});

test("uploads of one dropped folder form a group with its totals", () => {
  const file = (name, size) => ({ name, size });
  const { groups, singles } = groupUploads([
    { file: file("c", 100), sub: "a/b" },
    { file: file("d", 50), sub: "a" },
    { file: file("e", 7), sub: "" },
    { file: file("f", 1), sub: "z" },
  ]);
  assert.deepEqual(
    groups.map((g) => [g.name, g.count, g.bytes]),
    [
      ["a", 2, 150],
      ["z", 1, 1],
    ],
  );
  assert.deepEqual(
    singles.map((s) => s.file.name),
    ["e"],
  );
  const g = { ...groups[0], done: 1, failed: 0, sentDone: 100 };
  assert.equal(groupProgressText(g, 25), "1 of 2 files · 83% of 150 B");
  assert.equal(groupProgressText({ ...groups[1], done: 0, failed: 0, sentDone: 0 }, 0), "0 of 1 file · 0% of 1 B");
  assert.deepEqual(groupEndText({ ...g, done: 2 }, "Downloads"), { text: "Uploaded to Downloads", error: false });
  assert.deepEqual(groupEndText({ ...g, failed: 1 }, ""), { text: "1 of 2 files failed", error: true });
  assert.equal(progressText(999, 1000), "99% of 1000 B");
});

// A fetch whose answers the test releases in any order.
function fakeFetch() {
  const pending = [];
  const fetch = (url) =>
    new Promise((resolve, reject) => {
      pending.push({ url, resolve, reject });
    });
  const answer = (i, status, body) =>
    pending[i].resolve({ ok: status >= 200 && status < 300, json: async () => body });
  return { fetch, pending, answer };
}

function recordingLister(fetch) {
  const seen = [];
  const lister = new Lister({
    fetch,
    show: (path, entries) => seen.push(["show", path, entries.map((e) => e.name)]),
    fail: (error) => seen.push(["fail", error]),
    moved: (path) => seen.push(["moved", path]),
  });
  return { lister, seen };
}

test("a slow listing answered after a newer one started is ignored", async () => {
  const f = fakeFetch();
  const { lister, seen } = recordingLister(f.fetch);
  const slow = lister.list("files/list?path=a", false);
  const fast = lister.list("files/list?path=b", false);
  f.answer(1, 200, { entries: [{ name: "in-b" }], path: "b" });
  assert.equal(await fast, "shown");
  f.answer(0, 200, { entries: [{ name: "in-a" }], path: "a" });
  assert.equal(await slow, "stale");
  assert.deepEqual(seen, [
    ["moved", "b"],
    ["show", "b", ["in-b"]],
  ]);
});

test("an unchanged refresh shows nothing again; failures show only when not quiet", async () => {
  const f = fakeFetch();
  const { lister, seen } = recordingLister(f.fetch);
  const body = { entries: [{ name: "x", dir: false, mtime: 1, size: 2 }], path: "" };
  const results = [];
  const steps = [
    [false, 200, body],
    [true, 200, structuredClone(body)],
    [true, 500, { error: "boom" }],
    [false, 404, { error: "not a folder" }],
    [false, 502, "not json"],
    [true, 200, body],
  ];
  for (const [i, [quiet, status, answer]] of steps.entries()) {
    const p = lister.list("u", quiet);
    f.answer(i, status, answer);
    results.push(await p);
  }
  assert.deepEqual(results, ["shown", "same", "quiet", "failed", "failed", "shown"]);
  assert.deepEqual(
    seen.filter((s) => s[0] !== "moved"),
    [
      ["show", "", ["x"]],
      ["fail", "not a folder"],
      ["fail", null],
      ["show", "", ["x"]],
    ],
  );
});

test("a listing whose fetch fails says the computer did not respond", async () => {
  const { lister, seen } = recordingLister(() => Promise.reject(new Error("network")));
  assert.equal(await lister.list("u", false), "failed");
  assert.deepEqual(seen, [["fail", null]]);
});

// A file's owner picks its name: "Rechnung" + U+202E + "fdp.exe" must not read as
// "Rechnungexe.pdf", nor may any name break a line or hide a character.
test("names show their controls as escapes; other names as they are", () => {
  assert.equal(shownName("Rechnung\u202Efdp.exe"), "Rechnung\\u{202E}fdp.exe");
  assert.equal(shownName("a\nb\u0007\u009B\u2066"), "a\\nb\\x07\\u{009B}\\u{2066}");
  for (const plain of ["Grüße & <b>.txt", "שלום.txt", "Zwei\u00A0Wörter", "😀 \\x41"]) assert.equal(shownName(plain), plain);
  for (const { what, text } of HOSTILE_TEXTS) {
    const shown = shownName(text);
    assert.doesNotMatch(shown, HIDDEN_CONTROL, what);
    assert.ok(shown.length >= text.length, what);
  }
});
