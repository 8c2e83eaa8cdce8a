#include "server/worker_pool.h"

#include "logging/logger.h"

namespace unitscope::server {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& [id, thread] : threads) thread.join();
}

Status WorkerPool::Submit(std::function<void()> job) {
  ReapFinished();
  std::lock_guard lock(mu_);
  if (stopping_) return Error{"worker pool stopped"};
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return {};
  }
  try {
    std::thread thread([this] { Work(); });
    threads_.emplace(thread.get_id(), std::move(thread));
  } catch (const std::exception& error) {
    // No thread to be had (resource limits): the job is not left queued to run long after its
    // caller gave up on it.
    queue_.pop_back();
    return Error{std::string("cannot start a worker: ") + error.what()};
  }
  return {};
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!woken) {
      finished_.push_back(std::this_thread::get_id());
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A failed job must not end the process; whatever it was to answer is answered by the
      // writer it owned as that goes.
      logging::Log(logging::Level::kError, "worker job failed with an exception");
    }
    job = nullptr;
    lock.lock();
  }
}

void WorkerPool::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (std::thread::id id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (std::thread& thread : done) thread.join();
}

}  // namespace unitscope::server
