// Linked into the update tests' builds of the program (0.5.2 and 0.6.0), never into the
// product: their updates swap through a FaultySwapFiles whose rules (one a line, as
// nimbra-driver's --fault takes them, e.g. "kill-after:aside:Nimbra-Support.exe.old") come
// from the file "swap-faults.txt" beside the running program. A file, not the environment:
// the service's worker is started by the service manager, whose environment a test does not
// reach. The file is read as each update begins, not at the program's start: the worker
// already runs when a test writes it. Without the file the update swaps through the system
// itself.
#include "platform/child_process.h"
#include "updater/apply.h"
#include "updater/testing/faulty_swap_files.h"

#include <fstream>
#include <string>

namespace {

nimbra::platform::SwapFiles& files_for_this_update() {
    const auto program = nimbra::platform::current_executable();
    if (!program) return nimbra::platform::real_swap_files();
    std::ifstream in(program->parent_path() / "swap-faults.txt");
    if (!in) return nimbra::platform::real_swap_files();
    // Lives as long as the process: the update holds on to it (one per update that found the
    // file, a handful in a test).
    auto* files = new nimbra::updater::testing::FaultySwapFiles();
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) (void)files->add_rule(line);
    }
    return *files;
}

bool take_fault_rules() {
    nimbra::updater::set_update_swap_files(&files_for_this_update);
    return true;
}

[[maybe_unused]] const bool fault_rules_taken = take_fault_rules();

}  // namespace
