// The page of window "main": everything it knows arrives through the bridge's `invoke`
// answers and `listen` events; everything it changes goes out through `invoke`. Joined
// after texts.js into the one module the window loads.
const bridge = window.nimbra;
// The relay a build connects to by default, written in when the page is built.
const DEFAULT_RELAY = "@NIMBRA_DEFAULT_RELAY@";
const EVENTS = ["session-state", "update-state", "service-status", "permissions-changed"];
const COPIED_MS = 1800;
const UPDATED_NOTICE_MS = 7000;
const UP_TO_DATE_NOTICE_MS = 2800;

const EMPTY_SNAPSHOT = Object.freeze({
  phase: "idle", relay_url: "", session_code: null, session_id: null, viewer_url: null, pending_request: null,
  ttl_secs: null, last_error: null, read_only: true, auto_accept: false, audio_enabled: true, elevated: false,
  elevation_requested: false, active_viewers: 0, error_count: 0, unread_chat_count: 0,
});

const state = {
  view: "main",
  snapshot: { ...EMPTY_SNAPSHOT },
  config: { relay_url: null, auto_accept: false, default_allow_control: false, audio_enabled: true, auto_update: true, autostart: false },
  service: "not_supported",
  update: { phase: "idle", current_version: "0.5.2", latest_version: null, notes: null, progress_percent: 0, error: null },
  permissions: null,
  chat: [],
  logs: [],
  chatInput: "",
  relayInput: "",
  pageError: null,
  // Where the action that set the page error was taken ("setting:<field>", "relay", "service"),
  // so the settings view shows the failure there too; null for the other actions.
  pageErrorAt: null,
  busy: { chat: false, setting: false, control: false, answer: false, main: false, service: false, admin: false, update: false },
  copied: { code: false, log: false },
};

// ---- derived values ------------------------------------------------------------------
const ACTIVE_PHASES = ["starting_pylk", "connecting", "connected", "reconnecting"];
const isActive = () => ACTIVE_PHASES.includes(state.snapshot.phase);
const isConnected = () => state.snapshot.phase === "connected";
const viewerCount = () => Number(state.snapshot.active_viewers) || 0;
const supporterPresent = () => isConnected() && viewerCount() > 0;
const controlAllowed = () => !state.snapshot.read_only;
const shownError = () => state.pageError || state.snapshot.last_error || null;
const serviceRuns = () => state.service === "running" || state.service === "starting";
const serviceInstalled = () => state.service !== "not_supported" && state.service !== "not_installed";
const onWindows = () => !!state.permissions && state.permissions.platform === "windows";
const count = (n) => Number(n) || 0;

// ---- talking to the application ------------------------------------------------------
function call(cmd, args = {}) {
  if (!bridge) return Promise.reject(new Error("no bridge"));
  return bridge.invoke(cmd, args);
}

const errorText = (e, fallback) => (typeof e === "string" ? e : fallback);

function applySnapshot(snapshot) {
  if (!snapshot || typeof snapshot !== "object") return;
  state.snapshot = { ...EMPTY_SNAPSHOT, ...snapshot };
  if (state.view !== "settings" && state.snapshot.relay_url) state.relayInput = state.snapshot.relay_url;
}

function applyPermissions(permissions) {
  if (permissions && typeof permissions === "object") state.permissions = permissions;
}

function storeUpdate(update) {
  if (update && typeof update === "object") state.update = update;
}

// Dismisses the notice of `phase` after `ms` when nothing has moved the phase on meanwhile.
function dismissLater(phase, ms) {
  setTimeout(() => {
    if (state.update.phase !== phase) return;
    call("dismiss_update_notice").then((u) => { storeUpdate(u); render(); }, () => {});
  }, ms);
}

// Runs `work` under its busy flag: an action already running is not started again.
async function busy(flag, work) {
  if (state.busy[flag]) return;
  state.busy[flag] = true;
  render();
  try {
    await work();
  } finally {
    state.busy[flag] = false;
    render();
  }
}

// An action that reports its failure as the page error, clearing the old one at its start;
// `where` names the place of the settings view that shows it as well.
function failing(text, clearFirst = true, where = null) {
  return async (work) => {
    if (clearFirst) setPageError(null);
    try {
      await work();
    } catch (e) {
      setPageError(typeof text === "function" ? text(e) : text, where);
    }
  };
}

function setPageError(text, where = null) {
  state.pageError = text;
  state.pageErrorAt = text ? where : null;
}

// The page error when the action that set it was taken at `where`.
const errorAt = (where) => (state.pageError && state.pageErrorAt === where ? state.pageError : null);

const copyTimers = {};
function markCopied(which) {
  state.copied[which] = true;
  clearTimeout(copyTimers[which]);
  copyTimers[which] = setTimeout(() => { state.copied[which] = false; render(); }, COPIED_MS);
}

