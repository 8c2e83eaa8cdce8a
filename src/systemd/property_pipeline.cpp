#include "systemd/property_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace unitscope::systemd {
namespace {

// One place of the ring of calls in flight; the reply callback holds its address.
struct PendingRead {
  Bus* bus = nullptr;
  bool has_request = false;
  bool done = false;
  std::optional<Result<Value>> result;
  Slot slot;
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingRead*>(userdata);
  pending->result.emplace(DecodeGetReply(*pending->bus, reply));
  pending->done = true;
  return 1;
}

void ReadOneAtATime(Bus& bus, size_t count, RequestAt request, DeliverAt deliver) {
  PropertyRequest next;
  for (size_t i = 0; i < count; ++i) {
    if (!request(i, next)) {
      deliver(i, nullptr);
      continue;
    }
    Result<Value> reply = GetProperty(bus, next);
    deliver(i, &reply);
  }
}

void Start(Bus& bus, const PropertyRequest& request, PendingRead& pending) {
  pending.bus = &bus;
  pending.has_request = true;
  auto call = NewGetCall(bus, request);
  if (!call) {
    pending.result.emplace(call.error());
    pending.done = true;
    return;
  }
  // Each call has its own deadline, the connection's timeout from its sending.
  auto slot = CallMethodAsync(bus, call->get(), OnReply, &pending);
  if (!slot) {
    pending.result.emplace(slot.error());
    pending.done = true;
    return;
  }
  pending.slot = std::move(*slot);
}

}  // namespace

void ReadProperties(Bus& bus, size_t count, size_t window, RequestAt request, DeliverAt deliver) {
  if (window <= 1) return ReadOneAtATime(bus, count, request, deliver);

  // Steps next - delivered are in flight, at ring[step % ring.size()]; the ring never moves, so
  // the addresses the reply callbacks hold stay good.
  std::vector<PendingRead> ring(std::min(window, std::max<size_t>(count, 1)));
  PropertyRequest step;
  size_t next = 0;
  size_t delivered = 0;
  while (delivered < count) {
    while (next < count && next - delivered < ring.size()) {
      PendingRead& pending = ring[next % ring.size()];
      pending.has_request = false;
      pending.done = false;
      pending.result.reset();
      if (request(next, step)) {
        Start(bus, step, pending);
      } else {
        pending.done = true;
      }
      ++next;
    }
    while (delivered < next && ring[delivered % ring.size()].done) {
      PendingRead& front = ring[delivered % ring.size()];
      deliver(delivered, front.has_request ? &*front.result : nullptr);
      front.slot.reset();
      ++delivered;
    }
    if (delivered == next) continue;

    int r = sd_bus_process(bus.get(), nullptr);
    if (r > 0) continue;
    if (r == 0) {
      // Wakes at the earliest deadline of the calls in flight at the latest.
      r = sd_bus_wait(bus.get(), UINT64_MAX);
      if (r >= 0 || r == -EINTR) continue;
    }
    // The connection broke: the calls still in flight fail with it.
    const Error broken{ErrorText(nullptr, r)};
    bus.NoteFailedCall(broken);
    for (size_t i = delivered; i < next; ++i) {
      PendingRead& pending = ring[i % ring.size()];
      if (pending.done) continue;
      pending.slot.reset();
      pending.result.emplace(broken);
      pending.done = true;
    }
  }
}

}  // namespace unitscope::systemd
