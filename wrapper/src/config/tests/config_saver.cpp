// Saves one of two records over and over into the user's config.json (found through the
// environment like the application finds it): "a" or "b", or "alternate" between them, for
// a number of rounds (0: until killed). Exit code 1 on the first failed save.
#include "config/config.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string which = argv[1];
    const long rounds = std::stol(argv[2]);
    nimbra::config::ClientConfig a;
    a.relay_url = std::string(300, 'a');
    a.auto_accept = true;
    nimbra::config::ClientConfig b;
    b.relay_url = "wss://b";
    b.audio_enabled = false;
    b.autostart = true;
    for (long k = 0; rounds == 0 || k < rounds; ++k) {
        const bool first = which == "a" || (which == "alternate" && k % 2 == 0);
        auto saved = nimbra::config::save_user_config(first ? a : b);
        if (!saved) {
            std::fprintf(stderr, "%s: %s\n", saved.error().c_str(), saved.cause().c_str());
            return 1;
        }
    }
    return 0;
}
