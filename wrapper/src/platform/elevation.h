// Starting a program with the administrator's rights after the user confirmed it (on
// Linux through pkexec, which asks polkit and then becomes the program in its own process;
// on Windows through the "runas" prompt, which starts the program itself).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::platform {

struct ElevatedStart {
    // Linux: the whole argument vector; the first element is the elevation program itself.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> working_folder;
    // The program itself: on Linux the launched process counts as started once its command
    // line begins with this; on Windows the prompt starts it with `parameters`.
    std::filesystem::path program;
    // Windows: the program's parameter text, and whether its window stays hidden.
    std::string parameters{};
    bool hidden = false;
};

struct ElevationOutcome {
    enum class Kind {
        started,       // the program runs with the rights; nobody waits for it
        ended,         // the elevation program ended first: `code` is its exit code
        spawn_failed,  // could not even be started: `code` is the errno (on Windows the
                       // start's return value, which names the system's error)
        declined,      // the user said no at the prompt (Windows)
    };
    Kind kind = Kind::spawn_failed;
    int code = 0;
    int pid = 0;  // the started process (the elevation program that became the program)
};

// Starts `start.argv` with standard input, output and error on the null device and waits,
// polling every 20 ms, until it either runs `start.program` or ends. The child is reaped in
// the background. Blocks for as long as the confirmation takes.
ElevationOutcome launch_elevated(const ElevatedStart& start);

}  // namespace nimbra::platform
