// The program the Windows service tests install in place of Nimbra-Support:
//   --service          the real service process (dispatcher, console worker, Ctrl+Alt+Del),
//                      its worker this program again with "--service-worker", its endpoint
//                      file "ipc.json" beside this program; Ctrl+Alt+Del goes to the stand-in
//                      "sas.dll" beside this program when the test put one there
//   --service-worker   a stand-in worker: writes "workers/<pid>" beside this program (its
//                      console session, whether it runs as LocalSystem, its command line);
//                      for each "workers/<pid>.ask" that appears it asks for Ctrl+Alt+Del
//                      and writes "ok" or the error to "workers/<pid>.sas"; runs until killed.
//                      Where the service runs as the user (wine), a file "as-local-system"
//                      beside this program makes the worker's LocalSystem check answer yes
#include "common/path_text.h"
#include "platform/child_process.h"
#include "platform/sas.h"
#include "win/sas_library.h"
#include "win_service/secure_attention.h"
#include "win_service/service_env.h"
#include "win_service/service_process.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path beside_me(const char* name) {
    auto self = nimbra::platform::current_executable();
    return self ? self->parent_path() / name : fs::path(name);
}

void write_atomically(const fs::path& path, const std::string& text) {
    const auto tmp = fs::path(path.wstring() + L".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    std::error_code ec;
    fs::rename(tmp, path, ec);
}

int stand_in_worker() {
    const auto workers = beside_me("workers");
    std::error_code ec;
    fs::create_directories(workers, ec);
    const auto pid = std::to_string(::GetCurrentProcessId());
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    std::string record = "session=" + std::to_string(session) + "\n";
    record += std::string("local_system=") + (nimbra::win_service::is_local_system() ? "yes" : "no") + "\n";
    char desktop[256] = {};
    DWORD size = 0;
    ::GetUserObjectInformationA(::GetThreadDesktop(::GetCurrentThreadId()), UOI_NAME, desktop, sizeof desktop - 1,
                                &size);
    record += std::string("desktop=") + desktop + "\n";
    const std::wstring line = ::GetCommandLineW();
    record += "command=" + std::string(line.begin(), line.end()) + "\n";
    write_atomically(workers / common::path_from_utf8(pid), record);
    const auto ask = workers / common::path_from_utf8(pid + ".ask");
    for (;;) {
        if (fs::exists(ask, ec)) {
            fs::remove(ask, ec);
            std::optional<nimbra::win_service::ScopedAccountChecks> pretend;
            if (fs::exists(beside_me("as-local-system"), ec)) pretend.emplace(nullptr, [] { return true; });
            auto requested = nimbra::win_service::request_sas();
            write_atomically(workers / common::path_from_utf8(pid + ".sas"),
                             requested ? std::string("ok") : requested.error());
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--service") {
        auto system = nimbra::win_service::real_service_process();
        system.ipc_endpoint = beside_me("ipc.json");
        system.raise_secure_attention = [](const std::string& session) -> common::Result<void> {
            const auto stand_in = beside_me("sas.dll");
            if (!fs::exists(stand_in)) return nimbra::platform::raise_secure_attention(session);
            HMODULE library = ::LoadLibraryW(stand_in.c_str());
            if (!library) return common::make_error("LoadLibraryW(stand-in sas.dll) failed");
            auto sent = nimbra::platform::win::call_send_sas(library);
            ::FreeLibrary(library);
            return sent;
        };
        auto ran = nimbra::win_service::run_service_dispatcher(system);
        if (!ran) std::printf("%s\n", ran.error().c_str());
        return ran ? 0 : 1;
    }
    if (mode == "--service-worker") return stand_in_worker();
    return 2;
}