function writeClipboard(text) {
  try {
    return navigator.clipboard.writeText(text);
  } catch (e) {
    return Promise.reject(e);
  }
}

// ---- times ---------------------------------------------------------------------------
let timeFormat = null;
function formatTime(ms) {
  try {
    timeFormat ??= new Intl.DateTimeFormat("de-DE", { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
    if (typeof ms !== "number") throw new RangeError("no time");
    return timeFormat.format(new Date(ms));
  } catch {
    return TEXTS.noTime;
  }
}

// ---- text from others ------------------------------------------------------------------
// Controls (C0, DEL, C1), bidi controls and the line and paragraph separators: in a name, a
// relay's message or a log entry they would reorder or break the page's own sentences and
// lines, so they are shown as what they are ("\n", "\x1B", "\u{202E}"), as the PC does where
// such text enters. `lines` keeps line feeds (a log entry's detail has the cause below).
const HIDDEN = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028-\u202E\u2066-\u2069]/g;
const HIDDEN_BUT_LF = /[\u0000-\u0009\u000B-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028-\u202E\u2066-\u2069]/g;
const NAMED = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };
const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, "0");
function visible(text, lines = false) {
  return String(text ?? "").replace(lines ? HIDDEN_BUT_LF : HIDDEN, (c) => {
    const code = c.charCodeAt(0);
    return NAMED[c] ?? (code < 0x80 ? `\\x${hex(code, 2)}` : `\\u{${hex(code, 4)}}`);
  });
}

function logText(entries) {
  return entries.map((e) => {
    const head = `[${formatTime(e.ts_ms)}] [${String(e.level ?? "").toUpperCase()}] ${visible(e.summary)}`;
    return e.detail ? `${head}\n${visible(e.detail, true)}` : head;
  }).join("\n\n");
}

// ---- actions -------------------------------------------------------------------------
const actions = {
  openView(view) {
    if (view === state.view || view === "main") {
      state.view = "main";
      render();
      return;
    }
    if (view === "chat") actions.openChat();
    else if (view === "logs") actions.openLogs();
    else if (view === "settings") actions.openSettings();
  },

  async openChat() {
    state.view = "chat";
    render();
    await failing(TEXTS.errors.chatLoad, false)(async () => {
      const chat = await call("get_chat");
      state.chat = Array.isArray(chat) ? chat : [];
      render();
      const snapshot = await call("mark_chat_read");
      applySnapshot(snapshot);
    });
    render();
  },

  async openLogs() {
    state.view = "logs";
    render();
    try {
      const logs = await call("get_logs");
      state.logs = Array.isArray(logs) ? logs : [];
    } catch {}
    render();
  },

  async openSettings() {
    state.view = "settings";
    const shown = state.config.relay_url || state.snapshot.relay_url || "";
    state.relayInput = shown;
    render();
    const [config, service] = await Promise.allSettled([call("get_config"), call("get_service_status")]);
    if (config.status === "fulfilled" && config.value) state.config = config.value;
    if (service.status === "fulfilled" && typeof service.value === "string") state.service = service.value;
    // What the user typed meanwhile stays; an untouched field shows the stored address.
    if (state.relayInput === shown) {
      state.relayInput = state.config.relay_url || state.snapshot.relay_url || "";
    }
    render();
  },

  toggleControl() {
    return busy("control", () => failing(TEXTS.errors.control)(async () => {
      const allow = !controlAllowed();
      const snapshot = await call("set_read_only", { readOnly: !allow });
      applySnapshot(snapshot);
    }));
  },

  answerRequest(accepted) {
    return busy("answer", () => failing(TEXTS.errors.answer, false)(async () => {
      const pending = state.snapshot.pending_request;
      if (!pending) return;
      const snapshot = await call("respond_session_request", { requestId: pending.request_id, accepted });
      applySnapshot(snapshot);
    }));
  },

  async disconnectViewers() {
    try {
      const snapshot = await call("disconnect_viewers");
      applySnapshot(snapshot);
    } catch {}
    render();
  },

  mainButton() {
    return busy("main", () => failing(TEXTS.errors.mainButton)(async () => {
      if (serviceRuns()) {
        await call("close_window_only");
        return;
      }
      let snapshot;
      if (isActive()) {
        snapshot = await call("stop_session");
      } else {
        const relayUrl = state.relayInput.trim() || state.config.relay_url || state.snapshot.relay_url || "";
        snapshot = await call("start_session", { relayUrl, readOnly: !!state.snapshot.read_only });
      }
      applySnapshot(snapshot);
    }));
  },

  relaunchAsAdmin() {
    return busy("admin", () => failing(TEXTS.errors.relaunch)(() => call("relaunch_as_admin")));
  },

  async installUpdate() {
    try {
      await call("install_update_now");
    } catch {}
  },

  async dismissUpdate() {
    try {
      storeUpdate(await call("dismiss_update_notice"));
    } catch {}
    render();
  },

  async copyCode() {
    const code = state.snapshot.session_code;
    if (!code) return;
    try {
      await writeClipboard(code);
      markCopied("code");
    } catch {
      setPageError(TEXTS.errors.copyCode);
    }
    render();
  },

  sendChat() {
    const text = state.chatInput.trim();
    if (!text) return undefined;
    return busy("chat", () => failing((e) => errorText(e, TEXTS.errors.chatSend))(async () => {
      const chat = await call("send_chat", { text });
      if (Array.isArray(chat)) state.chat = chat;
      state.chatInput = "";
    }));
  },

  async copyLog() {
    const text = logText(state.logs);
    if (!text) return;
    try {
      await writeClipboard(text);
      markCopied("log");
    } catch {}
    render();
  },

  async clearLog() {
    try {
      const snapshot = await call("clear_logs");
      applySnapshot(snapshot);
      state.logs = [];
      setPageError(null);
    } catch {}
    render();
  },

  switchSetting(field, value) {
    return busy("setting", () => failing(TEXTS.errors.setting, true, `setting:${field}`)(async () => {
      const previous = state.config;
      const next = { ...previous, [field]: value };
      state.config = next;
      render();
      try {
        const saved = await call("save_config", { next });
        if (saved && typeof saved === "object") state.config = saved;
      } catch (e) {
        state.config = previous;
        throw e;
      }
    }));
  },

  saveRelay() {
    const relay = state.relayInput.trim();
    if (!relay) return undefined;
    return busy("main", () => failing(TEXTS.errors.relay, true, "relay")(async () => {
      const saved = await call("save_config", { next: { ...state.config, relay_url: relay } });
      if (saved && typeof saved === "object") state.config = saved;
      const snapshot = serviceRuns()
        ? await call("get_state")
        : await call("start_session", { relayUrl: relay, readOnly: !!state.snapshot.read_only });
      applySnapshot(snapshot);
      state.view = "main";
    }));
  },

  serviceAction(action) {
    return busy("service", () => failing((e) => errorText(e, TEXTS.errors.service), true, "service")(async () => {
      const status = await call("service_action", { action });
      if (typeof status === "string") state.service = status;
      const [snapshot, config] = await Promise.all([call("get_state"), call("get_config")]);
      applySnapshot(snapshot);
      if (config && typeof config === "object") state.config = config;
    }));
  },

  checkUpdate() {
    return busy("update", async () => {
      try {
        const update = await call("check_update_now");
        storeUpdate(update);
        if (state.update.phase === "available") state.view = "main";
        if (state.update.phase === "up_to_date") dismissLater("up_to_date", UP_TO_DATE_NOTICE_MS);
      } catch {}
    });
  },
};

