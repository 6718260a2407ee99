// The page's chat, settings and log views in chromium against a scripted bridge.
import assert from "node:assert/strict";
import { test } from "node:test";

import { CONFIG, DEADLINE_MS, button, openPage, screenshot, snapshot, updateState, useBrowser, waitFor } from "./support.mjs";

const env = useBrowser();

const open = (page, view) => page.locator(`[data-view="${view}"]`).click();

// 2026-03-14 08:26:53 UTC and a minute later: 09:26:53 and 09:27:53 in Berlin, where the tests' browser lives.
const T1 = Date.UTC(2026, 2, 14, 8, 26, 53);
const T2 = T1 + 60000;

const MESSAGES = [
  { id: "m1", sender_role: "supporter", sender_name: "Erika Muster", text: "Guten Tag!\nIch sehe Ihren Bildschirm.", ts_ms: T1 },
  { id: "m2", sender_role: "customer", sender_name: "Ich", text: "Danke", ts_ms: T2 },
];

test("chat: only when connected, blank input not sendable, sending replaces the list", async () => {
  const p = await openPage(env, { answers: { get_chat: { ok: [] } } });
  await open(p.page, "chat");
  await p.page.locator("h1", { hasText: "Support-Chat" }).waitFor({ timeout: DEADLINE_MS });
  await waitFor(p.page, "get_chat and mark_chat_read", () =>
    window.__mock.calls.filter((c) => c.cmd === "get_chat" || c.cmd === "mark_chat_read").map((c) => c.cmd).join() === "get_chat,mark_chat_read");
  assert.equal(await p.page.locator("#subtitle").innerText(), "0 Nachrichten");
  assert.equal((await p.page.locator(".empty").innerText()).replace(/\s+/g, " ").trim(),
    "Keine Nachrichten Schreiben Sie hier direkt mit Ihrem Nimbra Supporter.");
  const input = p.page.locator("#chat-input");
  const send = button(p.page, "Nachricht senden");
  assert.equal(await input.getAttribute("placeholder"), "Nur bei aktiver Verbindung");
  assert.equal(await input.isDisabled(), true);
  assert.equal(await send.isDisabled(), true);
  assert.equal(await input.getAttribute("maxlength"), "1000");

  await p.answer("mark_chat_read", { ok: snapshot({ phase: "connected" }) });
  await p.emit("session-state", snapshot({ phase: "connected" }));
  await waitFor(p.page, "the field to open", () => !document.getElementById("chat-input").disabled);
  assert.equal(await input.getAttribute("placeholder"), "Nachricht schreiben…");
  await input.fill("   ");
  assert.equal(await send.isDisabled(), true);
  await input.press("Enter");  // the form does not send blank input either
  await input.fill("  Danke  ");
  assert.equal(await send.isDisabled(), false);
  await p.answer("send_chat", { ok: MESSAGES });
  await send.click();
  await waitFor(p.page, "the two bubbles", () => document.querySelectorAll(".bubble").length === 2);
  assert.deepEqual((await p.invoked("send_chat")).map((c) => c.args), [{ text: "Danke" }]);
  assert.equal(await input.inputValue(), "");
  assert.equal(await p.page.locator("#subtitle").innerText(), "2 Nachrichten");
  const bubbles = await p.page.evaluate(() => [...document.querySelectorAll(".bubble")].map((b) => ({
    mine: b.classList.contains("mine"), head: b.querySelector(".bubble-head").innerText.replace(/\s+/g, " "),
    text: b.querySelector(".bubble-text").textContent, align: getComputedStyle(b).alignSelf, max: getComputedStyle(b).maxWidth,
  })));
  assert.deepEqual(bubbles, [
    { mine: false, head: "Erika Muster 09:26:53", text: "Guten Tag!\nIch sehe Ihren Bildschirm.", align: "flex-start", max: "84%" },
    { mine: true, head: "Ich 09:27:53", text: "Danke", align: "flex-end", max: "84%" },
  ]);
  // A failure: the command's text, or the page's own when the error is no text.
  for (const [err, shown] of [["Keine aktive Verbindung zum Support-Server.", "Keine aktive Verbindung zum Support-Server."],
    [{ code: 7 }, "Nachricht konnte nicht gesendet werden."]]) {
    await p.answer("send_chat", { err });
    await input.fill("Hallo");
    await send.click();
    await waitFor(p.page, "the send to end", () => !document.getElementById("chat-input").disabled);
    assert.equal(await input.inputValue(), "Hallo", "the input stays after a failure");
    await button(p.page, "Zurück zur Übersicht").click();
    assert.equal(await p.page.locator('.notice[data-kind="error"] .notice-text').innerText(), shown);
    await open(p.page, "chat");
  }
  await screenshot(p.page, "chat-light");
  await p.close();
});

