#include "metrics/sample_stream.h"

#include <iterator>

namespace unitscope::metrics {

// Samples arrive one by one, as fast as replies come in. Handing each over on its own costs two
// thread switches per sample, more than building it; so the consumer sleeps until a batch is
// ready and takes the whole queue at once. At most two queues' worth of samples are held.

bool SampleStream::WaitForRoom(std::unique_lock<std::mutex>& lock) {
  not_full_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
  return !closed_;
}

void SampleStream::Emit(Sample sample) {
  std::unique_lock lock(mu_);
  if (!WaitForRoom(lock)) return;
  queue_.push_back(std::move(sample));
  const bool batch_ready = queue_.size() == batch_;
  lock.unlock();
  if (batch_ready) batch_ready_.notify_one();
}

void SampleStream::EmitAll(std::vector<Sample>& samples) {
  std::unique_lock lock(mu_);
  if (!WaitForRoom(lock)) {
    samples.clear();
    return;
  }
  const size_t before = queue_.size();
  queue_.insert(queue_.end(), std::make_move_iterator(samples.begin()),
                std::make_move_iterator(samples.end()));
  samples.clear();
  const bool batch_ready = before < batch_ && queue_.size() >= batch_;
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

std::span<Sample> SampleStream::NextBatch() {
  if (taken_next_ < taken_.size()) {
    // What Next left of the batch before.
    std::span<Sample> rest(taken_.data() + taken_next_, taken_.size() - taken_next_);
    taken_next_ = taken_.size();
    return rest;
  }
  taken_.clear();
  taken_next_ = 0;
  std::unique_lock lock(mu_);
  batch_ready_.wait(lock, [&] { return queue_.size() >= batch_ || closed_; });
  const bool was_full = queue_.size() >= capacity_;
  taken_.swap(queue_);
  lock.unlock();
  if (was_full) not_full_.notify_all();
  taken_next_ = taken_.size();
  return taken_;
}

std::optional<Sample> SampleStream::Next() {
  if (taken_next_ == taken_.size()) {
    NextBatch();
    if (taken_.empty()) return std::nullopt;
    taken_next_ = 0;
  }
  return std::move(taken_[taken_next_++]);
}

}  // namespace unitscope::metrics