// ---- events --------------------------------------------------------------------------
async function onSessionState(snapshot) {
  if (!snapshot || typeof snapshot !== "object") return;
  const unread = count(snapshot.unread_chat_count);
  const rose = unread > count(state.snapshot.unread_chat_count);
  applySnapshot(snapshot);
  render();
  if (state.view === "logs") {
    try {
      const logs = await call("get_logs");
      if (Array.isArray(logs)) state.logs = logs;
    } catch {}
    render();
  }
  if (state.view === "chat" && (rose || unread > 0)) {
    try {
      const chat = await call("get_chat");
      if (Array.isArray(chat)) state.chat = chat;
      render();
      applySnapshot(await call("mark_chat_read"));
    } catch {}
    render();
  }
}

function onEvent(name, payload) {
  if (name === "session-state") return onSessionState(payload);
  if (name === "update-state") storeUpdate(payload);
  else if (name === "service-status") { if (typeof payload === "string") state.service = payload; }
  else if (name === "permissions-changed") applyPermissions(payload);
  render();
  return undefined;
}

// ---- building the DOM ----------------------------------------------------------------
const SVG = "http://www.w3.org/2000/svg";
const ICONS = {
  monitor: ["M3 4h18v12H3z", "M8 20h8", "M12 16v4"],
  back: ["M19 12H5", "M12 19l-7-7 7-7"],
  chat: ["M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z"],
  doc: ["M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z", "M14 2v6h6", "M8 13h8", "M8 17h8"],
  gear: ["M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z",
    "M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"],
  copy: ["M9 9h11v11H9z", "M5 15H4V4h11v1"],
  check: ["M20 6L9 17l-5-5"],
  pointer: ["M3 3l7 17 2.5-7.5L20 10z"],
  eye: ["M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z", "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z"],
  shield: ["M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"],
  shieldCheck: ["M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z", "M9 12l2 2 4-4"],
  shieldAlert: ["M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z", "M12 8v4", "M12 16h.01"],
  power: ["M18.4 6.6a9 9 0 1 1-12.8 0", "M12 2v10"],
  cross: ["M18 6L6 18", "M6 6l12 12"],
  warning: ["M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z", "M12 9v4", "M12 17h.01"],
  chevron: ["M9 18l6-6-6-6"],
  download: ["M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4", "M7 10l5 5 5-5", "M12 15V3"],
  refresh: ["M23 4v6h-6", "M20.5 15a9 9 0 1 1-2.1-9.4L23 10"],
  send: ["M22 2L11 13", "M22 2l-7 20-4-9-9-4z"],
  trash: ["M3 6h18", "M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6", "M10 11v6", "M14 11v6", "M9 6V4h6v2"],
  person: ["M16 21v-2a4 4 0 0 0-4-4H5a4 4 0 0 0-4 4v2", "M8.5 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M17 11l2 2 4-4"],
  loader: ["M21 12a9 9 0 1 1-6.2-8.6"],
};

