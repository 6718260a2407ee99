// What the window meets in control mode, for the window benchmark: a service manager on a
// private bus that reports the support service as running, and the service's worker as a
// fake on loopback (its endpoint file in the given data folder) that answers every request
// with a worker's session and `get_logs` with an empty log, so that a service update the
// window follows never ends. Prints "ready" once both listen; then answers each input line
// with one JSON line: the worker's connections so far and how many carried each op.
// Usage: window_control_peer <bus address> <service data folder>
#include "app/tests/fake_worker.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace nimbra;

constexpr const char* unit_path = "/org/freedesktop/systemd1/unit/NimbraSupport_2eservice";

int load_unit(sd_bus_message* m, void*, sd_bus_error*) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "o", unit_path);
}

int unit_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error*) {
    std::string_view p(property);
    const char* value = p == "LoadState" ? "loaded" : p == "ActiveState" ? "active" : "running";
    return sd_bus_message_append(reply, "s", value);
}

const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", load_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable unit_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", unit_property, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", unit_property, 0, 0),
    SD_BUS_PROPERTY("SubState", "s", unit_property, 0, 0),
    SD_BUS_VTABLE_END,
};

// The op of a recorded request line: {"op":"get_state",...}.
std::string op_of(const std::string& command) {
    auto at = command.find("\"op\":\"");
    if (at == std::string::npos) return "?";
    at += 6;
    return command.substr(at, command.find('"', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_control_peer <bus address> <service data folder>\n");
        return 2;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                     manager_vtable, nullptr);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, unit_path, "org.freedesktop.systemd1.Unit", unit_vtable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
    if (r < 0) {
        std::fprintf(stderr, "cannot serve the service manager on %s: %s\n", argv[1], std::strerror(-r));
        return 1;
    }

    app::test::FakeWorker worker(argv[2]);
    worker.answer(app::test::reply_line(service_ipc::state_reply(app::test::worker_snapshot())));
    worker.answer("get_logs", app::test::reply_line(service_ipc::IpcReply{service_ipc::reply::Logs{}}));

    std::thread manager([bus] {
        for (;;) {
            int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) return;
            if (processed > 0) continue;
            if (sd_bus_wait(bus, UINT64_MAX) < 0) return;
        }
    });
    manager.detach();  // ends with the process

    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::map<std::string, int> ops;
        for (const auto& command : worker.ops()) ++ops[op_of(command)];
        std::cout << "{\"connections\":" << worker.connections() << ",\"ops\":{";
        const char* comma = "";
        for (const auto& [op, n] : ops) {
            std::cout << comma << '"' << op << "\":" << n;
            comma = ",";
        }
        std::cout << "}}" << std::endl;
    }
    return 0;
}
