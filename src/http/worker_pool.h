#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"

namespace unitscope::http {

// Runs blocking jobs off the I/O threads on a fixed number of threads, started up front, and is
// the one admission control for such work: at most `size` jobs run at once, at most
// `max_waiting` more wait in order for a free thread, and a waiting job may carry a deadline by
// which it must have started. A job that cannot be taken, or is still waiting at its deadline,
// never runs; its refusal does instead, so that the request behind it is answered even while
// every worker is stuck. Submitting never blocks and never starts a thread, so an I/O thread may
// submit.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // Why a job with a refusal did not run.
  enum class Refusal {
    // `max_waiting` jobs were already waiting for a thread.
    kFull,
    // No thread was free before its deadline.
    kLate,
  };

  explicit WorkerPool(size_t size, size_t max_waiting = kUnbounded);
  // Stop().
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Fails when the pool is stopped, could not start its threads, or is full; the job is then
  // destroyed before this returns and never runs.
  Status Submit(std::function<void()> job);
  // Either `job` runs, started before `deadline`, or `refused` does with the reason: kFull on the
  // caller's thread before this returns, kLate on the pool's timer thread (or a worker that finds
  // the job late) once the deadline has passed. Never both; a dropped job is destroyed before
  // `refused` runs. Fails, running neither, when the pool is stopped or has no threads.
  Status Submit(std::function<void()> job, Clock::time_point deadline,
                std::function<void(Refusal)> refused);

  // Refuses new jobs and waits for the running ones; the waiting ones never run (nor their
  // refusal) and go with the pool. Called by the pool's owner, never from a job.
  void Stop();

 private:
  struct Waiting {
    std::function<void()> job;
    std::optional<Clock::time_point> deadline;
    std::function<void(Refusal)> refused;
  };

  // With mu_ held: whether one more job would wait beyond `max_waiting_`.
  bool Full() const;
  void Work();
  void ExpireWaiting();

  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable job_ready_;
  std::condition_variable deadlines_changed_;
  std::deque<Waiting> waiting_;
  // Workers started, and those of them running a job: a queued job that a free worker is about
  // to take does not count as waiting.
  size_t workers_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Why the threads could not all be started; the pool then takes no job.
  std::optional<Error> broken_;
};

}  // namespace unitscope::http