function icon(name, extra = "") {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", `icon icon-${name}${name === "loader" ? " spin" : ""}${extra ? ` ${extra}` : ""}`);
  for (const d of ICONS[name]) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

// h("button.btn.outline", {attrs, on: {click}}, ...children): a tiny element builder.
function h(spec, props = {}, ...children) {
  const [tag, ...classes] = spec.split(".");
  const el = document.createElement(tag);
  if (classes.length) el.className = classes.join(" ");
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "on") for (const [type, fn] of Object.entries(value)) el.addEventListener(type, fn);
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key === "text") el.textContent = value;
    else el.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// A handler that never lets a failure reach the browser.
const act = (fn) => (event) => {
  Promise.resolve().then(() => fn(event)).catch(() => {}).finally(render);
};

function switchEl(label, checked, disabled, onChange) {
  return h("button.switch", {
    type: "button", role: "switch", "aria-checked": checked ? "true" : "false", "aria-label": label,
    disabled, on: { click: act(() => onChange(!checked)) },
  }, h("span.thumb"));
}

function headerButton(view, iconName, label, tip, dot) {
  const open = state.view === view;
  return h(`button.icon-btn${open ? ".tinted" : ""}`, {
    type: "button", "aria-label": label, title: tip, "aria-pressed": open ? "true" : "false",
    dataset: { view }, on: { click: act(() => actions.openView(view)) },
  }, icon(iconName), dot ? h(`span.dot.${dot}`, { "data-dot": view }) : null);
}

function phaseInfo() {
  const phase = state.snapshot.phase;
  const P = TEXTS.phase;
  if (phase === "starting_pylk") return { ...P.starting_pylk, tone: "neutral", loader: true };
  if (phase === "connecting") return { ...P.connecting, tone: "neutral", loader: true };
  if (phase === "connected" && supporterPresent()) {
    const n = viewerCount();
    return { badge: P.present.badge, subtitle: n === 1 ? P.present.subtitleOne : `${n}${P.present.subtitleAfter}`, tone: "green", dot: true };
  }
  if (phase === "connected") return { ...P.connected, tone: "green" };
  if (phase === "reconnecting") return { ...P.reconnecting, tone: "amber", loader: true };
  if (phase === "error") return { ...P.error, tone: "red" };
  return { ...P.other, tone: "outline" };
}

function header() {
  let title;
  let subtitle;
  if (state.view === "chat") {
    title = TEXTS.chatTitle;
    subtitle = state.chat.length === 1 ? TEXTS.messageOne : `${state.chat.length}${TEXTS.messagesAfter}`;
  } else if (state.view === "settings") {
    title = TEXTS.settingsTitle;
    subtitle = TEXTS.settingsSubtitle;
  } else if (state.view === "logs") {
    title = TEXTS.logTitle;
    subtitle = state.logs.length === 1 ? TEXTS.entryOne : `${state.logs.length}${TEXTS.entriesAfter}`;
  } else {
    title = TEXTS.appTitle;
    subtitle = phaseInfo().subtitle;
  }
  const info = phaseInfo();
  const left = state.view === "main"
    ? h("div.tile", {}, icon("monitor"))
    : h("button.icon-btn.back", { type: "button", "aria-label": TEXTS.back, title: TEXTS.backTip, on: { click: act(() => actions.openView("main")) } },
      icon("back"));
  return h("header.header", {},
    left,
    h("div.titles", {}, h("h1.title", { text: title }), h("p.subtitle", { id: "subtitle", text: subtitle, title: subtitle })),
    h(`span.badge.phase.${info.tone}`, { id: "phase-badge" }, info.loader ? icon("loader") : null, info.dot ? h("span.dot.green") : null,
      h("span", { text: info.badge })),
    headerButton("chat", "chat", TEXTS.chatButton, TEXTS.chatButton, count(state.snapshot.unread_chat_count) > 0 ? "primary" : null),
    headerButton("logs", "doc", TEXTS.logButton, TEXTS.logButtonTip, count(state.snapshot.error_count) > 0 ? "red" : null),
    headerButton("settings", "gear", TEXTS.settingsButton, TEXTS.settingsButton, null));
}

