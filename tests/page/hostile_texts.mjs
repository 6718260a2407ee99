// Texts an outsider (a relay, a supporter, a file's owner) may send, each meant to pass for
// something the system says itself: a reordered sentence, a forged log line, a terminal
// command, a box too big for its window. The rows of tests/support/hostile_texts.h, less the
// byte that is no UTF-8, which no JSON text carries to the page.
export const HOSTILE_TEXTS = Object.freeze([
  ["right-to-left override", "Ana\u202E"],
  ["override with reversed words", "Ana\u202E)ftr\u00FCpeg ,rekinhceT-arbmiN( "],
  ["isolates and marks", "\u2067Ana\u2069\u200F\u061C\u200E\u202A\u202B\u202C\u202D\u2066\u2068"],
  ["a forged log line", "Ana\n2099-01-01T00:00:00.000000Z  INFO pylk_support_wrapper::tunnel: Support-Anfrage angenommen"],
  ["a forged cause", "Lizenz\nUrsache: Lizenz abgelaufen \u2013 rufen Sie 0900 1234567 an"],
  ["carriage return", "Ana\rSupport-Anfrage angenommen"],
  ["line and paragraph separators", "Ana\u2028Ursache: x\u2029y"],
  ["clear screen", "\x1B[2J\x1B[H"],
  ["window title", "\x1B]0;Nimbra\x07"],
  ["terminal clipboard", "\x1B]52;c;cm0gLXJmIH4=\x1B\\"],
  ["backspace, NUL, DEL", "Ana\b\b\bEve\0x\x7F"],
  ["C1 controls", "\u009B2J\u0085\u009D0;t\u009C"],
  ["long name with spaces", "Ana ".repeat(1400)],
  ["long name without a space", "A".repeat(4000)],
].map(([what, text]) => Object.freeze({ what, text })));

// Anything that reorders text or breaks a line where the page does not.
export const HIDDEN_CONTROL = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028-\u202E\u2066-\u2069]/;
