#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.h"

namespace unitscope::server {

// Runs blocking jobs off the I/O threads on a fixed number of threads, started up front: at
// most `size` jobs run at once, later ones wait in order for a free thread. Submitting never
// blocks and never starts a thread, so an I/O thread may submit.
class WorkerPool {
 public:
  explicit WorkerPool(size_t size);
  // Stop().
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Fails when the pool is stopped or could not start its threads; the job is then destroyed
  // before this returns and never runs.
  Status Submit(std::function<void()> job);

  // Refuses new jobs and waits for the running ones; the waiting ones never run and go with the
  // pool. Called by the pool's owner, never from a job.
  void Stop();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  // Why the threads could not all be started; the pool then takes no job.
  std::optional<Error> broken_;
};

}  // namespace unitscope::server