// A notice's text; its whole text is also the tooltip, for one too long for the bar.
function noticeText(text) {
  return h("span.notice-text", { text, title: text });
}

// A failed action of the settings view, below the place where it was taken.
function inlineError(text) {
  return text ? h("p.inline-error", { role: "alert" }, icon("warning"), h("span", { text })) : null;
}

function closeNoticeButton() {
  return h("button.icon-btn.small", { type: "button", "aria-label": TEXTS.closeNotice, title: TEXTS.closeNotice,
    on: { click: act(actions.dismissUpdate) } }, icon("cross"));
}

function noticeBar() {
  const u = state.update;
  const error = shownError();
  if (u.phase === "downloading" || u.phase === "installing") {
    const pct = Math.max(0, Math.min(100, count(u.progress_percent)));
    const bar = h("span.progress");
    bar.style.width = `${pct}%`;
    const after = u.phase === "installing" ? TEXTS.installingAfter : TEXTS.downloadingAfter;
    return h("div.notice.primary", { dataset: { kind: "update-busy" } }, icon("loader"),
      noticeText(`${TEXTS.updateBefore}${u.latest_version ?? ""}${after}`),
      h("span.mono.percent", { text: `${pct}${TEXTS.percentAfter}` }), bar);
  }
  if (error) {
    return h("button.notice.red", { type: "button", dataset: { kind: "error" }, on: { click: act(() => actions.openView("logs")) } },
      icon("warning"), noticeText(visible(error)), h("span.link", {}, TEXTS.openLog, icon("chevron")));
  }
  if (u.phase === "error" && u.error) {
    return h("div.notice.amber", { dataset: { kind: "update-error" } }, icon("warning"),
      noticeText(TEXTS.updateFailed),
      h("button.link", { type: "button", on: { click: act(() => actions.openView("logs")) } }, TEXTS.openLog, icon("chevron")),
      closeNoticeButton());
  }
  if (u.phase === "available") {
    return h("div.notice.primary", { dataset: { kind: "update-available" } }, icon("download"),
      noticeText(`${TEXTS.updateBefore}${u.latest_version ?? ""}${TEXTS.availableAfter}`),
      h("button.btn.small", { type: "button", on: { click: act(actions.installUpdate) } }, TEXTS.installUpdate));
  }
  if (u.phase === "updated") {
    return h("div.notice.green", { dataset: { kind: "updated" } }, icon("check"),
      noticeText(`${TEXTS.updatedBefore}${u.latest_version || u.current_version || ""}`), closeNoticeButton());
  }
  if (supporterPresent()) {
    const n = viewerCount();
    return h("div.notice.green", { dataset: { kind: "supporter" } }, h("span.dot.green"),
      noticeText(n === 1 ? TEXTS.viewerOne : `${n}${TEXTS.viewersAfter}`),
      h("button.btn.small.outline", { type: "button", on: { click: act(actions.disconnectViewers) } }, TEXTS.disconnectViewers));
  }
  let dot = "grey";
  let text = TEXTS.disconnectedStatus;
  if (isConnected()) {
    dot = "green";
    text = state.snapshot.auto_accept ? TEXTS.readyAutoAccept : TEXTS.readyWaiting;
  } else if (isActive()) {
    dot = "amber";
    text = TEXTS.connectingStatus;
  }
  return h("div.notice.neutral", { dataset: { kind: "status" } }, h(`span.dot.${dot}`), noticeText(text));
}

function codeCard() {
  const code = state.snapshot.session_code;
  return h("section.card.code-card", {},
    h("p.label", { text: TEXTS.codeLabel }),
    h("p.code.mono.selectable.outside", { id: "session-code", text: code ? visible(code) : TEXTS.noCode }),
    h("p.hint", { text: TEXTS.codeHint }),
    h("button.btn.outline", { type: "button", disabled: !code, on: { click: act(actions.copyCode) } },
      state.copied.code ? [icon("check"), TEXTS.copied] : [icon("copy"), TEXTS.copyCode]));
}

function controlCard() {
  const allowed = controlAllowed();
  const hint = state.busy.control ? TEXTS.controlSwitching : allowed ? TEXTS.controlAllowed : TEXTS.controlViewOnly;
  return h("section.card.row-card", {},
    h("div.row-icon", {}, icon(allowed ? "pointer" : "eye")),
    h("div.row-text", {}, h("p.row-title", { text: TEXTS.controlTitle }), h("p.hint", { text: hint, title: hint })),
    switchEl(TEXTS.controlSwitch, allowed, state.busy.control, () => actions.toggleControl()));
}

