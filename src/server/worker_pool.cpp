#include "server/worker_pool.h"

#include <exception>
#include <string>

#include <boost/asio/post.hpp>

#include "logging/logger.h"

namespace unitscope::server {

WorkerPool::WorkerPool(size_t size) {
  work_.emplace(context_.get_executor());
  try {
    threads_.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      threads_.emplace_back([this] {
        // A job's exception is caught in the job's wrapper; run() itself only ends on Stop.
        context_.run();
      });
    }
  } catch (const std::exception& error) {
    // No thread to be had (resource limits): fewer workers than stated would break the bound's
    // promise in the other direction, so the pool refuses every job instead.
    broken_ = Error{std::string("cannot start a worker: ") + error.what()};
    Stop();
  }
}

WorkerPool::~WorkerPool() {
  Stop();
}

Status WorkerPool::Submit(std::function<void()> job) {
  if (broken_) return *broken_;
  if (context_.stopped()) return Error{"worker pool stopped"};
  try {
    boost::asio::post(context_, [job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        // A failed job must not end the process; whatever it was to answer is answered by the
        // writer it owned as that goes.
        logging::Log(logging::Level::kError, "worker job failed with an exception");
      }
      // Whatever the job holds (a writer, a request) goes now, not when the next job comes.
      job = nullptr;
    });
  } catch (const std::exception& error) {
    // Nothing was queued: post either queues the whole job or throws before.
    return Error{std::string("cannot queue a worker job: ") + error.what()};
  }
  return {};
}

void WorkerPool::Stop() {
  work_.reset();
  context_.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace unitscope::server
