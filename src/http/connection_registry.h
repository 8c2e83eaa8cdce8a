#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace unitscope::http {

class HttpConnection;

// The open connections of one HTTP server, so that a shutdown can close the idle ones and wait
// for the busy ones. Shared with the connections, which may outlive the server briefly.
class ConnectionRegistry {
 public:
  // False once shutting down: the caller closes the connection instead.
  bool Add(const std::shared_ptr<HttpConnection>& connection);
  void Remove(const HttpConnection* connection);
  size_t Count();
  // Called, under the registry's lock, after each removal; replaced or cleared (empty) by the
  // owner, which must clear it before it goes.
  void OnRemove(std::function<void()> removed);

  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  // Refuses new connections from now on and returns those still open.
  std::vector<std::shared_ptr<HttpConnection>> BeginShutdown();
  // True when every connection closed before the deadline.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::condition_variable empty_;
  std::map<const HttpConnection*, std::weak_ptr<HttpConnection>> open_;
  std::function<void()> removed_;
};

}  // namespace unitscope::http