function adminCard() {
  const s = state.snapshot;
  const A = TEXTS.admin;
  const relaunch = (filled) => h(`button.btn.small${filled ? "" : ".outline"}`, { type: "button", disabled: state.busy.admin,
    on: { click: act(actions.relaunchAsAdmin) } }, state.busy.admin ? icon("loader") : null, A.relaunch);
  let c;
  if (serviceRuns()) c = { icon: icon("shieldCheck", "green"), ...A.service, right: h("span.badge.green", { text: A.service.badge }) };
  else if (s.elevated) c = { icon: icon("shieldCheck", "green"), ...A.elevated, right: h("span.badge.green", { text: A.elevated.badge }) };
  else if (s.elevation_requested) c = { icon: icon("shieldAlert", "amber"), ...A.requested, right: relaunch(true) };
  else c = { icon: icon("shield"), ...A.plain, right: relaunch(false) };
  const framed = !serviceRuns() && s.elevation_requested && !s.elevated;
  return h(`section.card.row-card.admin${framed ? ".framed-amber" : ""}`, { id: "admin-card" },
    h("div.row-icon", {}, c.icon),
    h("div.row-text", {}, h("p.row-title", { text: c.title }), h("p.hint", { text: c.hint, title: c.hint })),
    c.right);
}

function mainButton() {
  let cls = "btn.wide";
  let label = TEXTS.startService;
  let iconName = "power";
  if (serviceRuns()) {
    cls = "btn.wide.outline";
    label = TEXTS.closeWindow;
    iconName = "cross";
  } else if (isActive()) {
    cls = "btn.wide.red";
    label = TEXTS.stopService;
  }
  return h(`button.${cls}`, { type: "button", id: "main-button", disabled: state.busy.main, on: { click: act(actions.mainButton) } },
    state.busy.main ? icon("loader") : icon(iconName), label);
}

function mainView() {
  return [noticeBar(), codeCard(), controlCard(), onWindows() ? adminCard() : null, h("div.spacer"), mainButton()];
}

function chatView() {
  const connected = isConnected();
  const list = state.chat.length === 0
    ? h("div.empty", {}, icon("chat", "big"), h("p.empty-title", { text: TEXTS.chatEmpty }), h("p.hint", { text: TEXTS.chatEmptyHint }))
    : h("ol.messages", {}, state.chat.map((m) => h(`li.bubble${m.sender_role === "customer" ? ".mine" : ""}`, {},
      h("div.bubble-head", {}, h("span.sender", { text: m.sender_name ?? "" }), h("span.mono.time", { text: formatTime(m.ts_ms) })),
      h("p.bubble-text.selectable", { text: m.text ?? "" }))));
  const input = persistent("chatInput", () => h("input.field", { type: "text", maxlength: "1000", id: "chat-input",
    on: { input: (e) => { state.chatInput = e.target.value; render(); } } }));
  input.value = state.chatInput;
  input.placeholder = connected ? TEXTS.chatPlaceholder : TEXTS.chatPlaceholderOffline;
  input.disabled = !connected || state.busy.chat;
  const sendable = connected && !state.busy.chat && state.chatInput.trim() !== "";
  const form = h("form.chat-form", { on: { submit: (e) => { e.preventDefault(); act(actions.sendChat)(); } } },
    input,
    h("button.btn.icon-only", { type: "submit", "aria-label": TEXTS.sendChat, title: TEXTS.sendChat, disabled: !sendable },
      state.busy.chat ? icon("loader") : icon("send")));
  return { scroll: [list], fixed: form };
}

function section(title, ...rows) {
  return h("section.settings-section", {}, h("h2.label", { text: title }), h("div.card.rows", {}, rows));
}

// A row of the settings; a switch's failure to save shows right below it.
function settingRow(title, hint, control, field = null) {
  const row = h("div.setting-row", {}, h("div.row-text", {}, h("p.row-title", { text: title }), h("p.hint", { text: hint })), control);
  return [row, field ? inlineError(errorAt(`setting:${field}`)) : null];
}

function serviceSection() {
  const S = TEXTS.service;
  const st = state.service;
  const running = st === "running" || st === "starting";
  const row = { running: [S.running, "green"], starting: [S.starting, "outline"], stopping: [S.stopping, "outline"], stopped: [S.stopped, "amber"] }[st]
    ?? [S.absent, "outline"];
  const busyNow = state.busy.service;
  const button = (label, action, extra = "") => h(`button.btn.outline.small${extra}`, { type: "button", disabled: busyNow,
    on: { click: act(() => actions.serviceAction(action)) } }, busyNow && action !== "uninstall" ? icon("loader") : null, label);
  let buttons;
  if (!serviceInstalled()) {
    buttons = h("button.btn.outline.wide", { type: "button", disabled: busyNow, on: { click: act(() => actions.serviceAction("install")) } },
      busyNow ? [icon("loader"), TEXTS.serviceInstalling] : [icon("shield"), TEXTS.serviceInstall]);
  } else {
    buttons = h("div.button-row", {},
      running ? button(TEXTS.serviceStop, "stop") : button(TEXTS.serviceStart, "start"),
      button(TEXTS.serviceUninstall, "uninstall", ".red-text"));
  }
  return section(TEXTS.sectionService,
    settingRow(TEXTS.serviceRow, row[0].hint, h(`span.badge.status.${row[1]}`, { id: "service-badge", text: row[0].badge })),
    h("div.setting-row.buttons", {}, buttons),
    inlineError(errorAt("service")));
}

