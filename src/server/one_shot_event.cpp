/*
 * Lets threads block until another closes the event; a Wait after Close returns at once.
 */
#include "server/one_shot_event.h"

namespace unitscope::server {

void OneShotEvent::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void OneShotEvent::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

}  // namespace unitscope::server