test("chat: a new message while the chat is open is fetched and marked read; a closed chat fetches nothing", async () => {
  const p = await openPage(env, { answers: { get_state: { ok: snapshot({ phase: "connected" }) } } });
  await p.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 1 }));
  await p.page.locator('[data-dot="chat"]').waitFor({ timeout: DEADLINE_MS });
  assert.equal((await p.invoked("get_chat")).length, 0);
  await p.answer("get_chat", { ok: MESSAGES.slice(0, 1) });
  await p.answer("mark_chat_read", { ok: snapshot({ phase: "connected" }) });
  await open(p.page, "chat");
  await p.page.locator('[data-dot="chat"]').waitFor({ state: "detached", timeout: DEADLINE_MS });
  await p.clearCalls();
  await p.answer("get_chat", { ok: MESSAGES });
  await p.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 1 }));
  await waitFor(p.page, "the new message", () => document.querySelectorAll(".bubble").length === 2);
  await waitFor(p.page, "mark_chat_read", () => window.__mock.calls.some((c) => c.cmd === "mark_chat_read"));
  // An unchanged count of 0 fetches nothing.
  await p.clearCalls();
  await p.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 0 }));
  await p.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 0, active_viewers: 1 }));
  await p.page.locator("#phase-badge", { hasText: "Aktiv" }).waitFor({ timeout: DEADLINE_MS });
  assert.deepEqual(await p.calls(), []);
  // A chat that cannot be loaded is the page error, in the chat view as well.
  await button(p.page, "Zurück zur Übersicht").click();
  await p.answer("get_chat", { err: "weg" });
  await open(p.page, "chat");
  await button(p.page, "Zurück zur Übersicht").click();
  await p.page.locator(".notice", { hasText: "Chat-Verlauf konnte nicht geladen werden." }).waitFor({ timeout: DEADLINE_MS });
  await p.close();
});

