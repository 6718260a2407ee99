// A stand-in for logind's bus service, for tests inside tests/support/service-sandbox (where
// logind cannot run without a seat): owns org.freedesktop.login1 on the system bus and
// appends "LockSession <id>" to RECORD-FILE for every LockSession call.
//   fake_login1 RECORD-FILE      prints "ready" on standard error once the name is ours
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* record_file = nullptr;

int lock_session(sd_bus_message* m, void*, sd_bus_error*) {
    const char* id = nullptr;
    if (const int r = sd_bus_message_read(m, "s", &id); r < 0) return r;
    {
        std::ofstream out(record_file, std::ios::app);
        out << "LockSession " << id << '\n';
    }
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LockSession", "s", "", lock_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_login1 RECORD-FILE\n");
        return 2;
    }
    record_file = argv[1];
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     manager_vtable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) {
        std::fprintf(stderr, "fake_login1: %s\n", std::strerror(-r));
        return 1;
    }
    std::fprintf(stderr, "ready\n");
    std::fflush(stderr);
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