function settingsView() {
  const c = state.config;
  const saving = state.busy.setting;
  const installed = serviceInstalled();
  const relay = persistent("relayInput", () => h("input.field", { type: "url", id: "relay-url", required: true,
    on: { input: (e) => { state.relayInput = e.target.value; } } }));
  relay.value = state.relayInput;
  relay.placeholder = DEFAULT_RELAY;
  const u = state.update;
  const checking = state.busy.update || u.phase === "checking";
  const checkLabel = checking ? [icon("loader"), TEXTS.checking] : u.phase === "up_to_date" ? [icon("check"), TEXTS.upToDate] : [icon("refresh"), TEXTS.check];
  const errors = count(state.snapshot.error_count);
  return {
    scroll: [
      section(TEXTS.sectionAccess,
        settingRow(TEXTS.autoAccept, TEXTS.autoAcceptHint,
          switchEl(TEXTS.autoAccept, !!c.auto_accept, saving, (v) => actions.switchSetting("auto_accept", v)), "auto_accept"),
        settingRow(TEXTS.allowControl, TEXTS.allowControlHint,
          switchEl(TEXTS.allowControl, !!c.default_allow_control, saving, (v) => actions.switchSetting("default_allow_control", v)),
          "default_allow_control"),
        settingRow(TEXTS.audio, TEXTS.audioHint,
          switchEl(TEXTS.audio, !!c.audio_enabled, saving, (v) => actions.switchSetting("audio_enabled", v)), "audio_enabled"),
        settingRow(TEXTS.autostart, installed ? TEXTS.autostartHintService : TEXTS.autostartHint,
          switchEl(TEXTS.autostart, installed || !!c.autostart, installed || saving, (v) => actions.switchSetting("autostart", v)),
          "autostart")),
      onWindows() ? serviceSection() : null,
      section(TEXTS.sectionUpdates,
        settingRow(TEXTS.autoUpdate, TEXTS.autoUpdateHint,
          switchEl(TEXTS.autoUpdate, !!c.auto_update, saving, (v) => actions.switchSetting("auto_update", v)), "auto_update"),
        settingRow(TEXTS.clientVersion, `${TEXTS.installedBefore}${u.current_version ?? ""}`,
          h("button.btn.outline.small.w96", { type: "button", id: "update-check",
            disabled: state.busy.update || u.phase === "downloading" || u.phase === "installing",
            on: { click: act(actions.checkUpdate) } }, checkLabel))),
      section(TEXTS.sectionServer,
        h("form.relay-form", { on: { submit: (e) => { e.preventDefault(); act(actions.saveRelay)(); } } },
          h("label.row-title", { for: "relay-url", text: TEXTS.relayLabel }),
          h("div.relay-line", {}, relay, h("button.btn.small", { type: "submit", disabled: state.busy.main }, TEXTS.save))),
        inlineError(errorAt("relay")),
        h("hr.separator"),
        h("button.row-button", { type: "button", on: { click: act(() => actions.openView("logs")) } }, icon("doc"),
          h("span.row-title", { text: TEXTS.logRow }), errors > 0 ? h("span.badge.red.count", { text: String(errors) }) : null, icon("chevron"))),
    ],
  };
}

function logView() {
  const empty = state.logs.length === 0;
  const levelOf = (level) => (level === "error" ? ["red", TEXTS.level.error] : level === "warn" ? ["amber", TEXTS.level.warn] : ["neutral", TEXTS.level.info]);
  return {
    fixed_top: h("div.log-top", {},
      h("span.label", { text: TEXTS.logHeading }),
      h("button.btn.outline.small.w96", { type: "button", disabled: empty, on: { click: act(actions.copyLog) } },
        state.copied.log ? [icon("check"), TEXTS.copied] : [icon("copy"), TEXTS.copyLog]),
      h("button.icon-btn", { type: "button", "aria-label": TEXTS.clearLog, title: TEXTS.clearLog, disabled: empty,
        on: { click: act(actions.clearLog) } }, icon("trash"))),
    scroll: [empty
      ? h("div.empty", {}, icon("doc", "big"), h("p.empty-title", { text: TEXTS.logEmpty }), h("p.hint", { text: TEXTS.logEmptyHint }))
      : h("ol.entries", {}, state.logs.map((e) => {
        const [tone, label] = levelOf(e.level);
        return h("li.card.entry", {},
          h("div.entry-head", {}, h(`span.badge.level.${tone}`, { text: label }), h("span.mono.time", { text: formatTime(e.ts_ms) })),
          h("p.summary.outside", { text: visible(e.summary) }),
          e.detail ? h("pre.detail.mono.selectable.outside", { text: visible(e.detail, true) }) : null);
      }))],
  };
}

