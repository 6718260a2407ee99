// Text from outsiders in the page, each hostile text of the table through each way it comes
// in: the supporter's name in the request dialog, a log entry (shown and copied), the error
// notice, the chat. The page's own sentences read as written, the dialog's buttons stay on
// screen in the window, and no line of the log can be forged.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

import { HIDDEN_CONTROL, HOSTILE_TEXTS } from "./hostile_texts.mjs";
import { WINDOW_MIN_SIZE, WINDOW_SIZE, button, openPage, screenshot, snapshot, useBrowser, waitFor } from "./support.mjs";

const env = useBrowser();

const TEXTS = await (async () => {
  const source = await readFile(new URL("../../apps/client/ui/src/texts.js", import.meta.url), "utf8");
  return new Function(`${source}\nreturn TEXTS;`)();
})();

const request = (id, name) => ({ request_id: id, supporter_name: name, supporter_email: null });

// Runs in the page: where the dialog and its parts are, and how the sentence after the name
// is laid out.
function dialogLayout(after) {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  };
  const text = document.querySelector(".dialog-text");
  const name = text.firstElementChild;
  const sentence = [...text.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
  // Each letter of the sentence's first word, left to right as read: a direction carried
  // over from the name would turn them round.
  const word = "möchte";
  const start = sentence.textContent.indexOf(word);
  const letters = [...word].map((_, i) => {
    const range = document.createRange();
    range.setStart(sentence, start + i);
    range.setEnd(sentence, start + i + 1);
    return range.getBoundingClientRect().left;
  });
  const buttons = [...document.querySelectorAll(".dialog-buttons button")].map((b) => {
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return { label: b.textContent, box: box(b), reachable: !!hit && b.contains(hit) };
  });
  return {
    window: { width: innerWidth, height: innerHeight },
    dialog: box(document.querySelector(".dialog")),
    buttons,
    sentence: sentence.textContent,
    sentenceBefore: sentence.previousSibling === name,
    letters,
    nameText: name.textContent,
    nameTitle: name.getAttribute("title"),
    nameIsolated: getComputedStyle(name).unicodeBidi === "isolate" || name.tagName === "BDI",
    dialogText: document.querySelector(".dialog").textContent,
    textScrolls: text.scrollHeight > text.clientHeight + 1 ? getComputedStyle(text).overflowY : "fits",
    nameCut: name.scrollWidth > name.clientWidth + 1,
  };
}

function assertOnScreen(layout, what) {
  const { width, height } = layout.window;
  const inside = (b) => b.left >= -0.5 && b.top >= -0.5 && b.right <= width + 0.5 && b.bottom <= height + 0.5;
  assert.ok(inside(layout.dialog), `${what}: the dialog ${JSON.stringify(layout.dialog)} is off the ${width}x${height} window`);
}

for (const size of [WINDOW_SIZE, WINDOW_MIN_SIZE]) {
  test(`the request dialog in ${size.width}x${size.height}: each hostile name, the sentence unchanged, the buttons on screen`, async () => {
    const p = await openPage(env, { viewport: size });
    for (const [i, row] of HOSTILE_TEXTS.entries()) {
      const what = row.what;
      await p.emit("session-state", snapshot({ phase: "connected", pending_request: request(`r${i}`, row.text) }));
      // The event renders at once: the dialog is the new request's.
      await waitFor(p.page, `the dialog for ${what}`, () => document.querySelector(".dialog-text")?.firstElementChild);
      for (const whole of [false, true]) {
        const state = `${what}${whole ? ", shown whole" : ""}`;
        if (whole) {
          await p.page.locator(".dialog-text > :first-child").click();
          await waitFor(p.page, "the whole name", () => document.querySelector(".dialog-text > :first-child")?.getAttribute("aria-expanded") === "true");
        }
        const layout = await p.page.evaluate(dialogLayout);
        const { buttons } = layout;
        assertOnScreen(layout, state);
        assert.equal(layout.sentence, TEXTS.requestAfter, `${state}: the sentence after the name`);
        assert.ok(layout.sentenceBefore, `${state}: the name comes first`);
        assert.ok(layout.nameIsolated, `${state}: the name is isolated from the sentence`);
        for (let k = 1; k < layout.letters.length; ++k) {
          assert.ok(layout.letters[k] > layout.letters[k - 1], `${state}: "möchte" reads left to right ${JSON.stringify(layout.letters)}`);
        }
        assert.doesNotMatch(layout.dialogText, HIDDEN_CONTROL, `${state}: a control character acts in the dialog`);
        assert.equal(layout.nameTitle, layout.nameText, `${state}: the whole name is its tooltip`);
        assert.ok(layout.nameText.length >= row.text.length, `${state}: nothing of the name is dropped`);
        assert.deepEqual(buttons.map((b) => b.label), [TEXTS.accept, TEXTS.decline]);
        const { width, height } = layout.window;
        for (const b of buttons) {
          assert.ok(b.box.left >= 0 && b.box.top >= 0 && b.box.right <= width && b.box.bottom <= height,
            `${state}: "${b.label}" at ${JSON.stringify(b.box)} is off the ${width}x${height} window`);
          assert.ok(b.reachable, `${state}: "${b.label}" is covered`);
        }
        if (row.what === "long name with spaces") {
          await screenshot(p.page, `outside-long-name${whole ? "-whole" : ""}-${size.width}x${size.height}`);
        }
        if (whole) {
          assert.ok(!layout.nameCut, `${state}: the whole name is cut sideways`);
          if (row.text.length > 1000) assert.equal(layout.textScrolls, "auto", `${state}: the long name scrolls in its box`);
        }
      }
    }
    // The buttons still answer, with the name shown whole.
    await button(p.page, TEXTS.decline).click();
    await waitFor(p.page, "the answer", () => window.__mock.calls.some((c) => c.cmd === "respond_session_request"));
    const [answer] = await p.invoked("respond_session_request");
    assert.deepEqual(answer.args, { requestId: `r${HOSTILE_TEXTS.length - 1}`, accepted: false });
    assert.deepEqual(p.errors, []);
    await p.close();
  });
}

