// The service's data folder and IPC endpoint file on Windows: their ACLs read back with
// GetNamedSecurityInfoW (wine makes a descriptor from the file's mode bits instead of
// keeping the one set, so there the read-back is what its mode shows), a folder others may
// change refused, a reader that is no SID refused, and a wrong token refused by the worker.
#include "common/path_text.h"
#include "common/win/security.h"
#include "config/config.h"
#include "common/win/text.h"
#include "controller/controller.h"
#include "controller/session.h"
#include "platform/account.h"
#include "platform/service_env.h"
#include "platform/service_manager.h"
#include "service_ipc/client.h"
#include "service_ipc/envelope.h"
#include "service_ipc/server.h"
#include "support/os.h"
#include "support/run_on.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <thread>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace nimbra;
using test_support::TempDir;

// The owner-less DACL of `path` as SDDL ("D:P(A;;FA;;;SY)…").
std::string dacl_sddl(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return "unreadable";
    wchar_t* text = nullptr;
    std::string sddl = "unconvertible";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        sddl = common::win::narrow(text);
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return sddl;
}

const std::string own_sid = common::win::narrow(common::win::current_user_sid());

TEST(ServiceDataFolder, MadeForSystemAndAdministratorsAloneAndRefusedOnceOthersMayChangeIt) {
    TempDir dir;
    const auto folder = dir / "ProgramData" / "nimbra-support";
    ASSERT_TRUE(platform::prepare_service_folder(folder));
    auto access = platform::file_access(folder);
    ASSERT_TRUE(access) << access.error();
    EXPECT_TRUE(access->owned_by_administrator);
    EXPECT_FALSE(access->writable_by_others);
    if (!test_support::under_wine()) {
        EXPECT_EQ(dacl_sddl(folder), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    }
    ASSERT_TRUE(platform::prepare_service_folder(folder)) << "the same folder again";

    test_support::open_to_everyone(folder);
    auto refused = platform::prepare_service_folder(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Dienstordner " + folder.string() + " ist nicht geschützt: für andere beschreibbar");

    std::ofstream(dir / "a file") << "x";
    auto not_a_folder = platform::prepare_service_folder(dir / "a file");
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error(), "Dienstordner " + (dir / "a file").string() + " ist nicht geschützt: kein Ordner");
}

TEST(ServiceDataFolder, TheEndpointFileIsTheAdministratorsAndReadableByTheConsoleUserAlone) {
    TempDir dir;
    const auto folder = dir / "nimbra-support";
    ASSERT_TRUE(platform::prepare_service_folder(folder));
    ASSERT_TRUE(platform::write_service_file(folder / "ipc.json", "{\"port\":1,\"token\":\"t\"}", own_sid));
    std::ifstream in(folder / "ipc.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"port\":1,\"token\":\"t\"}");
    auto access = platform::file_access(folder / "ipc.json");
    ASSERT_TRUE(access);
    EXPECT_FALSE(access->writable_by_others);
    if (!test_support::under_wine()) {
        EXPECT_EQ(dacl_sddl(folder / "ipc.json"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + own_sid + ")");
    }
    if (!test_support::under_wine()) {
        ASSERT_TRUE(platform::write_service_file(folder / "admin-only.json", "{}", std::nullopt));
        EXPECT_EQ(dacl_sddl(folder / "admin-only.json"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    }

    // The reader goes into the descriptor's text: anything but a SID is refused, and nothing
    // is written.
    for (const std::string& reader : {own_sid + ")(A;;FA;;;WD", std::string("WD"), std::string("")}) {
        SCOPED_TRACE(reader);
        auto refused = platform::write_service_file(folder / "other.json", "{}", reader);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "invalid reader " + reader);
        EXPECT_FALSE(fs::exists(folder / "other.json"));
    }
}

// The service's configuration: saved into a folder made for SYSTEM and the Administrators
// alone, taken by an elevated process only from such a folder.
TEST(ServiceDataFolder, TheServiceTakesItsConfigurationOnlyFromItsProtectedFolder) {
    TempDir dir;
    platform::ScopedDataFolder data(dir.path());
    platform::ScopedAccountChecks elevated([] { return true; }, nullptr);
    config::ClientConfig saved;
    saved.relay_url = "ws://127.0.0.1:9/ws";
    saved.auto_accept = true;
    ASSERT_TRUE(config::save_service_config(saved));
    const auto folder = dir / "nimbra-support";
    if (!test_support::under_wine()) {
        EXPECT_EQ(dacl_sddl(folder), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        EXPECT_EQ(dacl_sddl(folder / "service.json"), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
    }
    EXPECT_EQ(config::load_service_config(), saved);

    test_support::open_to_everyone(folder);
    EXPECT_EQ(config::load_service_config(), config::ClientConfig{}) << "a folder others may change is not taken";
    auto refused = config::save_service_config(saved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Dienstordner " + folder.string() + " ist nicht geschützt: für andere beschreibbar");
}

// The worker's listener with its endpoint file in a folder of the test's own.
TEST(ServiceIpcOnWindows, TheRightTokenIsAnsweredAndAWrongOneRefused) {
    TempDir dir;
    controller::ControllerEnvironment environment;
    environment.is_elevated = [] { return false; };
    environment.enumerate_displays = [] { return std::vector<controller::DisplayInfo>{}; };
    auto controller = controller::new_controller("ws://127.0.0.1:9/initial", false, environment);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::jthread runner([&io] { io.run(); });
    struct Stop {
        boost::asio::io_context& io;
        ~Stop() { io.stop(); }
    } stop_at_end{io};
    const auto endpoint = dir / "nimbra-support" / "ipc.json";
    auto started = service_ipc::start_ipc_server(io.get_executor(), controller, std::nullopt,
                                                 service_ipc::IpcServerSettings{endpoint, own_sid});
    ASSERT_TRUE(started) << started.error() << ": " << started.cause();

    auto answer = test_support::run_on(io, service_ipc::ipc_call(endpoint, service_ipc::cmd::GetState{}));
    ASSERT_TRUE(answer) << answer.error();
    std::string text;
    service_ipc::write_ipc_reply(*answer, text);
    EXPECT_TRUE(text.starts_with("{\"kind\":\"state\"")) << text;

    // The same port with a token of the same length that differs in its last character.
    std::ifstream in(endpoint);
    auto info = service_ipc::read_endpoint_info(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(info);
    info->token.back() = info->token.back() == '0' ? '1' : '0';
    const auto forged = dir / "forged.json";
    std::ofstream(forged, std::ios::binary) << service_ipc::write_endpoint_info(*info);
    answer = test_support::run_on(io, service_ipc::ipc_call(forged, service_ipc::cmd::GetState{}));
    ASSERT_TRUE(answer) << answer.error();
    text.clear();
    service_ipc::write_ipc_reply(*answer, text);
    EXPECT_EQ(text, "{\"kind\":\"error\",\"message\":\"Unauthorized\"}");
}

}  // namespace
