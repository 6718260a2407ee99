// Every text of the page, read whole at the window's smallest size: each state that shows a
// text of texts.js is brought about, and no text may be cut by a box that hides what does not
// fit (an ellipsis, a clamp, a hidden overflow) nor spill out of its own box. A view that
// scrolls counts as readable. At the end every text of texts.js must have been shown.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

import {
  DEADLINE_MS, WINDOW_MIN_SIZE, button, openPage, screenshot, snapshot, updateState, useBrowser, waitFor,
} from "./support.mjs";

const env = useBrowser();

// The page's texts as the page has them.
const TEXTS = await (async () => {
  const source = await readFile(new URL("../../apps/client/ui/src/texts.js", import.meta.url), "utf8");
  return new Function(`${source}\nreturn TEXTS;`)();
})();

function leaves(value) {
  if (typeof value === "string") return [value];
  return Object.values(value).flatMap(leaves);
}

// Runs in the page: the texts shown (also as placeholder, tooltip or label) and those cut.
function inspect() {
  const cut = [];
  const seen = [];
  const inside = (r, box, x, y) => (!x || (r.left >= box.left - 0.5 && r.right <= box.right + 0.5))
    && (!y || (r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5));
  const clientBox = (el) => {
    const b = el.getBoundingClientRect();
    const left = b.left + el.clientLeft;
    const top = b.top + el.clientTop;
    return { left, top, right: left + el.clientWidth, bottom: top + el.clientHeight };
  };
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}.${[...el.classList].join(".")}`;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.replace(/\s+/g, " ").trim();
    const parent = node.parentElement;
    if (!text || !parent || parent.getClientRects().length === 0 || getComputedStyle(parent).visibility === "hidden") continue;
    seen.push(text);
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    // Not out of its own box: the nearest box that is not inline holds it.
    let own = parent;
    while (own.parentElement && getComputedStyle(own).display === "inline") own = own.parentElement;
    const ownBox = own.getBoundingClientRect();
    if (rects.some((r) => !inside(r, ownBox, true, false))) cut.push(`"${text}" spills out of ${name(own)}`);
    // Not hidden by a box that clips it, up to the first one that scrolls.
    for (let a = parent; a && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (/(auto|scroll)/.test(style.overflowX + style.overflowY)) break;
      const x = style.overflowX !== "visible";
      const y = style.overflowY !== "visible";
      if (!x && !y) continue;
      if (rects.some((r) => !inside(r, clientBox(a), x, y))) {
        cut.push(`"${text}" is cut by ${name(a)} ${JSON.stringify(rects.map((r) => [r.left, r.top, r.right, r.bottom]))} ${JSON.stringify(clientBox(a))}`);
        break;
      }
    }
  }
  for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (el.getClientRects().length === 0) continue;
    for (const attr of ["placeholder", "title", "aria-label"]) if (el.getAttribute(attr)) seen.push(el.getAttribute(attr));
  }
  return { cut, seen };
}

const shown = [];

// Checks the page as it stands; `what` names the state in a failure.
async function check(p, what) {
  await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const { cut, seen } = await p.page.evaluate(inspect);
  shown.push(...seen);
  assert.deepEqual(cut, [], `${what}: texts cut at ${WINDOW_MIN_SIZE.width}x${WINDOW_MIN_SIZE.height}`);
}

const open = (p, view) => p.page.locator(`[data-view="${view}"]`).click();
const back = (p) => button(p.page, TEXTS.back).click();
const state = (p, fields) => p.emit("session-state", snapshot(fields));

async function small(answers = {}) {
  return openPage(env, { answers, viewport: WINDOW_MIN_SIZE });
}

test("the main view in every phase, notice and administrator case", async () => {
  const p = await small();
  await check(p, "idle");
  const phases = [
    ["starting_pylk", {}], ["connecting", {}], ["connected", { session_code: "482915" }],
    ["connected", { session_code: "482915", auto_accept: true }], ["connected", { active_viewers: 1 }],
    ["connected", { active_viewers: 12 }], ["reconnecting", {}], ["stopped", {}],
    ["error", { last_error: "Bildschirmfreigabe konnte nicht wiederhergestellt werden" }],
  ];
  for (const [phase, fields] of phases) {
    await state(p, { phase, ...fields });
    await check(p, `phase ${phase} ${JSON.stringify(fields)}`);
  }
  // Every error text of the page in the notice bar.
  for (const text of Object.values(TEXTS.errors)) {
    await state(p, { phase: "error", last_error: text });
    await waitFor(p.page, text, (t) => document.querySelector(".notice-text")?.textContent === t, text);
    await check(p, `error "${text}"`);
  }
  await state(p, { phase: "connected", read_only: false, elevated: true });
  await check(p, "control allowed, elevated");
  await state(p, { phase: "connected", elevation_requested: true });
  await waitFor(p.page, "the request for rights", () => document.querySelector("#admin-card.framed-amber"));
  await check(p, "elevation requested");
  const updates = [
    updateState({ phase: "downloading", latest_version: "0.6.0", progress_percent: 40 }),
    updateState({ phase: "installing", latest_version: "0.6.0", progress_percent: 100 }),
    updateState({ phase: "error", error: "Prüfsumme falsch" }),
    updateState({ phase: "available", latest_version: "0.6.0" }),
    updateState({ phase: "updated", latest_version: "0.6.0" }),
  ];
  for (const u of updates) {
    await p.emit("update-state", u);
    await waitFor(p.page, u.phase, (ph) => document.querySelector(".notice")?.dataset.kind.includes(ph === "downloading" || ph === "installing" ? "busy" : ph), u.phase);
    await check(p, `update ${u.phase}`);
  }
  await p.emit("service-status", "running");
  await waitFor(p.page, "the service card", () => document.querySelector("#admin-card .badge")?.textContent === "SYSTEM");
  await check(p, "service running");
  await state(p, { phase: "connected", pending_request: { request_id: "r1", supporter_name: "Erika Mustermann-Schulze", supporter_email: null } });
  await p.page.locator(".dialog").waitFor({ timeout: DEADLINE_MS });
  await check(p, "a support request");
  await screenshot(p.page, "fit-request");
  await p.close();
});

test("the main view while it acts: switching control, a copied code", async () => {
  const p = await small({
    get_state: { ok: snapshot({ phase: "connected", session_code: "482915" }) }, set_read_only: { hold: true },
  });
  await p.page.getByRole("switch", { name: TEXTS.controlSwitch }).click();
  await waitFor(p.page, "the switching hint", (t) => document.body.innerText.includes(t), TEXTS.controlSwitching);
  await check(p, "switching control");
  await p.release("set_read_only", { ok: snapshot({ phase: "connected", session_code: "482915", read_only: false }) });
  await button(p.page, TEXTS.copyCode).click();
  await waitFor(p.page, "copied", (t) => document.body.innerText.includes(t), TEXTS.copied);
  await check(p, "code copied");
  await screenshot(p.page, "fit-main");
  await p.close();
});

test("the chat view, empty and with messages, offline and connected", async () => {
  const p = await small();
  await open(p, "chat");
  await p.page.locator(".empty").waitFor({ timeout: DEADLINE_MS });
  await check(p, "chat empty, offline");
  const message = (id, role, text) => ({ id, sender_role: role, sender_name: "Erika Mustermann-Schulze", text, ts_ms: 1773476813000 });
  await p.answer("get_chat", { ok: [message("m1", "supporter", "Guten Tag, ich sehe Ihren Bildschirm jetzt und helfe Ihnen gleich weiter."), message("m2", "customer", "Danke")] });
  await p.answer("mark_chat_read", { ok: snapshot({ phase: "connected" }) });
  await state(p, { phase: "connected", unread_chat_count: 1 });
  await waitFor(p.page, "the messages", () => document.querySelectorAll(".bubble").length === 2);
  await check(p, "chat with messages, connected");
  await p.answer("get_chat", { ok: [message("m1", "supporter", "Hallo")] });
  await state(p, { phase: "connected", unread_chat_count: 2 });
  await waitFor(p.page, "one message", () => document.querySelectorAll(".bubble").length === 1);
  await check(p, "chat with one message");
  await p.close();
});

test("the settings view: every service status, its actions, checks and failures", async () => {
  const p = await small({ service_action: { hold: true }, check_update_now: { hold: true }, save_config: { err: "Zugriff verweigert" } });
  await state(p, { error_count: 3 });
  await open(p, "settings");
  await p.page.locator(".settings-section").first().waitFor({ timeout: DEADLINE_MS });
  for (const status of ["not_installed", "running", "starting", "stopping", "stopped"]) {
    await p.emit("service-status", status);
    await waitFor(p.page, status, () => document.querySelector("#service-badge"));
    await check(p, `service ${status}`);
  }
  await p.emit("service-status", "not_installed");
  await button(p.page, TEXTS.serviceInstall).click();
  await waitFor(p.page, "installing", (t) => document.body.innerText.includes(t), TEXTS.serviceInstalling);
  await check(p, "installing the service");
  await p.release("service_action", { err: "Administrator-Rechte erforderlich, um den Windows-Dienst zu installieren." });
  await p.page.locator(".inline-error").waitFor({ timeout: DEADLINE_MS });
  await check(p, "a failed service action");
  await button(p.page, TEXTS.check).click();
  await waitFor(p.page, "checking", (t) => document.body.innerText.includes(t), TEXTS.checking);
  await check(p, "checking for updates");
  await p.release("check_update_now", { ok: updateState({ phase: "up_to_date" }) });
  await waitFor(p.page, "up to date", (t) => document.querySelector("#update-check")?.innerText.includes(t), TEXTS.upToDate);
  await check(p, "up to date");
  await p.page.getByRole("switch", { name: TEXTS.autoUpdate }).click();
  await waitFor(p.page, "the failure at the switch", (t) => document.querySelector(".inline-error")?.innerText.includes(t), TEXTS.errors.setting);
  await check(p, "a setting not saved");
  await screenshot(p.page, "fit-settings");
  await p.close();
});

test("the log view: empty, every level, a time that cannot be shown, copied", async () => {
  const p = await small();
  await open(p, "logs");
  await p.page.locator(".empty").waitFor({ timeout: DEADLINE_MS });
  await check(p, "log empty");
  const entry = (id, level, summary, detail, ts_ms = 1773476813000) => ({ id, ts_ms, level, summary, detail });
  await p.answer("get_logs", { ok: [
    entry(3, "error", "Verbindung zum Support-Server abgebrochen", "unsupported relay scheme: ftp\nUrsache: Adresse wird nicht unterstützt: ftp: – möglich sind http, https, ws und wss"),
    entry(2, "warn", "Verbindung zum Support-Server unterbrochen", "failed to connect to relay wss://relay.example/tunnel", "kaputt"),
    entry(1, "info", "Support-Dienst gestartet", "Relay: https://relay.example"),
  ] });
  await state(p, { error_count: 2 });
  await waitFor(p.page, "three entries", () => document.querySelectorAll(".entry").length === 3);
  await check(p, "log with entries");
  await button(p.page, TEXTS.copyLog).click();
  await waitFor(p.page, "copied", (t) => document.querySelector(".log-top")?.innerText.includes(t), TEXTS.copied);
  await check(p, "log copied");
  await p.answer("get_logs", { ok: [entry(1, "info", "Support-Dienst gestartet", null)] });
  await state(p, {});
  await waitFor(p.page, "one entry", () => document.querySelectorAll(".entry").length === 1);
  await check(p, "log with one entry");
  await screenshot(p.page, "fit-log");
  await back(p);
  await p.close();
});

test("every text of texts.js was shown", () => {
  const all = shown.join("\n");
  const missing = leaves(TEXTS).map((t) => t.trim()).filter((t) => t && !all.includes(t));
  assert.deepEqual(missing, []);
});