test("settings: a switch saves the whole configuration; a failure snaps it back", async () => {
  const p = await openPage(env, { answers: { save_config: { hold: true } } });
  await open(p.page, "settings");
  await p.page.locator("h1", { hasText: "Einstellungen" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal(await p.page.locator("#subtitle").innerText(), "Gerätekonfiguration & Updates");
  const headings = await p.page.locator(".settings-section h2").allInnerTexts();
  assert.deepEqual(headings.map((h) => h.toUpperCase()),
    ["ZUGRIFF & VERHALTEN", "WINDOWS-DIENST (SYSTEM)", "UPDATES", "SERVER & DIAGNOSE"]);
  const sw = p.page.getByRole("switch", { name: "Verbindungen automatisch annehmen" });
  await sw.click();
  // Shown at once, every switch locked while it saves.
  assert.equal(await sw.getAttribute("aria-checked"), "true");
  await waitFor(p.page, "the switches locked", () => [...document.querySelectorAll(".setting-row .switch")].every((s) => s.disabled));
  await p.release("save_config", { err: "Datei schreibgeschützt" });
  await waitFor(p.page, "the switch back off", () =>
    document.querySelector('[aria-label="Verbindungen automatisch annehmen"]').getAttribute("aria-checked") === "false");
  assert.deepEqual((await p.invoked("save_config")).map((c) => c.args), [{ next: { ...CONFIG, auto_accept: true } }]);
  // The failure shows where the user acted, right below that switch, and on the main view.
  const failedHere = '.setting-row:has([aria-label="Verbindungen automatisch annehmen"]) + .inline-error[role="alert"]';
  assert.equal(await p.page.locator(failedHere).innerText(), "Einstellung konnte nicht gespeichert werden.");
  assert.equal(await p.page.locator(".inline-error").count(), 1);
  await button(p.page, "Zurück zur Übersicht").click();
  assert.equal(await p.page.locator(".notice-text").innerText(), "Einstellung konnte nicht gespeichert werden.");
  // A success keeps the answer, and clears the page error at its start.
  await open(p.page, "settings");
  assert.equal(await p.page.locator(failedHere).count(), 1);
  await p.answer("save_config", { echo: "next" });
  await p.page.getByRole("switch", { name: "Systemton übertragen" }).click();
  await waitFor(p.page, "audio off", () =>
    document.querySelector('[aria-label="Systemton übertragen"]').getAttribute("aria-checked") === "false");
  assert.equal(await p.page.locator(".inline-error").count(), 0);
  assert.deepEqual((await p.invoked("save_config")).map((c) => c.args).at(-1), { next: { ...CONFIG, audio_enabled: false } });
  await button(p.page, "Zurück zur Übersicht").click();
  await p.page.locator('.notice[data-kind="status"]').waitFor({ timeout: DEADLINE_MS });
  await p.close();
});

test("settings: the service table, its actions, and autostart while the service is installed", async () => {
  const p = await openPage(env);
  await open(p.page, "settings");
  const rows = [
    // status, hint, badge, badge colour, buttons
    ["running", "UAC-Dialoge & Anmeldebildschirm bedienbar.", "Aktiv", "green", ["Stoppen", "Deinstallieren"]],
    ["starting", "Dienst wird gestartet…", "Startet", "outline", ["Stoppen", "Deinstallieren"]],
    ["stopping", "Dienst wird gestoppt…", "Stoppt", "outline", ["Starten", "Deinstallieren"]],
    ["stopped", "Installiert, aber aktuell gestoppt.", "Gestoppt", "amber", ["Starten", "Deinstallieren"]],
    ["not_installed", "Für UAC-Dialoge, Sperrbildschirm & Boot-Start.", "Inaktiv", "outline", ["Als Windows-Dienst installieren"]],
    ["not_supported", "Für UAC-Dialoge, Sperrbildschirm & Boot-Start.", "Inaktiv", "outline", ["Als Windows-Dienst installieren"]],
  ];
  for (const [status, hint, badge, colour, buttons] of rows) {
    await p.emit("service-status", status);
    await p.page.locator("#service-badge", { hasText: badge }).waitFor({ timeout: DEADLINE_MS });
    const got = await p.page.evaluate(() => {
      const badge = document.getElementById("service-badge");
      const section = badge.closest(".settings-section");
      const autostart = document.querySelector('[aria-label="Mit System starten"]');
      return { hint: badge.parentElement.querySelector(".hint").textContent, cls: badge.className,
        buttons: [...section.querySelectorAll(".buttons button")].map((b) => b.textContent.trim()),
        autostart: [autostart.getAttribute("aria-checked"), autostart.disabled, autostart.closest(".setting-row").querySelector(".hint").textContent] };
    });
    assert.equal(got.hint, hint, status);
    assert.ok(got.cls.split(" ").includes(colour), `${status}: ${got.cls}`);
    assert.deepEqual(got.buttons, buttons, status);
    const installed = !status.startsWith("not_");
    assert.deepEqual(got.autostart, installed
      ? ["true", true, "Wird automatisch vom Windows-Dienst gestartet."]
      : ["false", false, "Automatisch bei der Anmeldung im Hintergrund öffnen."], status);
  }
  // Installing: busy label, then the status, the state and the configuration are read again.
  await p.answer("service_action", { hold: true });
  await p.clearCalls();
  await button(p.page, "Als Windows-Dienst installieren").click();
  await button(p.page, "Installiere Dienst…").waitFor({ timeout: DEADLINE_MS });
  await p.release("service_action", { ok: "running" });
  await p.page.locator("#service-badge", { hasText: "Aktiv" }).waitFor({ timeout: DEADLINE_MS });
  await waitFor(p.page, "get_state and get_config", () => window.__mock.calls.length === 3);
  assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]),
    [["service_action", { action: "install" }], ["get_state", {}], ["get_config", {}]]);
  await p.answer("service_action", { err: "Zugriff verweigert" });
  await button(p.page, "Stoppen").click();
  await waitFor(p.page, "the action to end", () => !document.querySelector(".buttons button").disabled);
  assert.equal(await p.page.locator('.setting-row.buttons + .inline-error[role="alert"]').innerText(), "Zugriff verweigert");
  await button(p.page, "Zurück zur Übersicht").click();
  assert.equal(await p.page.locator(".notice-text").innerText(), "Zugriff verweigert");
  await p.close();
});