// The supporter's name, isolated from the sentence around it and cut to one line; a click
// (or Enter) shows it whole, wrapped, in the dialog's text box, which scrolls.
let nameWhole = { request: null, whole: false };
function supporterName(pending) {
  const name = visible(pending.supporter_name);
  const whole = nameWhole.request === pending.request_id && nameWhole.whole;
  const toggle = () => {
    nameWhole = { request: pending.request_id, whole: !whole };
    render();
  };
  return h(`bdi.supporter-name.outside${whole ? ".whole" : ""}`, {
    title: name, role: "button", tabindex: "0", "aria-expanded": whole ? "true" : "false",
    on: { click: toggle, keydown: (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); toggle(); } } },
  }, h("strong", { text: name }));
}

function requestDialog() {
  const pending = state.snapshot.pending_request;
  if (!pending) return null;
  const answering = state.busy.answer;
  return h("div.backdrop", {},
    h("div.dialog.card", { role: "dialog", "aria-modal": "true", "aria-label": TEXTS.requestTitle },
      h("div.dialog-icon", {}, icon("person")),
      h("h2.dialog-title", { text: TEXTS.requestTitle }),
      h("p.dialog-text", {}, supporterName(pending), TEXTS.requestAfter),
      h("div.dialog-buttons", {},
        h("button.btn", { type: "button", disabled: answering, on: { click: act(() => actions.answerRequest(true)) } }, TEXTS.accept),
        h("button.btn.outline", { type: "button", disabled: answering, on: { click: act(() => actions.answerRequest(false)) } }, TEXTS.decline))));
}

// Inputs live across renders so that typing, focus and the caret survive a state change.
const kept = {};
function persistent(name, make) {
  kept[name] ??= make();
  return kept[name];
}

let root = null;
const scrollTops = {};
function render() {
  if (!root) return;
  const focused = document.activeElement;
  const caret = focused && "selectionStart" in focused ? [focused.selectionStart, focused.selectionEnd] : null;
  const oldScroll = root.querySelector(".view-scroll");
  if (oldScroll) scrollTops[oldScroll.dataset.view] = oldScroll.scrollTop;

  let body;
  if (state.view === "chat") body = chatView();
  else if (state.view === "settings") body = settingsView();
  else if (state.view === "logs") body = logView();
  else body = { scroll: mainView() };
  const scroll = h(`div.view-scroll.view-${state.view}`, { dataset: { view: state.view } }, body.scroll);
  const view = h("main.view", { id: `view-${state.view}` }, body.fixed_top ?? null, scroll, body.fixed ?? null);
  root.replaceChildren(header(), view, requestDialog() ?? []);
  scroll.scrollTop = scrollTops[state.view] ?? 0;

  if (focused && focused.isConnected && focused !== document.activeElement && !focused.disabled) {
    focused.focus();
    if (caret) {
      try { focused.setSelectionRange(caret[0], caret[1]); } catch {}
    }
  }
}

// ---- start-up ------------------------------------------------------------------------
async function start() {
  root = document.getElementById("app");
  render();
  if (!bridge) return;
  // The bridge sends each call as it is made and the application takes them in that order,
  // so the four listeners are registered before the start-up commands arrive even when the
  // commands go out without waiting for the listeners' answers: one round trip less before
  // the page can show the state.
  const registering = EVENTS.map((name) => {
    try {
      return Promise.resolve(bridge.listen(name, (payload) => { Promise.resolve(onEvent(name, payload)).catch(() => {}); }))
        .catch(() => null);
    } catch {
      return Promise.resolve(null);
    }
  });
  window.addEventListener("pagehide", () => {
    for (const registered of registering) {
      registered.then((unlisten) => { if (typeof unlisten === "function") return unlisten(); return undefined; }).catch(() => {});
    }
  });

  const [snapshot, config, update, service] = await Promise.allSettled(
    ["get_state", "get_config", "get_update_state", "get_service_status"].map((cmd) => call(cmd)));
  if (config.status === "fulfilled" && config.value && typeof config.value === "object") state.config = config.value;
  if (service.status === "fulfilled" && typeof service.value === "string") state.service = service.value;
  if (snapshot.status === "fulfilled") applySnapshot(snapshot.value);
  state.relayInput = state.config.relay_url || state.snapshot.relay_url || "";
  if (update.status === "fulfilled") storeUpdate(update.value);
  if (state.update.phase === "updated") dismissLater("updated", UPDATED_NOTICE_MS);
  render();

  try {
    applyPermissions(await call("get_permissions"));
  } catch {}
  render();
  document.body.dataset.ready = "true";
}

start().catch(() => {});
