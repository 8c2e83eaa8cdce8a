#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "systemd/bus.h"
#include "systemd/property_read.h"
#include "systemd/value.h"

namespace unitscope::systemd {

// Enough calls in flight to keep the manager busy, few enough that replies held back for
// ordering stay small.
inline constexpr size_t kDefaultReadWindow = 128;

// A callable borrowed for the length of one call: unlike std::function it never allocates, and
// calling it costs one indirect call.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT: converts like a function parameter should
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Step i: fills in the Get to make and says true, or says false for a step without a read. The
// request is the pipeline's own and is reused from step to step, so filling it in seldom
// allocates.
using RequestAt = FunctionRef<bool(size_t index, PropertyRequest& request)>;
// The outcome of step i: its reply, or null for a step without a read.
using DeliverAt = FunctionRef<void(size_t index, const Result<Value>* reply)>;

// Runs `count` steps on one connection with at most `window` calls in flight, asking for step i
// only after steps before it, and delivering outcomes strictly in step order as the replies
// come in. Window 1 makes one call at a time and waits for each. A broken connection fails the
// remaining steps; every step is delivered exactly once.
void ReadProperties(Bus& bus, size_t count, size_t window, RequestAt request, DeliverAt deliver);

}  // namespace unitscope::systemd
