// Linux has no secure attention screen: the service asks logind to lock the console session,
// which sends the user back to the sign-in screen. The worker reaches the service through
// the service manager, which delivers SIGUSR1 to the service's main process.
#include "platform/sas.h"

#include "common/log.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

namespace nimbra::platform {
namespace {

constexpr std::uint64_t call_timeout_us = 5'000'000;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

Bus open_system_bus(int& error) {
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_system(&raw);
    if (r < 0) {
        error = -r;
        return nullptr;
    }
    Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), call_timeout_us);
    return bus;
}

}  // namespace

ServiceControlSent send_sas_control(std::string_view service) {
    using Outcome = ServiceControlSent::Outcome;
    int error = 0;
    auto bus = open_system_bus(error);
    if (!bus) return {Outcome::manager_unreachable, error};
    const std::string name = std::string(service) + ".service";
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "KillUnit", &e, nullptr, "ssi", name.c_str(),
                                     "main", SIGUSR1);
    ServiceControlSent sent{Outcome::sent, 0};
    if (r < 0) {
        if (sd_bus_error_has_names(&e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            sent = {Outcome::manager_unreachable, -r};
        else if (sd_bus_error_has_names(&e, "org.freedesktop.systemd1.NoSuchUnit",
                                        "org.freedesktop.systemd1.NoSuchProcess", "org.freedesktop.systemd1.UnitMasked",
                                        SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED))
            sent = {Outcome::service_unreachable, -r};
        else sent = {Outcome::failed, -r};
    }
    sd_bus_error_free(&e);
    return sent;
}

common::Result<void> raise_secure_attention(std::string_view session) {
    int error = 0;
    auto bus = open_system_bus(error);
    if (!bus) return common::make_error("LockSession failed", std::strerror(error));
    const std::string id(session);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "LockSession", &e, nullptr, "s", id.c_str());
    std::string cause;
    if (r < 0) cause = e.message ? e.message : std::strerror(-r);
    sd_bus_error_free(&e);
    if (r < 0) return common::make_error("LockSession failed", cause);
    common::log::get("nimbra_support")->info("secure attention: locked session {}", id);
    return {};
}

}  // namespace nimbra::platform
