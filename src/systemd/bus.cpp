#include "systemd/bus.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace unitscope::systemd {
namespace {

std::string ErrnoText(int r) {
  return std::strerror(r < 0 ? -r : r);
}

// Drives the handshake (authentication, then Hello for bus clients) until the bus is ready.
int WaitUntilReady(sd_bus* bus) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) return r < 0 ? r : 0;
    if (sd_bus_is_open(bus) <= 0) return -ECONNRESET;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return r;
  }
}

}  // namespace

std::string ErrorText(const sd_bus_error* error, int r) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    if (error->message != nullptr && error->message[0] != '\0') return error->message;
    return error->name;
  }
  return ErrnoText(r);
}

std::string ErrorReplyText(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return ErrorText(error, sd_bus_message_get_errno(reply));
}

std::string SystemBusAddress() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return address;
  return std::string(kDefaultSystemBusAddress);
}

Result<Bus> openBus(const std::string& address, bool bus_client) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return Error{fmt::format("create bus: {}", ErrnoText(r))};
  Bus bus(raw);
  r = sd_bus_set_address(raw, address.c_str());
  if (r < 0) return Error{fmt::format("bus address {}: {}", address, ErrnoText(r))};
  r = sd_bus_set_bus_client(raw, bus_client ? 1 : 0);
  if (r < 0) return Error{fmt::format("bus address {}: {}", address, ErrnoText(r))};
  r = sd_bus_start(raw);
  if (r < 0) return Error{fmt::format("connect {}: {}", address, ErrnoText(r))};
  r = WaitUntilReady(raw);
  if (r < 0) {
    return Error{fmt::format("{} {}: {}", bus_client ? "authenticate and hello" : "authenticate",
                             address, ErrnoText(r))};
  }
  return bus;
}

Result<Bus> openSystemdConnection(const std::string& system_address,
                                  const std::optional<std::string>& fallback) {
  auto bus = openBus(system_address, true);
  if (bus.ok() || !fallback) return bus;
  return openBus(*fallback, false);
}

Result<Bus> openSystemdConnection() {
  std::optional<std::string> fallback;
  if (geteuid() == 0) fallback = std::string(kSystemdPrivateAddress);
  return openSystemdConnection(SystemBusAddress(), fallback);
}

Result<Bus> openSystemBus() {
  return openBus(SystemBusAddress(), true);
}

}  // namespace unitscope::systemd
