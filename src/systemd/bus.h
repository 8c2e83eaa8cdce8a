#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "common/result.h"
#include "metrics/sample.h"
#include "systemd/call_counts.h"

namespace unitscope::systemd {

inline constexpr std::string_view kDefaultSystemBusAddress =
    "unix:path=/var/run/dbus/system_bus_socket";
inline constexpr std::string_view kSystemdPrivateAddress = "unix:path=/run/systemd/private";

// How long any call waits for its reply (and a connection for its handshake): the conventional
// D-Bus reply timeout, sd-bus's and dbus-daemon's default. A hung systemd then costs a scrape this
// long instead of holding it for ever.
inline constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(25);

// What a connection or call that the deadline cut short, or that came after it, fails with.
inline constexpr std::string_view kDeadlineExceeded = "scrape deadline exceeded";

// The outcome of a collection that `error` ended.
inline metrics::Outcome OutcomeOf(const Error& error) {
  return error.text == kDeadlineExceeded ? metrics::Outcome::kCutByDeadline
                                         : metrics::Outcome::kFailed;
}

// Closes without flushing: every call made here is answered or given up before its connection
// goes, so nothing queued is worth waiting for, and a flush would wait for a peer that never
// finished the handshake (sd-bus's own 90 s) or never reads again.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// One D-Bus connection, closed when the object goes. sd-bus objects are not
// thread-safe: a Bus is used only on the thread that opened it.
class Bus {
 public:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  sd_bus* get() const { return bus_.get(); }

  // Set once a call has gone unanswered for its whole timeout, or the deadline has passed. The
  // peer is then taken for hung: later calls on this connection fail at once with the same
  // error, so that a hung peer costs one timeout per connection rather than one per call.
  const std::optional<Error>& hung() const { return hung_; }
  void MarkHung(Error error) {
    if (!hung_) hung_ = std::move(error);
  }

  // Whom the last call went to: a connection serves one peer, and a reply is counted for it.
  CallPeer peer() const { return peer_; }
  void set_peer(CallPeer peer) { peer_ = peer; }
  // The scrape's deadline: no call waits past it, and none is made after it.
  using Clock = std::chrono::steady_clock;
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  Clock::time_point deadline() const { return deadline_; }

  // How the calls on this connection went so far: what the collection that owns it tells its
  // sink when it is done.
  metrics::Outcome outcome() const { return outcome_; }
  void NoteFailedCall(const Error& error) { outcome_ = std::max(outcome_, OutcomeOf(error)); }

 private:
  std::unique_ptr<sd_bus, BusCloser> bus_;
  std::optional<Error> hung_;
  CallPeer peer_ = CallPeer::kSystemd;
  Clock::time_point deadline_ = Clock::time_point::max();
  metrics::Outcome outcome_ = metrics::Outcome::kSucceeded;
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

// Where a collection connects, and how long each of its waits may last.
struct BusTarget {
  // A bus, joined as a client (EXTERNAL, then Hello); empty: the system bus, as
  // SystemBusAddress() gives it when the connection is made. sd-bus authenticates with EXTERNAL
  // only (it has no DBUS_COOKIE_SHA1), which is what the system bus accepts from local clients.
  std::string address;
  // Tried when the bus fails: a peer's own socket, without Hello (systemd's private socket).
  std::optional<std::string> fallback;
  // The longest that the handshake, and each call on the connection, waits.
  std::chrono::microseconds call_timeout = kCallTimeout;
};

// The systemd manager: the system bus, and for root systemd's private socket when that fails.
BusTarget SystemdManagerTarget(std::chrono::microseconds call_timeout = kCallTimeout);

// The connection of one collection of a scrape. Every wait on it ends by the call timeout or the
// deadline, whichever comes first: connecting and the handshake, the fallback's too, and every
// call made on it later (the deadline is set on the Bus). The fallback is not tried once the
// deadline has passed; a connection that the deadline cut fails with kDeadlineExceeded. Returns
// only once the connection is up, so that every failure of it surfaces here.
Result<Bus> OpenForScrape(const BusTarget& target, Bus::Clock::time_point deadline);

// The same for a peer's own socket at `address`, without a bus and without Hello: a user's
// systemd on its private socket.
Result<Bus> OpenPeerForScrape(const std::string& address, std::chrono::microseconds call_timeout,
                              Bus::Clock::time_point deadline);

// Outside a scrape, without a deadline: one address, joined as a bus client or not.
Result<Bus> openBus(const std::string& address, bool bus_client,
                    std::chrono::microseconds timeout = kCallTimeout);
// The systemd manager (SystemdManagerTarget).
Result<Bus> openSystemdConnection(std::chrono::microseconds timeout = kCallTimeout);
// The same with the addresses given; no fallback when `fallback` is empty.
Result<Bus> openSystemdConnection(const std::string& system_address,
                                  const std::optional<std::string>& fallback,
                                  std::chrono::microseconds timeout = kCallTimeout);
// The system bus, no fallback.
Result<Bus> openSystemBus(std::chrono::microseconds timeout = kCallTimeout);

// Sends the method call and waits for its reply, at most the connection's timeout and never past
// its deadline. A D-Bus error reply and a timeout come back as errors; a timeout marks the
// connection hung. Every call is counted, and a failed one noted on the connection.
Result<Message> CallMethod(Bus& bus, sd_bus_message* call);
// The same, and a failed call leaves the name of its D-Bus error in `error_name`: the peer's
// error reply's, or the one sd-bus gives a failure of its own; empty for a call refused unsent.
Result<Message> CallMethod(Bus& bus, sd_bus_message* call, std::string& error_name);

// Sends the method call; `callback` later gets its reply, or sd-bus's own timeout error once the
// connection's timeout, or its deadline, has passed. Fails at once on a hung connection and
// after the deadline.
Result<Slot> CallMethodAsync(Bus& bus, sd_bus_message* call, sd_bus_message_handler_t callback,
                             void* userdata);

// Whether `name` has an owner on the bus, or else the bus can start one for it: asks the bus
// itself (NameHasOwner, then ListActivatableNames), never the name's owner, so nothing is started.
Result<bool> NameOwnedOrActivatable(Bus& bus, std::string_view name);

// Takes note of the reply to an asynchronous call: counts it, notes an error on the connection,
// and marks the connection hung for a timeout.
void NoteReply(Bus& bus, sd_bus_message* reply);

}  // namespace unitscope::systemd
