// What a local page of window "main" gets for its calls, in the real window and through the
// test bridge alike (both with the stand-in command table): [command, arguments, the answer
// as the page sees it, {ok} or {err, type}].
const refused = (err) => ({ err, type: "string" });
const acl = (cmd) => refused(`Command ${cmd} not allowed by ACL`);

export const MAIN_WINDOW_CALLS = [
  ["echo", { a: 1, b: ["x"], text: "grüße" }, { ok: { a: 1, b: ["x"], text: "grüße" } }],
  ["deferred_echo", { later: true }, { ok: { later: true } }],
  ["get_permissions", {}, { ok: { platform: "windows" } }],
  ["plugin:event|listen", { event: "update-state", handler: 99 }, { ok: 99 }],
  ["plugin:app|version", {}, { ok: "0.5.2" }],
  ["plugin:app|name", {}, { ok: "Nimbra Support" }],
  ["plugin:app|identifier", {}, { ok: "de.nimbra.fernhilfe" }],
  ["plugin:window|title", {}, { ok: "Nimbra Support" }],
  ["fail", {}, refused("plain failure text")],
  ["drop", {}, refused("the command ended without an answer")],
  ["no_such_command", {}, refused("Command no_such_command not found")],
  ["plugin:window|set_title", { title: "x" }, acl("plugin:window|set_title")],
  ["plugin:app|exit", { code: 0 }, acl("plugin:app|exit")],
  ["plugin:window|close", {}, acl("plugin:window|close")],
  ["plugin:webview|create_webview", {}, acl("plugin:webview|create_webview")],
  ["plugin:app|app_show", {}, acl("plugin:app|app_show")],
  ["plugin:app|default_window_icon", {}, acl("plugin:app|default_window_icon")],
  ["plugin:Event|listen", { event: "update-state", handler: 1 }, acl("plugin:Event|listen")],
  ["plugin:webview|internal_toggle_devtools", {},
    refused("Command plugin:webview|internal_toggle_devtools is not supported by this shell")],
  ["plugin:event|listen", {}, refused("invalid args `event` for command `plugin:event|listen`: missing")],
  ["plugin:event|listen", { event: 5, handler: 1 }, refused("invalid args `event` for command `plugin:event|listen`: expected a string")],
  ["plugin:event|listen", { event: "update-state", handler: "one" },
    refused("invalid args `handler` for command `plugin:event|listen`: expected a handler number")],
  ["plugin:window|title", { label: 7 }, refused("invalid args `label` for command `plugin:window|title`: expected a string")],
  ["set_tooltip", { text: false }, refused("invalid args `text` for command `set_tooltip`: expected a string")],
];

// A remote page gets the refusal for everything, the application's commands and listen too.
export const REMOTE_PAGE_CALLS = [
  ["get_permissions", {}, acl("get_permissions")],
  ["no_such_command", {}, acl("no_such_command")],
  ["plugin:event|listen", { event: "update-state", handler: 1 }, acl("plugin:event|listen")],
  ["plugin:app|version", {}, acl("plugin:app|version")],
];