test("settings: the relay form — the browser refuses empty and relative addresses, a good one starts there", async () => {
  const connected = snapshot({ phase: "connected", relay_url: "https://neu.example.test", session_code: "555 666 777" });
  const p = await openPage(env, { answers: { start_session: { ok: connected } } });
  await open(p.page, "settings");
  const field = p.page.locator("#relay-url");
  assert.equal(await field.getAttribute("placeholder"), "https://relay.nimbra.example");
  assert.equal(await field.getAttribute("type"), "url");
  assert.equal(await field.evaluate((f) => f.required), true);
  assert.equal(await field.inputValue(), CONFIG.relay_url);
  // While the view is open the field stays as typed, whatever the snapshot says.
  await field.fill("");
  await p.emit("session-state", snapshot({ relay_url: "https://elsewhere.example" }));
  await p.page.locator("#phase-badge", { hasText: "Getrennt" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal(await field.inputValue(), "");
  await p.clearCalls();
  for (const value of ["", "relay.example.test", "/relay"]) {
    await field.fill(value);
    await button(p.page, "Speichern").click();
    assert.equal(await field.evaluate((f) => f.validity.valid), false, value);
  }
  assert.deepEqual(await p.calls(), []);
  await field.fill("  https://neu.example.test  ");
  await button(p.page, "Speichern").click();
  await p.page.locator("#session-code", { hasText: "555 666 777" }).waitFor({ timeout: DEADLINE_MS });
  assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
    ["save_config", { next: { ...CONFIG, relay_url: "https://neu.example.test" } }],
    ["start_session", { relayUrl: "https://neu.example.test", readOnly: true }],
  ]);
  // While the service runs the state is only read again; a failure is the page error.
  await p.emit("service-status", "running");
  await p.answer("save_config", { err: "nein" });
  await open(p.page, "settings");
  await field.fill("https://dritte.example.test");
  await button(p.page, "Speichern").click();
  await waitFor(p.page, "the save to end", () => !document.querySelector(".relay-form button").disabled
    && window.__mock.calls.some((c) => c.cmd === "save_config" && c.args.next.relay_url === "https://dritte.example.test"));
  assert.equal(await p.page.locator('.relay-form + .inline-error[role="alert"]').innerText(), "Verbindung zum neuen Relay fehlgeschlagen.");
  await button(p.page, "Zurück zur Übersicht").click();
  assert.equal(await p.page.locator(".notice-text").innerText(), "Verbindung zum neuen Relay fehlgeschlagen.");
  // The log row opens the log view.
  await open(p.page, "settings");
  await p.page.locator(".row-button").click();
  await p.page.locator("h1", { hasText: "Protokoll" }).waitFor({ timeout: DEADLINE_MS });
  await p.close();
});

