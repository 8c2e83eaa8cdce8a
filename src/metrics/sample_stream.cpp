#include "metrics/sample_stream.h"

namespace unitscope::metrics {

void SampleStream::Emit(Sample sample) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
  if (closed_) return;
  queue_.push_back(std::move(sample));
  lock.unlock();
  not_empty_.notify_one();
}

void SampleStream::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

std::optional<Sample> SampleStream::Next() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  Sample sample = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return sample;
}

}  // namespace unitscope::metrics
