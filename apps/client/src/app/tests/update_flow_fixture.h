// The update flows against the real controller (its sessions run the pylk stand-in and the
// scripted tunnel), our relay on loopback serving a ZIP package of small programs that
// record how they were started, and a temporary installation folder with the old ones.
#pragma once

#include "app/tests/app_fixture.h"
#include "platform/update_files.h"
#include "proxy_connect/tests/fake_sources.h"
#include "relay.h"
#include "support/build_file.h"
#include "support/temp_dir.h"
#include "updater/apply.h"
#include "updater/sha256.h"
#include "updater/testing/faulty_swap_files.h"

#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace nimbra::app::test {

namespace fs = std::filesystem;

inline std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The started programs write their record here (one folder per test process; the variable
// is set before any thread runs).
inline const fs::path& probe_record() {
    static const test_support::TempDir folder;
    static const fs::path record = [] {
        fs::path path = folder.path() / "started";
        ::setenv("NIMBRA_SWAP_PROBE_RECORD", path.c_str(), 1);
        return path;
    }();
    return record;
}
inline const bool probe_record_set = !probe_record().empty();

// The record's lines: variant, folder, marker, then the arguments.
inline std::vector<std::string> recorded_start() {
    std::vector<std::string> lines;
    std::ifstream in(probe_record());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class UpdateFlowFixture : public AppFixture {
protected:
    UpdateFlowFixture() {
        relay::RelayOptions options;
        options.update_dir = serve_.path();
        auto started = relay::Relay::start(options);
        if (!started) throw std::runtime_error("the relay did not start: " + started.error());
        relay_ = std::move(*started);
        download_.http.environment = &environment_;
        download_.http.total_timeout = std::chrono::seconds(60);
        download_.temp_root = temp_.path();
        fs::remove(probe_record());
    }
    ~UpdateFlowFixture() override { updater::release_backup_locks(); }

    // "0.6.0" as a ZIP of "Nimbra Support.exe" (the new probe) and "pylk.exe", served as
    // /downloads/pkg.zip; the update as a check would have found it.
    AvailableUpdate publish_package(std::string notes = "Neu") {
        const fs::path zip_path = scratch_.path() / "pkg.zip";
        int error = 0;
        zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!z) throw std::runtime_error("zip_open failed");
        const std::string client = file_bytes(NIMBRA_SWAP_PROBE_NEW);
        for (const auto& [name, content] :
             {std::pair<const char*, const std::string*>{"Nimbra Support.exe", &client}, {"pylk.exe", &new_server}}) {
            zip_source_t* source = zip_source_buffer(z, content->data(), content->size(), 0);
            zip_file_add(z, name, source, ZIP_FL_ENC_UTF_8);
        }
        if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
        const std::string package = file_bytes(zip_path);
        put_file(serve_.path() / "pkg.zip", package);

        AvailableUpdate update;
        update.current_version = "0.5.2";
        update.version = "0.6.0";
        update.notes = std::move(notes);
        update.url = relay_->http_url() + "/downloads/pkg.zip";
        update.filename = "pkg.zip";
        update.sha256 = updater::sha256_hex(package);
        update.size = package.size();
        return update;
    }

    // Installs the old programs at `program` and "pylk.exe" beside it, and makes `program`
    // the running executable for the updater.
    void install_at(const fs::path& program) {
        fs::create_directories(program.parent_path());
        put_file(program, file_bytes(NIMBRA_SWAP_PROBE_OLD));
        put_file(program.parent_path() / "pylk.exe", old_server);
        running_as(program);
    }
    void running_as(const fs::path& program) {
        executable_.reset();
        executable_.emplace([program] { return common::Result<fs::path>(program); });
    }

    // A session as the page would start it, and a user log without its start's entry.
    void start_quietly(bool read_only, std::string relay_url = "wss://relay.invalid/support") {
        start_session(read_only, std::move(relay_url));
        runtime_.controller.clear_logs();
    }

    std::vector<fs::path> update_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp_.path())) found.push_back(entry.path());
        return found;
    }

    std::vector<controller::LogEntry> logs() const { return runtime_.controller.get_logs(); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(async_->context(), std::move(task), boost::asio::use_future).get();
    }

    const std::string old_server = "the old server", new_server = "the new server";
    test_support::TempDir serve_, temp_, scratch_, install_root_;
    proxy_connect::test::FakeEnvironment environment_;
    updater::DownloadSettings download_;
    std::unique_ptr<relay::Relay> relay_;
    std::shared_ptr<common::BlockingPool> pool_ = std::make_shared<common::BlockingPool>(1);
    std::optional<platform::ScopedRunningExecutable> executable_;
};

// What the flow tests take by name.
namespace update_flow {
using test::file_bytes;
using updater::testing::Fault;
using updater::testing::FaultySwapFiles;
namespace fs = std::filesystem;
inline const std::string checksum_text = "Pr\u00fcfsumme (SHA-256) des Update-Pakets stimmt nicht \u00fcberein";
}  // namespace update_flow

}  // namespace nimbra::app::test
