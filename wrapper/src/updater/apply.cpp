#include "updater/apply.h"

#include "common/path_text.h"

#include "net/url.h"
#include "updater/package.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

namespace nimbra::updater {
namespace {

namespace fs = std::filesystem;
using platform::SwapFiles;

// The package's file names as paths: the program's, and pylk's beside it.
fs::path client_file() { return common::path_from_utf8(client_executable_name); }
fs::path server_file() { return common::path_from_utf8(server_executable_name); }

fs::path with_suffix(fs::path path, std::string_view suffix) {
    path += common::path_from_utf8(suffix);
    return path;
}

// Where update_swap_files takes its seam from; the system's own when none was set.
std::atomic<SwapFilesSource> chosen_swap_files{nullptr};

// The backup locks this process holds until it ends.
std::mutex locks_mutex;
std::vector<SwapFiles::Lock>& held_locks() {
    static auto* locks = new std::vector<SwapFiles::Lock>();
    return *locks;
}
void keep_lock(SwapFiles::Lock lock) {
    std::lock_guard guard(locks_mutex);
    held_locks().push_back(std::move(lock));
}

template <class T>
common::Error caused(std::string_view message, const common::Result<T>& failure) {
    return common::make_error(std::string(message), failure.error());
}

// One file of the installation being replaced: staged beside its target, backed up under a
// second name, then renamed over the target. What happened so far decides the rollback.
struct Replacement {
    fs::path source;
    fs::path target;
    bool existed = false;
    bool staged = false;
    bool backed_up = false;
    bool swapped = false;
    // The server's attempt under way: staging and swap share one count.
    int attempt = 1;

    fs::path staged_path() const { return with_suffix(target, staged_suffix); }
    fs::path backup_path() const { return with_suffix(target, old_suffix); }
};

class StagedSwap {
public:
    // Room for `count` files up front: the references `add` hands out stay valid.
    StagedSwap(SwapFiles& files, std::size_t count) : files_(files) { items_.reserve(count); }
    // A swap left by an exception is rolled back as well.
    ~StagedSwap() {
        try {
            roll_back();
        } catch (...) {}
    }
    StagedSwap(const StagedSwap&) = delete;
    StagedSwap& operator=(const StagedSwap&) = delete;

    // The new files stay: nothing is rolled back any more.
    void commit() { items_.clear(); }

    Replacement& add(fs::path source, fs::path target) {
        Replacement r;
        r.source = std::move(source);
        r.target = std::move(target);
        r.existed = files_.exists(r.target);
        items_.push_back(std::move(r));
        return items_.back();
    }

    // Leftovers of an earlier swap would stop the exclusive creation and the backup link.
    void remove_leftovers(const Replacement& r) {
        (void)files_.remove(r.backup_path());
        (void)files_.remove(r.staged_path());
    }

    common::Result<void> stage(Replacement& r) {
        auto copied = files_.stage_copy(r.source, r.staged_path(), {});
        if (!copied) {
            // No partial file is left behind.
            (void)files_.remove(r.staged_path());
            return copied;
        }
        r.staged = true;
        return {};
    }

    // A target that does not exist yet gets no backup: the rollback removes the new file.
    common::Result<void> back_up(Replacement& r) {
        if (!r.existed || r.backed_up) return {};
        auto kept = files_.set_aside(r.target, r.backup_path());
        if (!kept) return kept;
        r.backed_up = true;
        return {};
    }

    common::Result<void> swap(Replacement& r) {
        auto renamed = files_.rename(r.staged_path(), r.target);
        if (!renamed) return renamed;
        r.staged = false;
        r.swapped = true;
        return {};
    }

