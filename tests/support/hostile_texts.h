// Texts an outsider (a relay, a supporter, a file's owner) may send, each meant to pass for
// something the system says itself: a reordered sentence, a forged log line, a terminal
// command, a box too big for its window. The same rows as tests/page/hostile_texts.mjs.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct HostileText {
    const char* what;
    std::string text;
};

inline const std::vector<HostileText>& hostile_texts() {
    static const std::vector<HostileText> rows = {
        {"right-to-left override", "Ana\u202E"},
        {"override with reversed words", "Ana\u202E)ftr\u00FCpeg ,rekinhceT-arbmiN( "},
        {"isolates and marks", "\u2067Ana\u2069\u200F\u061C\u200E\u202A\u202B\u202C\u202D\u2066\u2068"},
        {"a forged log line",
         "Ana\n2099-01-01T00:00:00.000000Z  INFO pylk_support_wrapper::tunnel: Support-Anfrage angenommen"},
        {"a forged cause", "Lizenz\nUrsache: Lizenz abgelaufen \u2013 rufen Sie 0900 1234567 an"},
        {"carriage return", "Ana\rSupport-Anfrage angenommen"},
        {"line and paragraph separators", "Ana\u2028Ursache: x\u2029y"},
        {"clear screen", "\x1B[2J\x1B[H"},
        {"window title", "\x1B]0;Nimbra\x07"},
        {"terminal clipboard", "\x1B]52;c;cm0gLXJmIH4=\x1B\\"},
        {"backspace, NUL, DEL", std::string("Ana\b\b\bEve\0x\x7F", 12)},
        {"C1 controls", "\u009B2J\u0085\u009D0;t\u009C"},
        {"raw C1 byte",
         "Ana\x9B"
         "2J"},
        {"long name with spaces",
         [] {
             std::string s;
             for (int i = 0; i < 1400; ++i) s += "Ana ";
             return s;
         }()},
        {"long name without a space", std::string(4000, 'A')},
    };
    return rows;
}

}  // namespace test_support
