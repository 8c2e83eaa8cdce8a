#include "systemd/property_pipeline.h"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>

namespace unitscope::systemd {
namespace {

struct PendingRead {
  bool has_request = false;
  bool done = false;
  std::optional<Result<Value>> result;
  Slot slot;
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingRead*>(userdata);
  pending->result.emplace(DecodeGetReply(reply));
  pending->done = true;
  return 1;
}

void ReadOneAtATime(Bus& bus, size_t count, const RequestAt& request, const DeliverAt& deliver) {
  for (size_t i = 0; i < count; ++i) {
    auto next = request(i);
    if (!next) {
      deliver(i, nullptr);
      continue;
    }
    Result<Value> reply = GetProperty(bus, *next);
    deliver(i, &reply);
  }
}

void Start(Bus& bus, const PropertyRequest& request, PendingRead& pending) {
  pending.has_request = true;
  auto call = NewGetCall(bus, request);
  if (!call) {
    pending.result.emplace(call.error());
    pending.done = true;
    return;
  }
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(bus.get(), &slot, call->get(), OnReply, &pending, UINT64_MAX);
  if (r < 0) {
    pending.result.emplace(Error{ErrorText(nullptr, r)});
    pending.done = true;
    return;
  }
  pending.slot.reset(slot);
}

}  // namespace

void ReadProperties(Bus& bus, size_t count, size_t window, const RequestAt& request,
                    const DeliverAt& deliver) {
  if (window <= 1) return ReadOneAtATime(bus, count, request, deliver);

  // Owned by pointer: the reply callbacks hold the address of their entry.
  std::deque<std::unique_ptr<PendingRead>> in_order;
  size_t next = 0;
  size_t delivered = 0;
  while (delivered < count) {
    while (next < count && in_order.size() < window) {
      auto pending = std::make_unique<PendingRead>();
      if (auto step = request(next)) {
        Start(bus, *step, *pending);
      } else {
        pending->done = true;
      }
      in_order.push_back(std::move(pending));
      ++next;
    }
    while (!in_order.empty() && in_order.front()->done) {
      const PendingRead& front = *in_order.front();
      deliver(delivered, front.has_request ? &*front.result : nullptr);
      in_order.pop_front();
      ++delivered;
    }
    if (in_order.empty()) continue;

    int r = sd_bus_process(bus.get(), nullptr);
    if (r > 0) continue;
    if (r == 0) {
      r = sd_bus_wait(bus.get(), UINT64_MAX);
      if (r >= 0 || r == -EINTR) continue;
    }
    for (auto& pending : in_order) {
      if (pending->done) continue;
      pending->slot.reset();
      pending->result.emplace(Error{ErrorText(nullptr, r)});
      pending->done = true;
    }
  }
}

}  // namespace unitscope::systemd