    // Each action's own failure is ignored; the rest still runs. The program goes back before
    // the server: a process ended in between leaves the server's backup, from which the next
    // start tells that the pair is to be undone (settle_interrupted_pair). The other way round
    // would leave the new program beside the old server and nothing to tell it by.
    void roll_back() {
        for (Replacement& r : items_) {
            if (r.swapped) {
                // The backup goes back over whatever stands at the target.
                if (r.backed_up) (void)files_.rename(r.backup_path(), r.target);
                else (void)files_.remove(r.target);
            } else if (r.backed_up) {
                // The target was never replaced: it still holds the file under its second name
                // (Linux), or the file was set aside and goes back (Windows).
                if (files_.exists(r.target)) (void)files_.remove(r.backup_path());
                else (void)files_.rename(r.backup_path(), r.target);
            }
            if (r.staged) (void)files_.remove(r.staged_path());
        }
        items_.clear();
    }

private:
    SwapFiles& files_;
    std::vector<Replacement> items_;
};

// The server's staging, or its backup and swap, tried up to `server_attempts` times in all:
// Windows refuses them while the old server still runs. The backup is made once; only a
// failed staging stages anew. The swap goes on with the attempt the staging ended in.
enum class ServerSteps { stage, swap };
common::Result<void> replace_server(StagedSwap& swap, Replacement& server, SwapFiles& files, ServerSteps steps) {
    while (true) {
        common::Result<void> done;
        if (!server.staged) done = swap.stage(server);
        if (done && steps == ServerSteps::swap) {
            done = swap.back_up(server);
            if (done) done = swap.swap(server);
        }
        if (done) return {};
        if (server.attempt >= server_attempts) return caused("pylk.exe konnte nicht aktualisiert werden", done);
        ++server.attempt;
        files.pause(server_retry_pause);
    }
}

// A swap ended from outside after the server's rename and before the program's (or in
// the rollback, after the program was put back) leaves the old program beside the new
// server. The program is the one that runs, so the server's backup goes back over the new
// server. The program's swap is done exactly when its backup exists and its staged file is
// gone. Where the program is set aside before the new one is renamed in (Windows), a swap
// ended between the two leaves no program at all: its backup goes back first. False when
// a file could not be put back: every leftover then stays for the next start to try again.
bool put_back_set_aside(SwapFiles& files, const fs::path& executable) {
    const fs::path program_backup = with_suffix(executable, old_suffix);
    if (files.exists(executable) || !files.exists(program_backup)) return true;
    return files.rename(program_backup, executable).ok();
}

bool settle_interrupted_pair(SwapFiles& files, const fs::path& executable) {
    const fs::path program_backup = with_suffix(executable, old_suffix);
    if (!put_back_set_aside(files, executable)) return false;
    if (!executable.has_parent_path()) return true;
    const fs::path server = executable.parent_path() / server_file();
    const fs::path server_backup = with_suffix(server, old_suffix);
    if (!files.exists(server_backup)) return true;
    const bool program_swapped = files.exists(program_backup) && !files.exists(with_suffix(executable, staged_suffix));
    if (program_swapped) return true;
    return files.rename(server_backup, server).ok();
}

std::string task_failure(const char* what) { return std::string("Interner Update-Fehler: ") + what; }

template <class Job, class R = std::invoke_result_t<Job&>>
boost::asio::awaitable<R> run_update_task(common::BlockingPool& pool, Job job) {
    try {
        auto done = co_await common::run_blocking(pool, std::move(job));
        co_return std::move(*done);
    } catch (const std::exception& e) {
        co_return common::make_error(task_failure(e.what()));
    } catch (...) {
        co_return common::make_error(task_failure("unbekannter Fehler"));
    }
}

}  // namespace

SwapFiles& update_swap_files() {
    const SwapFilesSource source = chosen_swap_files.load();
    return source ? source() : platform::real_swap_files();
}
void set_update_swap_files(SwapFilesSource source) { chosen_swap_files.store(source); }

std::string update_source_detail(std::string_view url) { return "Quelle: " + net::redact_credentials(url); }

std::vector<std::string> relaunch_arguments(std::string_view relay_url, std::string_view device_id,
                                            std::string_view version, bool read_only) {
    std::vector<std::string> args{"--relay",        std::string(relay_url), "--device-id", std::string(device_id),
                                  "--just-updated", std::string(version)};
    if (!read_only) args.emplace_back("--control");
    return args;
}

common::Result<void> apply_update_and_restart(const PreparedUpdate& update, const std::string& relay_url,
                                              bool read_only, const std::string& device_id) {
    return apply_update_and_restart(update, relay_url, read_only, device_id, platform::real_swap_files());
}

struct StagedUpdate::Parts {
    Parts(SwapFiles& seam, PreparedUpdate prepared) : files(seam), update(std::move(prepared)), swap(seam, 2) {}