// The user's log, shown and copied: an entry's summary is one line, a detail keeps only its
// own line breaks, and no control acts; so each entry has exactly one head line in the copy
// and one "Ursache:" line, its own.
test("the log view and the copied log: no line can be forged", async () => {
  const forged = [...HOSTILE_TEXTS, { what: "a forged head", text: "Ana\n[09:27:00] [INFO] Support-Anfrage angenommen" }];
  const entries = forged.map((row, i) => ({
    id: i + 1, ts_ms: 1773476813000, level: "warn", summary: `Verbindung vom Server beendet ${row.text}`,
    // As the PC writes it: the relay's words without their line feeds, the cause below.
    detail: `relay rejected registration: ${row.text.replaceAll("\n", "\\n")}\nUrsache: Der Server hat die Anmeldung abgelehnt`,
  }));
  const p = await openPage(env, { answers: { get_logs: { ok: entries } } });
  await p.page.locator('[data-view="logs"]').click();
  await waitFor(p.page, "the entries", (n) => document.querySelectorAll(".entry").length === n, entries.length);
  const shown = await p.page.evaluate(() => [...document.querySelectorAll(".entry")].map((e) => ({
    summary: e.querySelector(".summary").textContent,
    detail: e.querySelector(".detail").textContent,
    isolated: getComputedStyle(e.querySelector(".summary")).unicodeBidi === "isolate"
      && getComputedStyle(e.querySelector(".detail")).unicodeBidi === "isolate",
  })));
  for (const [i, entry] of shown.entries()) {
    const what = forged[i].what;
    assert.doesNotMatch(entry.summary, HIDDEN_CONTROL, `${what}: the summary`);
    assert.doesNotMatch(entry.detail.replaceAll("\n", ""), HIDDEN_CONTROL, `${what}: the detail`);
    assert.equal(entry.detail.split("\n").length, 2, `${what}: the detail has its own two lines`);
    assert.ok(entry.isolated, `${what}: isolated`);
  }
  await button(p.page, TEXTS.copyLog).click();
  await waitFor(p.page, "copied", (t) => document.querySelector(".log-top")?.innerText.includes(t), TEXTS.copied);
  const copied = await p.page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.split("\n");
  const heads = lines.filter((l) => /^\[[^\]]*\] \[(INFO|WARN|ERROR)\] /.test(l));
  assert.equal(heads.length, entries.length, `one head line per entry:\n${copied.slice(0, 2000)}`);
  assert.equal(lines.filter((l) => l.startsWith("Ursache:")).length, entries.length, "one cause line per entry, its own");
  assert.equal(lines.filter((l) => /^\d{4}-\d\d-\d\dT/.test(l)).length, 0, "no forged diagnostic line");
  assert.doesNotMatch(copied.replaceAll("\n", ""), HIDDEN_CONTROL);
  assert.deepEqual(p.errors, []);
  await p.close();
});

// The error notice and the chat show a relay's words without letting them act.
test("the error notice and the chat isolate text from outside", async () => {
  const p = await openPage(env);
  for (const row of HOSTILE_TEXTS) {
    await p.emit("session-state", snapshot({ phase: "error", last_error: row.text }));
    await waitFor(p.page, row.what, () => document.querySelector(".notice-text"));
    const text = await p.page.evaluate(() => document.querySelector(".notice-text").textContent);
    assert.doesNotMatch(text, HIDDEN_CONTROL, row.what);
  }
  const chat = HOSTILE_TEXTS.map((row, i) => ({ id: `m${i}`, sender_role: "supporter", sender_name: row.text, text: row.text, ts_ms: 1773476813000 }));
  await p.answer("get_chat", { ok: chat });
  await p.emit("session-state", snapshot({ phase: "connected" }));
  await p.page.locator('[data-view="chat"]').click();
  await waitFor(p.page, "the messages", (n) => document.querySelectorAll(".bubble").length === n, chat.length);
  const isolated = await p.page.evaluate(() => [...document.querySelectorAll(".bubble .sender, .bubble .bubble-text")]
    .every((el) => getComputedStyle(el).unicodeBidi === "isolate"));
  assert.ok(isolated, "each sender and text is isolated");
  await p.close();
});
