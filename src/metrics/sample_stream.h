#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "metrics/sample.h"

namespace unitscope::metrics {

// The sample sink of one gather: a bounded queue. Collectors emit while the gather consumes;
// Emit waits while the queue is full. The producer closes it when collection ends. Any number of
// producers, one consumer.
class SampleStream {
 public:
  explicit SampleStream(size_t capacity = 1024)
      : capacity_(capacity == 0 ? 1 : capacity), batch_(capacity_ / 4 == 0 ? 1 : capacity_ / 4) {}

  void Emit(Sample sample);
  void Close();
  // The next sample, or nothing once the stream is closed and drained.
  std::optional<Sample> Next();

 private:
  const size_t capacity_;
  // The consumer is woken once this many samples wait (or on close), not for every sample.
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable batch_ready_;
  // Two buffers trade places: the consumer takes the whole queue and hands back the batch it
  // has used up, so that neither side allocates per sample once both have grown.
  std::vector<Sample> queue_;
  bool closed_ = false;
  // The consumer's side: the batch taken out of the queue, read from taken_next_ on. Touched by
  // the consumer only.
  std::vector<Sample> taken_;
  size_t taken_next_ = 0;
};

}  // namespace unitscope::metrics