    SwapFiles& files;
    PreparedUpdate update;
    fs::path executable;
    // Declared before the swap: a swap dropped unfinished is rolled back before the lock goes.
    std::optional<SwapFiles::Lock> lock;
    StagedSwap swap;
    Replacement* client = nullptr;
    Replacement* server = nullptr;

    common::Result<void> fail(common::Error error) {
        swap.roll_back();
        lock.reset();
        return error;
    }
};

StagedUpdate::StagedUpdate(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StagedUpdate::StagedUpdate(StagedUpdate&&) noexcept = default;
StagedUpdate& StagedUpdate::operator=(StagedUpdate&&) noexcept = default;
StagedUpdate::~StagedUpdate() = default;
std::unique_ptr<StagedUpdate::Parts> StagedUpdate::take() { return std::move(parts_); }

common::Result<StagedUpdate> stage_update(const PreparedUpdate& update, SwapFiles& files) {
    auto running = files.executable_path();
    if (!running) return common::make_error("Aktueller Programmpfad nicht ermittelbar", running.error());
    const fs::path executable = *running;
    const fs::path folder = executable.parent_path();
    if (folder.empty()) return common::make_error("Installationsordner nicht gefunden");

    std::error_code ec;
    const bool single_file = fs::is_regular_file(fs::symlink_status(update.package_path, ec));
    const fs::path new_executable = single_file ? update.package_path : update.package_path / client_file();

    auto parts = std::make_unique<StagedUpdate::Parts>(files, update);
    parts->executable = executable;
    StagedSwap& swap = parts->swap;
    parts->client = &swap.add(new_executable, executable);
    if (!single_file) parts->server = &swap.add(update.package_path / server_file(), folder / server_file());
    swap.remove_leftovers(*parts->client);
    // An executable package leaves "pylk.exe" alone, but not a leftover backup of it.
    if (parts->server) swap.remove_leftovers(*parts->server);
    else (void)files.remove(with_suffix(folder / server_file(), old_suffix));

    // Held on the running program's file, which becomes the backup: a clean-up that starts
    // meanwhile leaves the backups and the staged files alone.
    if (auto locked = files.lock_shared(executable)) parts->lock = std::move(*locked);

    if (auto staged = swap.stage(*parts->client); !staged)
        return parts->fail(caused("Neue Programmdatei konnte nicht kopiert werden", staged)).error_value();
    if (parts->server) {
        if (auto staged = replace_server(swap, *parts->server, files, ServerSteps::stage); !staged)
            return parts->fail(staged.error_value()).error_value();
    }
    return StagedUpdate(std::move(parts));
}

common::Result<void> swap_and_restart(StagedUpdate staged, const std::string& relay_url, bool read_only,
                                      const std::string& device_id) {
    auto parts = staged.take();
    if (!parts) return common::make_error("Neue Programmdatei konnte nicht kopiert werden", "nothing staged");
    SwapFiles& files = parts->files;
    StagedSwap& swap = parts->swap;

    if (parts->server) {
        if (auto replaced = replace_server(swap, *parts->server, files, ServerSteps::swap); !replaced)
            return parts->fail(replaced.error_value());
    }
    // The executable last: a process killed before this point still starts the old version,
    // which offers the update again. Its backup right before its swap: where the backup sets
    // the program aside (Windows), its name stands empty from one rename to the next only.
    if (auto backed_up = swap.back_up(*parts->client); !backed_up)
        return parts->fail(caused("Laufende Programmdatei konnte nicht verschoben werden", backed_up));
    if (auto swapped = swap.swap(*parts->client); !swapped)
        return parts->fail(caused("Neue Programmdatei konnte nicht kopiert werden", swapped));
    (void)files.sync_folder(parts->executable.parent_path());

    const auto args = relaunch_arguments(relay_url, device_id, parts->update.version, read_only);
    auto started = files.spawn(parts->executable, args);
    if (!started) return parts->fail(caused("Aktualisierte Version konnte nicht neu gestartet werden", started));
    if (auto status = files.ended_within(*started, relaunch_watch)) {
        return parts->fail(common::make_error("Aktualisierte Version konnte nicht neu gestartet werden",
                                              fmt::format("ended at once (wait status {})", *status)));
    }

    swap.commit();
    (void)files.remove_folder(parts->update.temp_dir);
    if (parts->lock) keep_lock(std::move(*parts->lock));
    return {};
}

common::Result<void> apply_update_and_restart(const PreparedUpdate& update, const std::string& relay_url,
                                              bool read_only, const std::string& device_id, SwapFiles& files) {
    auto staged = stage_update(update, files);
    if (!staged) return staged.error_value();
    return swap_and_restart(std::move(*staged), relay_url, read_only, device_id);
}

boost::asio::awaitable<common::Result<void>> apply_update_blocking(common::BlockingPool& pool, PreparedUpdate update,
                                                                   std::string relay_url, bool read_only,
                                                                   std::string device_id) {
    return apply_update_blocking(pool, std::move(update), std::move(relay_url), read_only, std::move(device_id),
                                 platform::real_swap_files());
}

boost::asio::awaitable<common::Result<void>> apply_update_blocking(common::BlockingPool& pool, PreparedUpdate update,
                                                                   std::string relay_url, bool read_only,
                                                                   std::string device_id, SwapFiles& files) {
    auto job = [update = std::move(update), relay_url = std::move(relay_url), read_only,
                device_id = std::move(device_id),
                &files] { return apply_update_and_restart(update, relay_url, read_only, device_id, files); };
    auto result = co_await run_update_task(pool, std::move(job));
    co_return result;
}

boost::asio::awaitable<common::Result<StagedUpdate>> stage_update_blocking(common::BlockingPool& pool,
                                                                           PreparedUpdate update, SwapFiles& files) {
    auto job = [update = std::move(update), &files] { return stage_update(update, files); };
    auto result = co_await run_update_task(pool, std::move(job));
    co_return result;
}

boost::asio::awaitable<common::Result<void>> swap_and_restart_blocking(common::BlockingPool& pool, StagedUpdate staged,
                                                                       std::string relay_url, bool read_only,
                                                                       std::string device_id) {
    auto job = [staged = std::make_shared<StagedUpdate>(std::move(staged)), relay_url = std::move(relay_url), read_only,
                device_id = std::move(device_id)] {
        return swap_and_restart(std::move(*staged), relay_url, read_only, device_id);
    };
    auto result = co_await run_update_task(pool, std::move(job));
    co_return result;
}

fs::path new_service_executable(const PreparedUpdate& update) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(update.package_path, ec))) return update.package_path;
    return update.package_path / client_file();
}

