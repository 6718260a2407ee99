// Swapping a prepared update into the installation folder and starting the new version; and
// removing what earlier swaps left behind.
//
// Every new file is first written in full beside its target ("<target>.new", flushed), then
// the target is kept as "<target>.old" and the staged file takes its place. On Linux the
// backup is a second name and the staged file is renamed over the target in one step. On
// Windows, which renames a running program's file but never replaces it, the target is
// renamed aside and the staged file renamed in, one rename after the other. Either way each
// file is whole, old or new, at every moment (a killed process or a power cut included), and
// the next start finishes or undoes a pair left half done. Every failure puts the backups
// back.
//
//   auto done = co_await apply_update_blocking(pool, prepared, relay_url, read_only, device_id);
//   if (!done) show(done.error());   // on success the new version runs; end this process
//
// The same in two steps, so that the copies are made while the session still runs:
//   auto staged = co_await stage_update_blocking(pool, prepared, files);   // nothing changed yet
//   if (!staged) return show(staged.error());
//   stop_the_session();
//   auto done = co_await swap_and_restart_blocking(pool, std::move(*staged), relay_url, read_only, device_id);
#pragma once

#include "common/blocking.h"
#include "common/result.h"
#include "platform/update_files.h"
#include "updater/download.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::updater {

inline constexpr std::string_view old_suffix = ".old";
inline constexpr std::string_view staged_suffix = ".new";
inline constexpr std::string_view update_folder_prefix = "nimbra-update-";

// How often and how far apart the server's swap is tried (Windows refuses it while the
// server still runs).
inline constexpr int server_attempts = 8;
inline constexpr std::chrono::milliseconds server_retry_pause{150};
// A new version that ends this soon after its start did not start.
inline constexpr std::chrono::milliseconds relaunch_watch{2000};

// "Quelle: {}" with the update's URL for the user-visible log, which also travels over the
// IPC: a user name and password in it show as "***".
std::string update_source_detail(std::string_view url);

// The seam through which the product's update flows (the window's and the service's) swap
// the installed programs, asked for once by each update as it begins: the system itself,
// unless a test build of the program set a source of its own before its main ran (the update
// road tests' faults, which a test may write after the program started). The start's
// clean-up always works on the system itself.
using SwapFilesSource = platform::SwapFiles& (*)();
platform::SwapFiles& update_swap_files();
void set_update_swap_files(SwapFilesSource source);

// The new version's arguments after its path.
std::vector<std::string> relaunch_arguments(std::string_view relay_url, std::string_view device_id,
                                            std::string_view version, bool read_only);

// Swaps in the new programs of `update` (the package itself when it is a file, else
// "Nimbra Support.exe" and "pylk.exe" of that folder), starts the new version with
// `relaunch_arguments`, watches it for `relaunch_watch` and removes `update.temp_dir`.
// Blocks. The applying process keeps a shared lock on the backup of its executable until
// it ends, so that the new version's clean-up leaves the backups alone meanwhile.
common::Result<void> apply_update_and_restart(const PreparedUpdate& update, const std::string& relay_url,
                                              bool read_only, const std::string& device_id);
common::Result<void> apply_update_and_restart(const PreparedUpdate& update, const std::string& relay_url,
                                              bool read_only, const std::string& device_id, platform::SwapFiles& files);

// The new files of an update written in full beside their targets and flushed, and the lock
// on the running executable taken; the installed programs are untouched. Dropped without
// a swap, it removes the staged files again.
class StagedUpdate {
public:
    struct Parts;
    explicit StagedUpdate(std::unique_ptr<Parts> parts);
    StagedUpdate(StagedUpdate&&) noexcept;
    StagedUpdate& operator=(StagedUpdate&&) noexcept;
    ~StagedUpdate();

    // Taken by swap_and_restart.
    std::unique_ptr<Parts> take();

private:
    std::unique_ptr<Parts> parts_;
};

// The first half of apply_update_and_restart: removes leftovers of an earlier swap and stages
// the new files. A failure changes nothing and leaves no staged file.
common::Result<StagedUpdate> stage_update(const PreparedUpdate& update, platform::SwapFiles& files);
// The second half: backups, swap, start, watch and the removal of `temp_dir`, as
// apply_update_and_restart. Every failure puts the old programs back and removes the staged
// files.
common::Result<void> swap_and_restart(StagedUpdate staged, const std::string& relay_url, bool read_only,
                                      const std::string& device_id);

