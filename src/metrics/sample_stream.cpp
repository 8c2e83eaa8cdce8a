#include "metrics/sample_stream.h"

namespace unitscope::metrics {

// Samples arrive one by one, as fast as replies come in. Handing each over on its own costs two
// thread switches per sample, more than building it; so the consumer sleeps until a batch is
// ready and takes the whole queue at once. At most two queues' worth of samples are held.

void SampleStream::Emit(Sample sample) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
  if (closed_) return;
  queue_.push_back(std::move(sample));
  const bool batch_ready = queue_.size() == batch_;
  lock.unlock();
  if (batch_ready) batch_ready_.notify_one();
}

void SampleStream::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  batch_ready_.notify_all();
  not_full_.notify_all();
}

std::optional<Sample> SampleStream::Next() {
  if (taken_next_ == taken_.size()) {
    taken_.clear();
    taken_next_ = 0;
    std::unique_lock lock(mu_);
    batch_ready_.wait(lock, [&] { return queue_.size() >= batch_ || closed_; });
    const bool was_full = queue_.size() >= capacity_;
    taken_.swap(queue_);
    lock.unlock();
    if (was_full) not_full_.notify_all();
    if (taken_.empty()) return std::nullopt;
  }
  return std::move(taken_[taken_next_++]);
}

}  // namespace unitscope::metrics