common::Result<void> replace_service_binary(const fs::path& new_executable, const fs::path& installed, SwapFiles& files,
                                            const ServiceRestart& restart, const fs::path& download_folder) {
    // Held on the installed program's file, which becomes the backup, as the window's swap
    // holds it: a start's clean-up meanwhile (the restart's own included) leaves the backup
    // and the staged file alone. Declared before the swap, so that a rollback comes first.
    std::optional<SwapFiles::Lock> lock;
    StagedSwap swap(files, 1);
    Replacement& service = swap.add(new_executable, installed);
    swap.remove_leftovers(service);
    if (auto locked = files.lock_shared(installed)) lock = std::move(*locked);
    if (auto staged = swap.stage(service); !staged) {
        swap.roll_back();
        return caused("Neues Dienst-Binary konnte nicht kopiert werden", staged);
    }
    if (auto backed_up = swap.back_up(service); !backed_up) {
        swap.roll_back();
        return caused("Laufendes Dienst-Binary konnte nicht verschoben werden", backed_up);
    }
    if (auto swapped = swap.swap(service); !swapped) {
        swap.roll_back();
        return caused("Neues Dienst-Binary konnte nicht kopiert werden", swapped);
    }
    swap.commit();
    if (!installed.parent_path().empty()) (void)files.sync_folder(installed.parent_path());
    if (!download_folder.empty()) (void)files.remove_folder(download_folder);
    // The new binary stays even when the restart cannot be started: the installation holds
    // a whole program either way, and the caller brings the session back.
    if (restart) {
        auto started = restart(installed);
        if (!started) return caused("Dienst-Neustart konnte nicht gestartet werden", started);
    } else {
        const std::vector<std::string> args{"--restart-service"};
        auto started = files.spawn(installed, args);
        if (!started) return caused("Dienst-Neustart konnte nicht gestartet werden", started);
    }
    if (lock) keep_lock(std::move(*lock));
    return {};
}