// The two halves as tasks on `pool`; a task that throws or is cancelled gives
// "Interner Update-Fehler: " and its description.
boost::asio::awaitable<common::Result<StagedUpdate>> stage_update_blocking(common::BlockingPool& pool,
                                                                           PreparedUpdate update,
                                                                           platform::SwapFiles& files);
boost::asio::awaitable<common::Result<void>> swap_and_restart_blocking(common::BlockingPool& pool, StagedUpdate staged,
                                                                       std::string relay_url, bool read_only,
                                                                       std::string device_id);

// apply_update_and_restart as one task on `pool`. A task that throws or is cancelled gives
// "Interner Update-Fehler: " and its description.
boost::asio::awaitable<common::Result<void>> apply_update_blocking(common::BlockingPool& pool, PreparedUpdate update,
                                                                   std::string relay_url, bool read_only,
                                                                   std::string device_id);
boost::asio::awaitable<common::Result<void>> apply_update_blocking(common::BlockingPool& pool, PreparedUpdate update,
                                                                   std::string relay_url, bool read_only,
                                                                   std::string device_id, platform::SwapFiles& files);

// The new service executable of a prepared update: the package itself when it is a file,
// else "Nimbra Support.exe" in its folder.
std::filesystem::path new_service_executable(const PreparedUpdate& update);

// Starts the service's restart with the installed executable, without waiting for it.
using ServiceRestart = std::function<common::Result<void>(const std::filesystem::path& installed)>;

// Swaps `new_executable` in at `installed` the same staged way, then starts the restart and,
// once it started, keeps a shared lock on the backup until this process ends, as
// apply_update_and_restart does. The restart is
// `restart`, or when empty the installed executable with "--restart-service" spawned through
// `files`. A restart that cannot be started is a failure ("Dienst-Neustart konnte nicht
// gestartet werden"); the new binary stays then.
// `download_folder` (when given) is removed once the new binary is in place and before the
// restart starts: the restart ends this process, and nothing else would remove it until a
// start long after.
common::Result<void> replace_service_binary(const std::filesystem::path& new_executable,
                                            const std::filesystem::path& installed, platform::SwapFiles& files,
                                            const ServiceRestart& restart = {},
                                            const std::filesystem::path& download_folder = {});

// replace_service_binary of `new_service_executable(update)`, with `update.temp_dir` as the
// download folder, as one task on `pool`; a task that throws gives "Interner Update-Fehler: "
// and its description.
boost::asio::awaitable<common::Result<void>> replace_service_binary_blocking(common::BlockingPool& pool,
                                                                             PreparedUpdate update,
                                                                             std::filesystem::path installed);
boost::asio::awaitable<common::Result<void>> replace_service_binary_blocking(common::BlockingPool& pool,
                                                                             PreparedUpdate update,
                                                                             std::filesystem::path installed,
                                                                             platform::SwapFiles& files,
                                                                             ServiceRestart restart = {});

struct CleanupSettings {
    // Where the update folders are; the account's temporary folder when empty.
    std::filesystem::path temp_root;
    std::chrono::seconds max_age{600};
    // The clock's reading to count the age from; the present when not set.
    std::optional<std::filesystem::file_time_type> now;
};

// At every start: removes the running executable's and the server's ".old" and ".new" files
// (unless the process that made them still lives and holds its backup lock) and this user's
// update folders last written more than `max_age` ago. Never fails, logs nothing.
void cleanup_old_binaries();
void cleanup_old_binaries(platform::SwapFiles& files, const CleanupSettings& settings);

// Puts the backup of `executable` ("<executable>.old") back under its name when nothing has
// that name: a swap that sets the program aside before the new one is renamed in (Windows),
// ended between the two renames. The service calls it before it starts a worker, the
// program's next start there: the worker that swaps is the one that may have been ended.
// Whether the program is there afterwards.
bool restore_set_aside_program(const std::filesystem::path& executable,
                               platform::SwapFiles& files = platform::real_swap_files());

// Lets go of the backup locks this process holds (tests that apply more than once).
void release_backup_locks();

}  // namespace nimbra::updater