test("settings: an address typed before the configuration arrives stays; an untouched field shows the stored one", async () => {
  const p = await openPage(env, { ready: false, answers: { get_config: { hold: true } } });
  // The start-up's get_config is held too.
  await p.release("get_config", { ok: CONFIG });
  await waitFor(p.page, "the page ready", () => document.body.dataset.ready === "true");
  const field = p.page.locator("#relay-url");
  for (const [typed, shown] of [["https://getippt.example.test", "https://getippt.example.test"],
    [null, "https://gespeichert.example.test"]]) {
    await open(p.page, "settings");
    await field.waitFor({ timeout: DEADLINE_MS });
    if (typed) await field.fill(typed);
    await p.release("get_config", { ok: { ...CONFIG, relay_url: "https://gespeichert.example.test" } });
    await waitFor(p.page, "the field after the answer", (want) => document.getElementById("relay-url").value === want, shown);
    // And it stays so.
    await p.page.waitForTimeout(100);
    assert.equal(await field.inputValue(), shown);
    await button(p.page, "Zurück zur Übersicht").click();
  }
  await p.close();
});

test("settings: an update check that finds nothing reads 'Aktuell' and goes back to idle 2.8 s later", async () => {
  const upToDate = updateState({ phase: "up_to_date" });
  for (const moved of [false, true]) {
    const p = await openPage(env, { clock: true, answers: { check_update_now: { hold: true } } });
    await open(p.page, "settings");
    const check = p.page.locator("#update-check");
    assert.equal((await check.innerText()).trim(), "Prüfen");
    assert.equal(await p.page.locator(".setting-row", { hasText: "Client-Version" }).locator(".hint").innerText(), "Installiert: v0.5.2");
    await check.click();
    await check.filter({ hasText: "Prüfe…" }).waitFor({ timeout: DEADLINE_MS });
    assert.equal(await check.isDisabled(), true);
    await p.release("check_update_now", { ok: upToDate });
    await check.filter({ hasText: "Aktuell" }).waitFor({ timeout: DEADLINE_MS });
    await p.page.clock.runFor(1000);
    if (moved) await p.emit("update-state", updateState({ phase: "checking" }));
    await p.page.clock.runFor(1700);
    assert.equal((await p.invoked("dismiss_update_notice")).length, 0, "not before 2.8 s");
    await p.page.clock.runFor(200);
    if (moved) {
      await check.filter({ hasText: "Prüfe…" }).waitFor({ timeout: DEADLINE_MS });
      assert.equal((await p.invoked("dismiss_update_notice")).length, 0);
    } else {
      await check.filter({ hasText: "Prüfen" }).waitFor({ timeout: DEADLINE_MS });
      assert.equal((await p.invoked("dismiss_update_notice")).length, 1);
    }
    await p.close();
  }
  // A check that finds an update returns to the main view, where the notice offers it.
  const p = await openPage(env, { answers: { check_update_now: { ok: updateState({ phase: "available", latest_version: "0.6.0" }) } } });
  await open(p.page, "settings");
  await p.page.locator("#update-check").click();
  await p.page.locator('.notice[data-kind="update-available"]', { hasText: "Update v0.6.0 verfügbar" }).waitFor({ timeout: DEADLINE_MS });
  await p.close();
});

