// Stands in for an installed program in the swap tests. Built as several variants (different
// bytes, different behaviour): it records which variant ran, its folder, the marker
// variable of its environment and its arguments, then stays up for 3 s or ends at once.
//
// Record (to $NIMBRA_SWAP_PROBE_RECORD, made whole by a rename): one line each for the
// variant, the working folder, $NIMBRA_SWAP_PROBE_MARK, then one line per argument.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (const char* record = std::getenv("NIMBRA_SWAP_PROBE_RECORD")) {
        const std::string partial = std::string(record) + ".part." + std::to_string(::getpid());
        {
            std::ofstream out(partial);
            out << NIMBRA_SWAP_PROBE_VARIANT << '\n' << std::filesystem::current_path().string() << '\n';
            const char* mark = std::getenv("NIMBRA_SWAP_PROBE_MARK");
            out << (mark ? mark : "") << '\n';
            for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        }
        std::rename(partial.c_str(), record);
    }
    if (NIMBRA_SWAP_PROBE_STAYS) std::this_thread::sleep_for(std::chrono::seconds(3));
    return NIMBRA_SWAP_PROBE_STAYS ? 0 : 3;
}
