#include "http/worker_pool.h"

#include <exception>
#include <string>
#include <utility>

#include "logging/logger.h"

namespace unitscope::http {
namespace {

// A job's exception must not end the process or cost a thread; whatever it was to answer is
// answered by the writer it owned as that goes.
template <typename Call>
void RunGuarded(Call&& call, const char* what) {
  try {
    call();
  } catch (...) {
    logging::Logf(logging::Level::kError, "worker {} failed with an exception", what);
  }
}

}  // namespace

WorkerPool::WorkerPool(size_t size, size_t max_waiting) : max_waiting_(max_waiting) {
  try {
    workers_ = size;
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
                          std::function<void(Refusal)> refused) {
  const bool has_deadline = refused && deadline != Clock::time_point::max();
  Waiting entry{std::move(job), std::nullopt, std::move(refused)};
  if (has_deadline) entry.deadline = deadline;
  {
    std::unique_lock lock(mu_);
    if (broken_) return *broken_;
    if (stopping_) return Error{"worker pool stopped"};
    if (Full()) {
      lock.unlock();
      if (!entry.refused) return Error{"worker pool full"};
      entry.job = nullptr;
      // The caller's own code on the caller's thread: its faults are the caller's.
      entry.refused(Refusal::kFull);
      return {};
    }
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

bool WorkerPool::Full() const {
  const size_t free = workers_ - running_;
  return waiting_.size() >= free && waiting_.size() - free >= max_waiting_;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    job_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Waiting entry = std::move(waiting_.front());
    waiting_.pop_front();
    // The timer thread may not have woken yet: a job found past its deadline is refused as it
    // would have been, so that no job ever starts late.
    const bool late = entry.deadline && Clock::now() >= *entry.deadline;
    if (!late) ++running_;
    lock.unlock();
    if (late) {
      entry.job = nullptr;
      RunGuarded([&] { entry.refused(Refusal::kLate); }, "deadline handler");
    } else {
      RunGuarded(entry.job, "job");
    }
    // Whatever the job holds (a writer, a request) goes now, not when the next job comes.
    entry = Waiting{};
    lock.lock();
    if (!late) --running_;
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
      RunGuarded([&] { entry.refused(Refusal::kLate); }, "deadline handler");
      entry.refused = nullptr;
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

}  // namespace unitscope::http
