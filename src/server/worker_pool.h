#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"

namespace unitscope::server {

// Runs blocking jobs off the I/O threads. Grows without limit: a job never waits for another to
// finish, so a slow scrape never delays the next one. Threads idle for longer than the idle
// timeout end.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Drops jobs not yet started and waits for the running ones.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Fails when the pool is stopping or no thread can be started; the job is then dropped.
  Status Submit(std::function<void()> job);

 private:
  void Work();
  void ReapFinished();

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace unitscope::server
