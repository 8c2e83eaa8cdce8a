#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "common/result.h"
#include "systemd/bus.h"
#include "systemd/property_read.h"
#include "systemd/value.h"

namespace unitscope::systemd {

// Enough calls in flight to keep the manager busy, few enough that replies held back for
// ordering stay small.
inline constexpr size_t kDefaultReadWindow = 128;

// Step i of an ordered stream of reads: a Get to make, or none.
using RequestAt = std::function<std::optional<PropertyRequest>(size_t index)>;
// The outcome of step i: its reply, or null for a step without a read.
using DeliverAt = std::function<void(size_t index, const Result<Value>* reply)>;

// Runs `count` steps on one connection with at most `window` calls in flight, asking for step i
// only after steps before it, and delivering outcomes strictly in step order as the replies
// come in. Window 1 makes one call at a time and waits for each. A broken connection fails the
// remaining steps; every step is delivered exactly once.
void ReadProperties(Bus& bus, size_t count, size_t window, const RequestAt& request,
                    const DeliverAt& deliver);

}  // namespace unitscope::systemd
