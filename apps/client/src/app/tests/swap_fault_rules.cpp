// Linked into the update tests' builds of the program (0.5.2 and 0.6.0), never into the
// product: their updates swap through a FaultySwapFiles whose rules (one a line, as
// nimbra-driver's --fault takes them, e.g. "kill-after:aside:Nimbra-Support.exe.old") come
// from the file "swap-faults.txt" beside the running program. A file, not the environment:
// the service's worker is started by the service manager, whose environment a test does not
// reach. Without the file the updates swap through the system itself.
#include "platform/child_process.h"
#include "updater/apply.h"
#include "updater/testing/faulty_swap_files.h"

#include <fstream>
#include <string>

namespace {

bool take_fault_rules() {
    const auto program = nimbra::platform::current_executable();
    if (!program) return false;
    std::ifstream in(program->parent_path() / "swap-faults.txt");
    if (!in) return false;
    // Lives as long as the process: the flows hold on to it.
    auto* files = new nimbra::updater::testing::FaultySwapFiles();
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) (void)files->add_rule(line);
    }
    nimbra::updater::set_update_swap_files(*files);
    return true;
}

[[maybe_unused]] const bool fault_rules_taken = take_fault_rules();

}  // namespace
