/*
 * Tallies D-Bus calls by peer and outcome for the whole process and exposes them as one counter
 * family. PeerOf classifies a message, CountCall adds to the table, and Collect reads the same
 * atomics at scrape time, so neither side takes a lock.
 */
#include "systemd/call_counts.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace unitscope::systemd {
namespace {

// Rows follow the order of CallPeer, and the names below that of CallResult; reordering either
// enum would mislabel the counts.
constexpr std::array<std::string_view, 2> kPeerNames = {"systemd", "resolved"};
constexpr std::array<std::string_view, 3> kResultNames = {"ok", "error", "timeout"};

// Relaxed: each count stands alone, and scrapes on any thread add to them.
std::array<std::array<std::atomic<uint64_t>, 3>, 2> call_counts{};

}  // namespace

CallPeer PeerOf(sd_bus_message* call) {
  const char* destination = sd_bus_message_get_destination(call);
  if (destination != nullptr && std::string_view(destination) == "org.freedesktop.resolve1") {
    return CallPeer::kResolved;
  }
  if (destination != nullptr && std::string_view(destination) == "org.freedesktop.DBus") {
    return CallPeer::kBusDaemon;
  }
  // Also the answer for a message without a destination.
  return CallPeer::kSystemd;
}

void CountCall(CallPeer peer, CallResult result) {
  // kBusDaemon has the value 2 while the table has rows 0 and 1, so this return also keeps the
  // index in range.
  if (peer == CallPeer::kBusDaemon) return;
  call_counts[static_cast<size_t>(peer)][static_cast<size_t>(result)].fetch_add(
      1, std::memory_order_relaxed);
}

DbusCallMetrics::DbusCallMetrics()
    : calls_(metrics::baseMetrics::New(
          "unitscope_dbus_calls_total",
          "D-Bus method calls the exporter made to systemd and systemd-resolved since it started, "
          "by how they ended.",
          {"peer", "result"}, metrics::Kind::kCounter)) {}

void DbusCallMetrics::Collect(metrics::SampleSink& sink) {
  for (size_t peer = 0; peer < kPeerNames.size(); ++peer) {
    for (size_t result = 0; result < kResultNames.size(); ++result) {
      const auto count = call_counts[peer][result].load(std::memory_order_relaxed);
      calls_->collect(sink, {kPeerNames[peer], kResultNames[result]}, static_cast<double>(count));
    }
  }
}

}  // namespace unitscope::systemd