boost::asio::awaitable<common::Result<void>> replace_service_binary_blocking(common::BlockingPool& pool,
                                                                             PreparedUpdate update,
                                                                             fs::path installed) {
    return replace_service_binary_blocking(pool, std::move(update), std::move(installed), platform::real_swap_files());
}

boost::asio::awaitable<common::Result<void>> replace_service_binary_blocking(common::BlockingPool& pool,
                                                                             PreparedUpdate update, fs::path installed,
                                                                             SwapFiles& files, ServiceRestart restart) {
    auto job = [source = new_service_executable(update), installed = std::move(installed), &files,
                restart = std::move(restart), download = update.temp_dir] {
        return replace_service_binary(source, installed, files, restart, download);
    };
    auto result = co_await run_update_task(pool, std::move(job));
    co_return result;
}

void cleanup_old_binaries() { cleanup_old_binaries(platform::real_swap_files(), CleanupSettings{}); }

void cleanup_old_binaries(SwapFiles& files, const CleanupSettings& settings) {
    try {
        if (auto running = files.executable_path()) {
            const fs::path executable = *running;
            // The server's leftovers go first: until its backup is gone, the program's backup
            // tells a finished swap from an interrupted one (see settle_interrupted_pair).
            std::vector<fs::path> targets;
            if (executable.has_parent_path()) targets.push_back(executable.parent_path() / server_file());
            targets.push_back(executable);
            // While the process that made the backups lives, they stay (as Windows keeps a
            // running program's file): the next start removes them.
            const bool free =
                files.lockable_alone(executable) && files.lockable_alone(with_suffix(executable, old_suffix));
            if (free && settle_interrupted_pair(files, executable)) {
                for (const auto& target : targets) {
                    (void)files.remove(with_suffix(target, old_suffix));
                    (void)files.remove(with_suffix(target, staged_suffix));
                }
            }
        }
        std::error_code ec;
        fs::path root = settings.temp_root;
        if (root.empty()) root = fs::temp_directory_path(ec);
        if (root.empty()) return;
        const auto cut_off = settings.now.value_or(fs::file_time_type::clock::now()) - settings.max_age;
        platform::remove_stale_own_folders(root, update_folder_prefix, cut_off);
    } catch (...) {
        // Never fails: whatever is left is tried again at the next start.
    }
}

bool restore_set_aside_program(const fs::path& executable, SwapFiles& files) {
    try {
        return put_back_set_aside(files, executable) && files.exists(executable);
    } catch (...) {
        return false;
    }
}

void release_backup_locks() {
    std::lock_guard guard(locks_mutex);
    held_locks().clear();
}

}  // namespace nimbra::updater
