#include "metrics/sample_stream.h"

namespace unitscope::metrics {

// Each side waits only on an empty (consumer) or full (producer) queue, so the other side wakes
// it only on leaving that state: one wake-up per burst instead of one per sample.

void SampleStream::Emit(Sample sample) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
  if (closed_) return;
  bool was_empty = queue_.empty();
  queue_.push_back(std::move(sample));
  lock.unlock();
  if (was_empty) not_empty_.notify_one();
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
  bool was_full = queue_.size() >= capacity_;
  Sample sample = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  if (was_full) not_full_.notify_all();
  return sample;
}

}  // namespace unitscope::metrics
