#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "common/result.h"

namespace unitscope::systemd {

inline constexpr std::string_view kDefaultSystemBusAddress =
    "unix:path=/var/run/dbus/system_bus_socket";
inline constexpr std::string_view kSystemdPrivateAddress = "unix:path=/run/systemd/private";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// One D-Bus connection, flushed and closed when the object goes. sd-bus objects are not
// thread-safe: a Bus is used only on the thread that opened it.
class Bus {
 public:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  sd_bus* get() const { return bus_.get(); }

 private:
  std::unique_ptr<sd_bus, BusCloser> bus_;
};

// An sd_bus_error that frees itself.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }

  sd_bus_error* get() { return &error_; }
  const sd_bus_error* get() const { return &error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The text of a failed call: a D-Bus error's message (its name when the message is empty), else
// the errno text.
std::string ErrorText(const sd_bus_error* error, int r);
// The text of a D-Bus error reply.
std::string ErrorReplyText(sd_bus_message* reply);

// $DBUS_SYSTEM_BUS_ADDRESS, else the well-known socket.
std::string SystemBusAddress();

// Connects, authenticates (EXTERNAL) and, as a bus client, says Hello; returns only once the
// connection is up, so that every failure surfaces here.
Result<Bus> openBus(const std::string& address, bool bus_client);

// The systemd manager: the system bus, else (for root) systemd's private socket.
Result<Bus> openSystemdConnection();
// The same with the addresses given; no fallback when `fallback` is empty.
Result<Bus> openSystemdConnection(const std::string& system_address,
                                  const std::optional<std::string>& fallback);

// The system bus, no fallback. sd-bus authenticates with EXTERNAL only (it has no
// DBUS_COOKIE_SHA1), which is what the system bus accepts from local clients anyway.
Result<Bus> openSystemBus();

}  // namespace unitscope::systemd
