#include "stand_in_commands.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace nimbra::test_shell {
namespace {

nlohmann::json update_state(std::string_view phase) {
    return {{"phase", phase},   {"current_version", "0.5.2"}, {"latest_version", nullptr},
            {"notes", nullptr}, {"progress_percent", 0},      {"error", nullptr}};
}

std::mutex slow_mutex;
std::condition_variable slow_done;
int slow_running = 0;
int slow_answered = 0;

}  // namespace

bool invoke_stand_in(shell::Invocation& call, shell::Shell& shell) {
    if (call.name == "get_update_state") {
        call.responder.resolve(update_state("idle"));
    } else if (call.name == "get_permissions") {
        call.responder.resolve({{"platform", "windows"}});
    } else if (call.name == "echo") {
        call.responder.resolve(call.args);
    } else if (call.name == "deferred_echo") {
        std::thread([responder = std::move(call.responder), args = call.args]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            responder.resolve(args);
        }).detach();
    } else if (call.name == "slow_echo") {
        auto ms = call.args.find("ms");
        if (ms == call.args.end() || !ms->is_number_unsigned()) {
            call.responder.reject("invalid args `ms` for command `slow_echo`: expected a number");
            return true;
        }
        {
            std::lock_guard lock(slow_mutex);
            ++slow_running;
        }
        std::thread([responder = std::move(call.responder), args = call.args, ms = ms->get<unsigned>()]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            responder.resolve(args);
            std::lock_guard lock(slow_mutex);
            --slow_running;
            ++slow_answered;
            slow_done.notify_all();
        }).detach();
    } else if (call.name == "fail") {
        call.responder.reject("plain failure text");
    } else if (call.name == "drop") {
        auto dropped = std::move(call.responder);
    } else if (call.name == "emit_update_state") {
        call.responder.resolve(nullptr);
        shell.emit("update-state", update_state("checking"));
    } else if (call.name == "show_main") {
        call.responder.resolve(nullptr);
        shell.show_window("main");
    } else if (call.name == "set_tooltip") {
        auto text = call.args.find("text");
        if (text == call.args.end() || !text->is_string()) {
            call.responder.reject("invalid args `text` for command `set_tooltip`: expected a string");
            return true;
        }
        call.responder.resolve(nullptr);
        shell.set_tray_tooltip(text->get<std::string>());
    } else if (call.name == "quit") {
        auto code = call.args.find("code");
        if (code != call.args.end() && !code->is_number_integer()) {
            call.responder.reject("invalid args `code` for command `quit`: expected an integer");
            return true;
        }
        call.responder.resolve(nullptr);
        shell.request_exit(code == call.args.end() ? 0 : code->get<int>());
    } else {
        return false;
    }
    return true;
}

void create_stand_in_tray(shell::Shell& shell) {
    auto tray = shell.create_tray({"main-tray", "Nimbra Support", {{"show", "Anzeigen"}, {"quit", "Beenden"}}, "show"});
    if (!tray) std::fprintf(stderr, "no tray: %s\n", tray.error().c_str());
}

void choose_stand_in_tray_item(shell::Shell& shell, std::string_view item) {
    if (item == "quit") shell.request_exit(0);
    if (item == "show") shell.show_window("main");
}

int wait_for_slow_calls() {
    std::unique_lock lock(slow_mutex);
    slow_done.wait(lock, [] { return slow_running == 0; });
    return slow_answered;
}

}  // namespace nimbra::test_shell
