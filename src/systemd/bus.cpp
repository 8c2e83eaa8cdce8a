#include "systemd/bus.h"

#include <unistd.h>

#include <algorithm>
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

uint64_t Microseconds(std::chrono::microseconds duration) {
  return static_cast<uint64_t>(std::max<std::chrono::microseconds::rep>(duration.count(), 1));
}

// Drives the connecting and the handshake (authentication, then Hello for bus clients) until the
// bus is ready, or fails with -ETIMEDOUT at `until`: a peer that accepts but never answers (a hung
// systemd on its private socket, a stopped bus daemon) must not hold the caller.
int WaitUntilReady(sd_bus* bus, Bus::Clock::time_point until) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) return r < 0 ? r : 0;
    if (sd_bus_is_open(bus) <= 0) return -ECONNRESET;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(until - Bus::Clock::now());
    if (left.count() <= 0) return -ETIMEDOUT;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    r = sd_bus_wait(bus, Microseconds(left));
    if (r < 0 && r != -EINTR) return r;
  }
}

// How long a call may wait: 0 (the connection's own timeout) unless the deadline comes first.
// After the deadline the connection is done with, and the call is not made.
Result<uint64_t> CallWait(Bus& bus) {
  if (bus.deadline() == Bus::Clock::time_point::max()) return uint64_t{0};
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(bus.deadline() - Bus::Clock::now());
  if (left.count() <= 0) {
    bus.MarkHung(Error{std::string(kDeadlineExceeded)});
    return *bus.hung();
  }
  uint64_t own = 0;
  if (sd_bus_get_method_call_timeout(bus.get(), &own) >= 0 && own != 0 &&
      own <= static_cast<uint64_t>(left.count())) {
    return uint64_t{0};
  }
  return static_cast<uint64_t>(left.count());
}

// What a call may wait, once the bus is taken to serve `call`'s peer; a hung connection or a
// passed deadline refuses the call unsent: no load on the peer, but the collector still did not
// get its value.
Result<uint64_t> StartCall(Bus& bus, sd_bus_message* call) {
  auto wait = bus.hung() ? Result<uint64_t>(*bus.hung()) : CallWait(bus);
  if (!wait) {
    bus.NoteFailedCall(wait.error());
    return wait.error();
  }
  bus.set_peer(PeerOf(call));
  return wait;
}

// A timeout is the deadline's when the deadline has passed: so the collector says.
Error TimeoutError(Bus::Clock::time_point deadline, std::string text) {
  if (Bus::Clock::now() >= deadline) return Error{std::string(kDeadlineExceeded)};
  return Error{std::move(text)};
}

// One address, up to the end of its handshake, which ends by the call timeout or the deadline,
// whichever comes first; nothing is attempted once the deadline has passed.
Result<Bus> Connect(const std::string& address, bool bus_client, std::chrono::microseconds timeout,
                    Bus::Clock::time_point deadline) {
  if (Bus::Clock::now() >= deadline) return Error{std::string(kDeadlineExceeded)};
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return Error{fmt::format("create bus: {}", ErrnoText(r))};
  Bus bus(raw);
  r = sd_bus_set_address(raw, address.c_str());
  if (r < 0) return Error{fmt::format("bus address {}: {}", address, ErrnoText(r))};
  r = sd_bus_set_bus_client(raw, bus_client ? 1 : 0);
  if (r < 0) return Error{fmt::format("bus address {}: {}", address, ErrnoText(r))};
  // Every call made with a timeout of 0 (Hello included) waits this long at most.
  r = sd_bus_set_method_call_timeout(raw, Microseconds(timeout));
  if (r < 0) return Error{fmt::format("bus address {}: {}", address, ErrnoText(r))};
  // A unix socket connects without blocking; what is left is waited for below.
  r = sd_bus_start(raw);
  if (r < 0) return Error{fmt::format("connect {}: {}", address, ErrnoText(r))};
  r = WaitUntilReady(raw, std::min(Bus::Clock::now() + timeout, deadline));
  if (r < 0) {
    std::string text = fmt::format(
        "{} {}: {}", bus_client ? "authenticate and hello" : "authenticate", address, ErrnoText(r));
    return r == -ETIMEDOUT ? TimeoutError(deadline, std::move(text)) : Error{std::move(text)};
  }
  bus.SetDeadline(deadline);
  return bus;
}

// A method of the bus itself, with one text argument or none.
Result<Message> CallBusDaemon(Bus& bus, const char* member, const char* name) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus", member);
  if (r < 0) return Error{ErrorText(nullptr, r)};
  Message call(raw);
  if (name != nullptr && (r = sd_bus_message_append(call.get(), "s", name)) < 0) {
    return Error{ErrorText(nullptr, r)};
  }
  return CallMethod(bus, call.get());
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

BusTarget SystemdManagerTarget(std::chrono::microseconds call_timeout) {
  BusTarget target;
  if (geteuid() == 0) target.fallback = std::string(kSystemdPrivateAddress);
  target.call_timeout = call_timeout;
  return target;
}

