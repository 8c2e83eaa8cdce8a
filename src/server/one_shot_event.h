#pragma once

#include <condition_variable>
#include <mutex>

namespace unitscope::server {

// An event that is closed at most once and never reopened; closing wakes every waiter.
class OneShotEvent {
 public:
  void Close();
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace unitscope::server