test("log: badges, times, the fallback time, copying 0 and 2 entries, refetch on session-state", async () => {
  const entries = [
    { id: "3", ts_ms: T2, level: "error", summary: "pylk beendet", detail: "exit code 3\nsignal none" },
    { id: "2", ts_ms: T1, level: "warn", summary: "Relay langsam", detail: null },
    { id: "1", ts_ms: 8.7e15, level: "info", summary: "Start", detail: null },
  ];
  const p = await openPage(env, { clock: true });
  await open(p.page, "logs");
  await p.page.locator("h1", { hasText: "Protokoll" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal(await p.page.locator("#subtitle").innerText(), "0 Einträge");
  assert.equal((await p.page.locator(".empty").innerText()).replace(/\s+/g, " ").trim(),
    "Keine Einträge vorhanden Verbindungs- und Fehlermeldungen erscheinen hier übersichtlich protokolliert.");
  // An empty log cannot be copied or cleared; the clipboard keeps what it had.
  await p.page.evaluate(() => navigator.clipboard.writeText("vorher"));
  assert.equal(await button(p.page, "Kopieren").isDisabled(), true);
  assert.equal(await button(p.page, "Protokoll leeren").isDisabled(), true);
  await p.page.evaluate(() => document.querySelector(".log-top .btn").click());
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), "vorher");

  await p.answer("get_logs", { ok: entries.slice(2) });
  await p.emit("session-state", snapshot());
  await waitFor(p.page, "one entry", () => document.querySelectorAll(".entry").length === 1);
  assert.equal(await p.page.locator("#subtitle").innerText(), "1 Eintrag");
  await p.answer("get_logs", { ok: entries });
  await p.emit("session-state", snapshot());
  await waitFor(p.page, "three entries", () => document.querySelectorAll(".entry").length === 3);
  assert.equal(await p.page.locator("#subtitle").innerText(), "3 Einträge");
  const shown = await p.page.evaluate(() => [...document.querySelectorAll(".entry")].map((e) => ({
    badge: e.querySelector(".badge").textContent, tone: e.querySelector(".badge").className.split(" ").at(-1),
    time: e.querySelector(".time").textContent, summary: e.querySelector(".summary").textContent,
    detail: e.querySelector(".detail")?.textContent ?? null, max: e.querySelector(".detail") && getComputedStyle(e.querySelector(".detail")).maxHeight,
  })));
  assert.deepEqual(shown, [
    { badge: "Fehler", tone: "red", time: "09:27:53", summary: "pylk beendet", detail: "exit code 3\nsignal none", max: "128px" },
    { badge: "Warnung", tone: "amber", time: "09:26:53", summary: "Relay langsam", detail: null, max: null },
    { badge: "Info", tone: "neutral", time: "--:--:--", summary: "Start", detail: null, max: null },
  ]);
  await screenshot(p.page, "log-light");

  // Two entries: two blocks and one empty line between them.
  await p.answer("get_logs", { ok: entries.slice(0, 2) });
  await p.emit("session-state", snapshot());
  await waitFor(p.page, "two entries", () => document.querySelectorAll(".entry").length === 2);
  await button(p.page, "Kopieren").click();
  await p.page.locator(".log-top .btn", { hasText: "Kopiert" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()),
    "[09:27:53] [ERROR] pylk beendet\nexit code 3\nsignal none\n\n[09:26:53] [WARN] Relay langsam");
  await p.page.clock.runFor(1900);
  await p.page.locator(".log-top .btn", { hasText: "Kopieren" }).waitFor({ timeout: DEADLINE_MS });
  await p.close();
});

test("screenshots of each side view, light and dark", async () => {
  for (const dark of [false, true]) {
    const p = await openPage(env, {
      dark,
      answers: {
        get_state: { ok: snapshot({ phase: "connected", session_code: "482 915 306", error_count: 1 }) },
        mark_chat_read: { ok: snapshot({ phase: "connected", session_code: "482 915 306", error_count: 1 }) },
        get_chat: { ok: MESSAGES },
        get_logs: { ok: [{ id: "1", ts_ms: T1, level: "error", summary: "pylk beendet", detail: "exit code 3" },
          { id: "2", ts_ms: T2, level: "info", summary: "Sitzung gestartet", detail: null }] },
        get_service_status: { ok: "stopped" },
      },
    });
    for (const view of ["chat", "settings", "logs"]) {
      await open(p.page, view);
      await p.page.locator(`[data-view="${view}"][aria-pressed="true"]`).waitFor({ timeout: DEADLINE_MS });
      await screenshot(p.page, `${view}-${dark ? "dark" : "light"}`);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});
