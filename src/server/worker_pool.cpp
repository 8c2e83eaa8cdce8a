#include "server/worker_pool.h"

#include <exception>
#include <string>
#include <utility>

#include "logging/logger.h"

namespace unitscope::server {
namespace {

// A job's exception must not end the process or cost a thread; whatever it was to answer is
// answered by the writer it owned as that goes.
void RunGuarded(std::function<void()>& job, const char* what) {
  try {
    job();
  } catch (...) {
    logging::Logf(logging::Level::kError, "worker {} failed with an exception", what);
  }
  // Whatever the job holds (a writer, a request) goes now, not when the next job comes.
  job = nullptr;
}

}  // namespace

WorkerPool::WorkerPool(size_t size) {
  try {
    threads_.reserve(size + 1);
    threads_.emplace_back([this] { ExpireWaiting(); });
    for (size_t i = 0; i < size; ++i) threads_.emplace_back([this] { Work(); });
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
  return Submit(std::move(job), Clock::time_point::max(), nullptr);
}

Status WorkerPool::Submit(std::function<void()> job, Clock::time_point deadline,
                          std::function<void()> expired) {
  const bool has_deadline = expired && deadline != Clock::time_point::max();
  Waiting entry{std::move(job), std::nullopt, std::move(expired)};
  if (has_deadline) entry.deadline = deadline;
  {
    std::lock_guard lock(mu_);
    if (broken_) return *broken_;
    if (stopping_) return Error{"worker pool stopped"};
    try {
      waiting_.push_back(std::move(entry));
    } catch (const std::exception& error) {
      return Error{std::string("cannot queue a worker job: ") + error.what()};
    }
  }
  job_ready_.notify_one();
  if (has_deadline) deadlines_changed_.notify_one();
  return {};
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      job_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = std::move(waiting_.front().job);
      waiting_.pop_front();
    }
    RunGuarded(job, "job");
  }
}

void WorkerPool::ExpireWaiting() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::optional<Clock::time_point> earliest;
    for (const Waiting& entry : waiting_) {
      if (entry.deadline && (!earliest || *entry.deadline < *earliest)) earliest = entry.deadline;
    }
    if (!earliest) {
      deadlines_changed_.wait(lock);
      continue;
    }
    if (Clock::now() < *earliest) {
      deadlines_changed_.wait_until(lock, *earliest);
      continue;
    }
    // Taken out under the lock, so a worker can no longer start them; answered outside it.
    std::vector<Waiting> expired;
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->deadline && *it->deadline <= now) {
        expired.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (Waiting& entry : expired) {
      entry.job = nullptr;
      RunGuarded(entry.expired, "deadline handler");
    }
    expired.clear();
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  job_ready_.notify_all();
  deadlines_changed_.notify_all();
  // Outside the lock: a dropped job's writer delivers its fallback answer as it goes.
  dropped.clear();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace unitscope::server
