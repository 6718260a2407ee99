// The page's frame and main view in chromium against a scripted bridge: start-up order, the
// phase and administrator tables, the notice priority, the main button, the request dialog,
// copying the code and the timed dismissals (on the page's fake clock).
import assert from "node:assert/strict";
import { test } from "node:test";

import { CONFIG, DEADLINE_MS, WINDOWS, button, openPage, screenshot, snapshot, updateState, useBrowser, waitFor } from "./support.mjs";

const env = useBrowser();

const flat = (s) => s.replace(/\s+/g, " ").trim();

// Waits until the notice bar shows `kind` with `words`; fails naming what it shows instead.
async function expectNotice(page, kind, words) {
  try {
    await page.waitForFunction(([k, w]) => {
      const n = document.querySelector(".notice");
      return n && n.dataset.kind === k && n.innerText.replace(/\s+/g, " ").includes(w);
    }, [kind, words], { timeout: DEADLINE_MS });
  } catch {
    const n = page.locator(".notice");
    assert.fail(`notice ${await n.getAttribute("data-kind")}: "${flat(await n.innerText())}", expected ${kind}: "${words}"`);
  }
}

test("start-up: four listeners first, the four commands together, get_permissions after them", async () => {
  const p = await openPage(env, { answers: { get_state: { hold: true } }, ready: false });
  await waitFor(p.page, "the four start-up commands", () => window.__mock.calls.length >= 8);
  // get_state is still unanswered: the other three went out with it, get_permissions waits.
  assert.deepEqual((await p.calls()).map((c) => c.cmd), [
    "listen:session-state", "listen:update-state", "listen:service-status", "listen:permissions-changed",
    "get_state", "get_config", "get_update_state", "get_service_status",
  ]);
  await p.release("get_state", { ok: snapshot({ phase: "connected", session_code: "482 915 306", relay_url: "https://other.example" }) });
  await waitFor(p.page, "the page to be ready", () => document.body.dataset.ready === "true");
  const calls = (await p.calls()).map((c) => c.cmd);
  assert.deepEqual(calls.slice(8), ["get_permissions"]);
  assert.equal(await p.page.title(), "Nimbra Remote Support");
  assert.equal(await p.page.evaluate(() => document.documentElement.lang), "de");
  assert.equal(await p.page.locator("#session-code").innerText(), "482 915 306");
  // On Windows the administrator card is there.
  assert.equal(await p.page.locator("#admin-card .row-title").innerText(), "Administrator-Rechte");
  // Going away releases the four listeners.
  await p.page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  await waitFor(p.page, "the listeners to be released", () => window.__mock.calls.filter((c) => c.cmd.startsWith("unlisten:")).length === 4);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("failed start-up commands leave the defaults and reach the browser as no error", async () => {
  const p = await openPage(env, {
    answers: { get_state: { err: "Command get_state not found" }, get_config: { err: { code: 1 } }, get_permissions: { err: "nein" } },
  });
  assert.equal(await p.page.locator("#session-code").innerText(), "---- ----");
  assert.equal(await p.page.locator("#phase-badge").innerText(), "Getrennt");
  assert.equal(await p.page.locator("#admin-card").count(), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the phase table: badge, colour, loader, subtitle and main button", async () => {
  const p = await openPage(env);
  const rows = [
    // phase, viewers, badge, colour, loader, subtitle, main button
    ["starting_pylk", 0, "Startet", "neutral", true, "Bildschirmfreigabe wird vorbereitet…", "Dienst beenden"],
    ["connecting", 0, "Verbinde", "neutral", true, "Verbindung zum Support-Relay…", "Dienst beenden"],
    ["connected", 1, "Aktiv", "green", false, "Supporter ist verbunden", "Dienst beenden"],
    ["connected", 3, "Aktiv", "green", false, "3 Supporter verbunden", "Dienst beenden"],
    ["connected", 0, "Bereit", "green", false, "Online – wartet auf Verbindung", "Dienst beenden"],
    ["reconnecting", 0, "Reconnect", "amber", true, "Verbindung wird wiederhergestellt…", "Dienst beenden"],
    ["error", 0, "Fehler", "red", false, "Siehe Fehlerprotokoll", "Dienst starten"],
    ["stopped", 0, "Getrennt", "outline", false, "Keine aktive Support-Verbindung", "Dienst starten"],
    ["idle", 2, "Getrennt", "outline", false, "Keine aktive Support-Verbindung", "Dienst starten"],
    ["somewhere_else", 0, "Getrennt", "outline", false, "Keine aktive Support-Verbindung", "Dienst starten"],
  ];
  for (const [phase, viewers, badge, colour, loader, subtitle, main] of rows) {
    await p.emit("session-state", snapshot({ phase, active_viewers: viewers }));
    const got = await p.page.evaluate(() => {
      const b = document.getElementById("phase-badge");
      return { badge: b.innerText.trim(), cls: b.className, loader: !!b.querySelector(".icon-loader"), dot: !!b.querySelector(".dot"),
        subtitle: document.getElementById("subtitle").innerText, main: document.getElementById("main-button").innerText.trim() };
    });
    const what = `${phase}/${viewers}`;
    assert.equal(got.badge, badge, what);
    assert.ok(got.cls.split(" ").includes(colour), `${what}: ${got.cls}`);
    assert.equal(got.loader, loader, what);
    assert.equal(got.dot, badge === "Aktiv", what);
    assert.equal(got.subtitle, subtitle, what);
    assert.equal(got.main, main, what);
  }
  await p.close();
});

test("the administrator card table, its amber frame, and no card off Windows", async () => {
  const p = await openPage(env);
  const rows = [
    // service, elevated, requested, title, hint, right-hand text, framed
    ["running", false, true, "SYSTEM-Dienst aktiv", "UAC-Dialoge & Anmeldebildschirm bedienbar.", "SYSTEM", false],
    ["starting", true, false, "SYSTEM-Dienst aktiv", "UAC-Dialoge & Anmeldebildschirm bedienbar.", "SYSTEM", false],
    ["stopped", true, true, "Administrator-Rechte aktiv", "Task-Manager & Systemeinstellungen bedienbar.", "Admin", false],
    ["not_installed", false, true, "Admin-Rechte angefordert", "Supporter benötigt Admin-Rechte (UAC bestätigen).", "Als Admin", true],
    ["not_installed", false, false, "Administrator-Rechte", "Optional für Task-Manager & Admin-Fenster.", "Als Admin", false],
  ];
  for (const [service, elevated, requested, title, hint, right, framed] of rows) {
    await p.emit("service-status", service);
    await p.emit("session-state", snapshot({ elevated, elevation_requested: requested }));
    const got = await p.page.evaluate(() => {
      const card = document.getElementById("admin-card");
      return { title: card.querySelector(".row-title").innerText, hint: card.querySelector(".hint").innerText,
        right: card.lastElementChild.innerText.trim(), framed: card.classList.contains("framed-amber"),
        filled: !card.lastElementChild.classList.contains("outline") };
    });
    const what = `${service}/${elevated}/${requested}`;
    assert.deepEqual([got.title, got.hint, got.right, got.framed], [title, hint, right, framed], what);
    if (right === "Als Admin") assert.equal(got.filled, requested, `${what}: filled only when requested`);
  }
  // "Als Admin" relaunches; a refusal is the page error.
  await p.answer("relaunch_as_admin", { err: "abgebrochen" });
  await button(p.page, "Als Admin").click();
  await expectNotice(p.page, "error", "Neustart als Administrator wurde abgebrochen.");
  assert.equal((await p.invoked("relaunch_as_admin")).length, 1);
  await p.emit("permissions-changed", { ...WINDOWS, platform: "linux" });
  await p.page.locator("#admin-card").waitFor({ state: "detached", timeout: DEADLINE_MS });
  await p.close();
});

test("while the service runs the main button only closes the window", async () => {
  const p = await openPage(env, {
    answers: { get_service_status: { ok: "running" }, get_state: { ok: snapshot({ phase: "connected", session_code: "111 222 333" }) } },
  });
  assert.equal(await p.page.locator("#admin-card .row-title").innerText(), "SYSTEM-Dienst aktiv");
  const main = p.page.locator("#main-button");
  assert.equal((await main.innerText()).trim(), "Fenster schließen");
  assert.ok((await main.getAttribute("class")).split(" ").includes("outline"));
  await p.clearCalls();
  await main.click();
  await waitFor(p.page, "close_window_only", () => window.__mock.calls.some((c) => c.cmd === "close_window_only"));
  await waitFor(p.page, "the button to be free again", () => !document.getElementById("main-button").disabled);
  assert.deepEqual(await p.calls(), [{ cmd: "close_window_only", args: {} }]);
  await p.close();
});

test("the main button starts and stops a session, is busy meanwhile, and reports a failure", async () => {
  const connected = snapshot({ phase: "connected", session_code: "700 800 900", relay_url: CONFIG.relay_url, read_only: false });
  const p = await openPage(env, { answers: { start_session: { hold: true }, stop_session: { ok: snapshot({ phase: "stopped" }) } } });
  const main = p.page.locator("#main-button");
  await main.click();
  await waitFor(p.page, "the button busy", () => document.getElementById("main-button").disabled
    && !!document.querySelector("#main-button .icon-loader"));
  await main.click({ force: true });  // a second press while busy starts nothing
  await p.release("start_session", { ok: connected });
  await p.page.locator("#session-code", { hasText: "700 800 900" }).waitFor({ timeout: DEADLINE_MS });
  assert.deepEqual(await p.invoked("start_session"), [{ cmd: "start_session", args: { relayUrl: CONFIG.relay_url, readOnly: true } }]);
  assert.equal((await main.innerText()).trim(), "Dienst beenden");
  assert.ok((await main.getAttribute("class")).split(" ").includes("red"));
  await main.click();
  await p.page.locator("#main-button", { hasText: "Dienst starten" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal((await p.invoked("stop_session")).length, 1);
  await p.answer("start_session", { err: "kaputt" });
  await main.click();
  await expectNotice(p.page, "error", "Support-Dienst konnte nicht umgeschaltet werden.");
  // The error notice opens the log view.
  await p.page.locator(".notice").click();
  await p.page.locator("h1", { hasText: "Protokoll" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal((await p.invoked("get_logs")).length, 1);
  await p.close();
});

test("the control switch sends the inverse, says it is switching, and reports a failure", async () => {
  const p = await openPage(env, { answers: { set_read_only: { hold: true } } });
  const sw = p.page.getByRole("switch", { name: "Maus und Tastatur erlauben" });
  assert.equal(await sw.getAttribute("aria-checked"), "false");
  assert.equal(await p.page.locator(".row-card .hint").first().innerText(), "Nur Ansicht – keine Eingaben erlaubt.");
  await sw.click();
  await p.page.locator(".row-card .hint", { hasText: "Modus wird umgestellt…" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal(await sw.isDisabled(), true);
  await p.release("set_read_only", { ok: snapshot({ read_only: false }) });
  await p.page.locator(".row-card .hint", { hasText: "Support darf klicken und tippen." }).waitFor({ timeout: DEADLINE_MS });
  assert.deepEqual((await p.invoked("set_read_only")).map((c) => c.args), [{ readOnly: false }]);
  await p.answer("set_read_only", { err: "nein" });
  await sw.click();
  await expectNotice(p.page, "error", "Steuerungsmodus konnte nicht umgestellt werden.");
  assert.deepEqual((await p.invoked("set_read_only")).map((c) => c.args), [{ readOnly: false }, { readOnly: true }]);
  await p.close();
});

test("the notice bar shows exactly one kind, by priority", async () => {
  const p = await openPage(env);
  const kinds = {
    busy: { update: updateState({ phase: "downloading", latest_version: "0.6.0", progress_percent: 42 }) },
    installing: { update: updateState({ phase: "installing", latest_version: "0.6.0", progress_percent: 100 }) },
    error: { state: { last_error: "Relay nicht erreichbar" } },
    updateError: { update: updateState({ phase: "error", latest_version: "0.6.0", error: "Signatur ungültig" }) },
    available: { update: updateState({ phase: "available", latest_version: "0.6.0" }) },
    updated: { update: updateState({ phase: "updated", latest_version: "0.6.0", progress_percent: 100 }) },
    updatedNoLatest: { update: updateState({ phase: "updated", progress_percent: 100 }) },
    supporter: { state: { phase: "connected", active_viewers: 1 } },
    supporters: { state: { phase: "connected", active_viewers: 2 } },
    readyAuto: { state: { phase: "connected", auto_accept: true } },
    ready: { state: { phase: "connected" } },
    connecting: { state: { phase: "reconnecting" } },
    idle: { state: {} },
  };
  const shown = {
    busy: ["update-busy", "Update v0.6.0 wird geladen… 42 %"],
    installing: ["update-busy", "Update v0.6.0 wird installiert… 100 %"],
    error: ["error", "Relay nicht erreichbar Protokoll"],
    updateError: ["update-error", "Update fehlgeschlagen Protokoll"],
    available: ["update-available", "Update v0.6.0 verfügbar Aktualisieren"],
    updated: ["updated", "Aktualisiert auf v0.6.0"],
    updatedNoLatest: ["updated", "Aktualisiert auf v0.5.2"],
    supporter: ["supporter", "Ein Supporter sieht Ihren Bildschirm. Trennen"],
    supporters: ["supporter", "2 Supporter sind verbunden. Trennen"],
    readyAuto: ["status", "Bereit – Auto-Annahme aktiv."],
    ready: ["status", "Bereit – warte auf Support-Anfrage."],
    connecting: ["status", "Verbindung zum Support-Server wird aufgebaut…"],
    idle: ["status", "Dienst getrennt – kein Zugriff möglich."],
  };
  const cases = [
    ...Object.keys(kinds).map((k) => [[k], k]),
    // neighbouring pairs: the higher one wins
    [["busy", "error"], "busy"], [["error", "updateError"], "error"], [["error", "available"], "error"],
    [["updateError", "supporter"], "updateError"], [["available", "supporter"], "available"],
    [["updated", "supporter"], "updated"], [["supporter", "readyAuto"], "supporter"],
  ];
  for (const [parts, winner] of cases) {
    const state = Object.assign({}, ...parts.map((k) => kinds[k].state ?? {}));
    const update = parts.map((k) => kinds[k].update).find(Boolean) ?? updateState();
    await p.emit("update-state", update);
    await p.emit("session-state", snapshot(state));
    const [kind, words] = shown[winner];
    await expectNotice(p.page, kind, words);
    assert.equal(await p.page.locator(".notice").count(), 1, parts.join("+"));
    if (winner === "busy") {
      assert.equal(await p.page.locator(".notice .progress").getAttribute("style"), "width: 42%;");
    }
  }
  // The buttons of the notices.
  await p.emit("session-state", snapshot({ phase: "connected", active_viewers: 1 }));
  await p.emit("update-state", kinds.available.update);
  await button(p.page, "Aktualisieren").click();
  await p.emit("update-state", kinds.updated.update);
  await button(p.page, "Hinweis schließen").click();
  await expectNotice(p.page, "supporter", "Ein Supporter sieht Ihren Bildschirm.");
  // "Trennen" applies the snapshot it is answered with.
  await button(p.page, "Trennen").click();
  await expectNotice(p.page, "status", "Dienst getrennt – kein Zugriff möglich.");
  for (const cmd of ["disconnect_viewers", "install_update_now", "dismiss_update_notice"]) {
    assert.equal((await p.invoked(cmd)).length, 1, cmd);
  }
  await p.close();
});

test("a pending request shows the dialog over every view; a failed answer keeps it", async () => {
  const request = { request_id: "req-7", supporter_name: "Erika Muster", supporter_email: "erika@example.test" };
  const asked = snapshot({ phase: "connected", session_code: "123 456 789", pending_request: request });
  const p = await openPage(env, { answers: { respond_session_request: { err: "Verbindung verloren" },
    mark_chat_read: { ok: asked } } });
  await p.emit("session-state", asked);
  const dialog = p.page.getByRole("dialog", { name: "Eingehende Support-Anfrage" });
  await dialog.waitFor({ timeout: DEADLINE_MS });
  assert.equal(flat(await dialog.innerText()),
    "Eingehende Support-Anfrage Erika Muster möchte sich mit diesem Gerät verbinden. Annehmen Ablehnen");
  // Over chat, log and settings alike: what lies at the middle of the window is the dialog's backdrop.
  for (const [view, title] of [["chat", "Support-Chat"], ["logs", "Protokoll"], ["settings", "Einstellungen"]]) {
    await p.page.evaluate((v) => document.querySelector(`[data-view="${v}"]`).click(), view);
    await p.page.locator("h1", { hasText: title }).waitFor({ timeout: DEADLINE_MS });
    assert.equal(await dialog.isVisible(), true, view);
    assert.equal(await p.page.evaluate(() => !!document.elementFromPoint(210, 600).closest(".backdrop")), true, view);
    await screenshot(p.page, `dialog-over-${view}`);
  }
  await p.page.evaluate(() => document.querySelector("button.back").click());  // under the backdrop
  await p.page.locator("h1", { hasText: "Nimbra Support" }).waitFor({ timeout: DEADLINE_MS });
  await button(p.page, "Ablehnen").click();
  await expectNotice(p.page, "error", "Antwort auf Support-Anfrage fehlgeschlagen.");
  assert.equal(await dialog.isVisible(), true);
  assert.deepEqual((await p.invoked("respond_session_request")).map((c) => c.args), [{ requestId: "req-7", accepted: false }]);
  // Buttons are disabled while the answer is on its way; the answer without a request closes it.
  await p.answer("respond_session_request", { hold: true });
  await button(p.page, "Annehmen").click();
  await waitFor(p.page, "both buttons disabled", () =>
    [...document.querySelectorAll(".dialog-buttons button")].every((b) => b.disabled));
  await p.release("respond_session_request", { ok: snapshot({ phase: "connected", active_viewers: 1 }) });
  await dialog.waitFor({ state: "detached", timeout: DEADLINE_MS });
  assert.deepEqual((await p.invoked("respond_session_request")).map((c) => c.args).at(-1), { requestId: "req-7", accepted: true });
  // An answer does not clear the page error at its start: after the success the failure still shows.
  await expectNotice(p.page, "error", "Antwort auf Support-Anfrage fehlgeschlagen.");
  await p.close();
});

test("the log dot and the error notice go when the log is cleared", async () => {
  const p = await openPage(env, {
    answers: { get_state: { ok: snapshot({ error_count: 2, last_error: "pylk beendet" }) }, start_session: { err: "x" } },
  });
  await expectNotice(p.page, "error", "pylk beendet");
  assert.equal(await p.page.locator('[data-dot="logs"]').count(), 1);
  assert.equal(await p.page.locator('[data-dot="chat"]').count(), 0);
  // The page error wins over the snapshot's error.
  await p.page.locator("#main-button").click();
  await expectNotice(p.page, "error", "Support-Dienst konnte nicht umgeschaltet werden.");
  await p.page.locator('[data-view="logs"]').click();
  await button(p.page, "Protokoll leeren").waitFor({ timeout: DEADLINE_MS });
  // Nothing listed: the button is disabled, so the test takes the log a list first.
  await p.answer("get_logs", { ok: [{ id: "1", ts_ms: 1773476813000, level: "error", summary: "pylk beendet", detail: null }] });
  await p.emit("session-state", snapshot({ error_count: 2, last_error: "pylk beendet", unread_chat_count: 1 }));
  await waitFor(p.page, "the entry", () => document.querySelectorAll(".entry").length === 1);
  assert.equal(await p.page.locator('[data-dot="chat"]').count(), 1);
  await button(p.page, "Protokoll leeren").click();
  await p.page.locator('[data-dot="logs"]').waitFor({ state: "detached", timeout: DEADLINE_MS });
  await p.page.locator(".entry").waitFor({ state: "detached", timeout: DEADLINE_MS });
  await button(p.page, "Zurück zur Übersicht").click();
  await expectNotice(p.page, "status", "Dienst getrennt – kein Zugriff möglich.");
  await p.close();
});

test("copying the code: clipboard, 'Kopiert' for 1.8 s, a failure as the page error", async () => {
  const p = await openPage(env, { clock: true, answers: { get_state: { ok: snapshot({ phase: "connected", session_code: "482 915 306" }) } } });
  const copy = p.page.locator(".code-card button");
  await copy.click();
  await copy.filter({ hasText: "Kopiert" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), "482 915 306");
  await p.page.clock.runFor(1700);
  assert.equal((await copy.innerText()).trim(), "Kopiert");
  await p.page.clock.runFor(200);
  await copy.filter({ hasText: "Code kopieren" }).waitFor({ timeout: DEADLINE_MS });
  await p.page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error("denied")); });
  await copy.click();
  await expectNotice(p.page, "error", "Support-ID konnte nicht kopiert werden.");
  await p.emit("session-state", snapshot({ phase: "idle" }));
  await p.page.locator("#session-code", { hasText: "---- ----" }).waitFor({ timeout: DEADLINE_MS });
  assert.equal(await copy.isDisabled(), true);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("'updated' goes after 7 s, unless the phase moved on first", async () => {
  const updated = { ok: updateState({ phase: "updated", latest_version: "0.5.2", progress_percent: 100 }) };
  for (const moved of [false, true]) {
    const p = await openPage(env, { clock: true, answers: { get_update_state: updated } });
    await expectNotice(p.page, "updated", "Aktualisiert auf v0.5.2");
    await p.page.clock.runFor(3000);
    if (moved) await p.emit("update-state", updateState({ phase: "available", latest_version: "0.6.0" }));
    await p.page.clock.runFor(3900);
    assert.equal((await p.invoked("dismiss_update_notice")).length, 0, "not before 7 s");
    await p.page.clock.runFor(200);
    if (moved) {
      await expectNotice(p.page, "update-available", "Update v0.6.0 verfügbar");
      assert.equal((await p.invoked("dismiss_update_notice")).length, 0);
    } else {
      await expectNotice(p.page, "status", "Dienst getrennt – kein Zugriff möglich.");
      assert.equal((await p.invoked("dismiss_update_notice")).length, 1);
    }
    await p.close();
  }
});

test("screenshots of the main view, light and dark", async () => {
  for (const dark of [false, true]) {
    const p = await openPage(env, {
      dark,
      answers: { get_state: { ok: snapshot({ phase: "connected", session_code: "482 915 306", active_viewers: 1, read_only: false }) } },
    });
    const bg = await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, dark ? "rgb(10, 10, 10)" : "rgb(255, 255, 255)");
    // Nothing to scroll on the page as a whole.
    assert.equal(await p.page.evaluate(() => document.documentElement.scrollHeight <= innerHeight), true);
    await screenshot(p.page, `main-${dark ? "dark" : "light"}`);
    await p.close();
  }
});
