#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"

namespace unitscope::server {

// Runs blocking jobs off the I/O threads on a fixed number of threads, started up front: at
// most `size` jobs run at once, later ones wait in order for a free thread. A waiting job may
// carry a deadline: still waiting then, it is dropped without running and its `expired` runs
// instead, on the pool's own timer thread, so that it is answered even while every worker is
// stuck. Submitting never blocks and never starts a thread, so an I/O thread may submit.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkerPool(size_t size);
  // Stop().
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Fails when the pool is stopped or could not start its threads; the job is then destroyed
  // before this returns and never runs.
  Status Submit(std::function<void()> job);
  // The same with a deadline for the wait: either `job` runs or, at the deadline, `expired`
  // does; never both. A dropped job is destroyed before `expired` runs.
  Status Submit(std::function<void()> job, Clock::time_point deadline,
                std::function<void()> expired);

  // Refuses new jobs and waits for the running ones; the waiting ones never run (nor their
  // `expired`) and go with the pool. Called by the pool's owner, never from a job.
  void Stop();

 private:
  struct Waiting {
    std::function<void()> job;
    std::optional<Clock::time_point> deadline;
    std::function<void()> expired;
  };

  void Work();
  void ExpireWaiting();

  std::mutex mu_;
  std::condition_variable job_ready_;
  std::condition_variable deadlines_changed_;
  std::deque<Waiting> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Why the threads could not all be started; the pool then takes no job.
  std::optional<Error> broken_;
};

}  // namespace unitscope::server