Result<Bus> OpenForScrape(const BusTarget& target, Bus::Clock::time_point deadline) {
  const std::string address = target.address.empty() ? SystemBusAddress() : target.address;
  auto bus = Connect(address, true, target.call_timeout, deadline);
  if (bus.ok() || !target.fallback) return bus;
  // Only with what is left of the deadline, and not at all once it has passed.
  return Connect(*target.fallback, false, target.call_timeout, deadline);
}

Result<Bus> OpenPeerForScrape(const std::string& address, std::chrono::microseconds call_timeout,
                              Bus::Clock::time_point deadline) {
  return Connect(address, false, call_timeout, deadline);
}

Result<Bus> openBus(const std::string& address, bool bus_client,
                    std::chrono::microseconds timeout) {
  return Connect(address, bus_client, timeout, Bus::Clock::time_point::max());
}

Result<Bus> openSystemdConnection(const std::string& system_address,
                                  const std::optional<std::string>& fallback,
                                  std::chrono::microseconds timeout) {
  return OpenForScrape(BusTarget{system_address, fallback, timeout}, Bus::Clock::time_point::max());
}

Result<Bus> openSystemdConnection(std::chrono::microseconds timeout) {
  return OpenForScrape(SystemdManagerTarget(timeout), Bus::Clock::time_point::max());
}

Result<Bus> openSystemBus(std::chrono::microseconds timeout) {
  return OpenForScrape(BusTarget{{}, std::nullopt, timeout}, Bus::Clock::time_point::max());
}

Result<Message> CallMethod(Bus& bus, sd_bus_message* call) {
  std::string error_name;
  return CallMethod(bus, call, error_name);
}

Result<Message> CallMethod(Bus& bus, sd_bus_message* call, std::string& error_name) {
  error_name.clear();
  auto wait = StartCall(bus, call);
  if (!wait) return wait.error();
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus.get(), call, *wait, error.get(), &reply);
  if (r < 0) {
    Error failed{ErrorText(error.get(), r)};
    if (sd_bus_error_is_set(error.get())) error_name = error.get()->name;
    // sd-bus's own deadline, or dbus-daemon answering NoReply for a peer that never did.
    if (r == -ETIMEDOUT) {
      failed = TimeoutError(bus.deadline(), std::move(failed.text));
      bus.MarkHung(failed);
      CountCall(bus.peer(), CallResult::kTimeout);
    } else {
      CountCall(bus.peer(), CallResult::kError);
    }
    bus.NoteFailedCall(failed);
    return failed;
  }
  CountCall(bus.peer(), CallResult::kOk);
  return Message(reply);
}

Result<Slot> CallMethodAsync(Bus& bus, sd_bus_message* call, sd_bus_message_handler_t callback,
                             void* userdata) {
  auto wait = StartCall(bus, call);
  if (!wait) return wait.error();
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(bus.get(), &slot, call, callback, userdata, *wait);
  if (r < 0) {
    Error failed{ErrorText(nullptr, r)};
    CountCall(bus.peer(), CallResult::kError);
    bus.NoteFailedCall(failed);
    return failed;
  }
  return Slot(slot);
}

Result<bool> NameOwnedOrActivatable(Bus& bus, std::string_view name) {
  const std::string wanted(name);
  auto owned = CallBusDaemon(bus, "NameHasOwner", wanted.c_str());
  if (!owned) return owned.error();
  int has_owner = 0;
  int r = sd_bus_message_read(owned->get(), "b", &has_owner);
  if (r < 0) return Error{fmt::format("NameHasOwner reply: {}", ErrnoText(r))};
  if (has_owner) return true;

  auto activatable = CallBusDaemon(bus, "ListActivatableNames", nullptr);
  if (!activatable) return activatable.error();
  r = sd_bus_message_enter_container(activatable->get(), 'a', "s");
  const char* listed = nullptr;
  while (r > 0 && (r = sd_bus_message_read_basic(activatable->get(), 's', &listed)) > 0) {
    if (wanted == listed) return true;
  }
  if (r < 0) return Error{fmt::format("ListActivatableNames reply: {}", ErrnoText(r))};
  return false;
}

void NoteReply(Bus& bus, sd_bus_message* reply) {
  if (!sd_bus_message_is_method_error(reply, nullptr)) {
    CountCall(bus.peer(), CallResult::kOk);
    return;
  }
  const bool timed_out = sd_bus_message_get_errno(reply) == ETIMEDOUT;
  CountCall(bus.peer(), timed_out ? CallResult::kTimeout : CallResult::kError);
  Error failed{ErrorReplyText(reply)};
  if (timed_out) {
    failed = TimeoutError(bus.deadline(), std::move(failed.text));
    bus.MarkHung(failed);
  }
  bus.NoteFailedCall(failed);
}

}  // namespace unitscope::systemd
