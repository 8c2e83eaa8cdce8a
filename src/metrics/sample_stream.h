#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  // Emits all of `samples` in their order under one lock, leaving the vector empty with its
  // capacity. The queue may go over its bound by at most that many samples.
  void EmitAll(std::vector<Sample>& samples);
  void Close();
  // The next samples in order: empty once the stream is closed and drained. The consumer may
  // read and change them until its next call.
  std::span<Sample> NextBatch();
  // The next sample, or nothing once the stream is closed and drained.
  std::optional<Sample> Next();

 private:
  // With mu_ held: waits for room; false once the stream is closed.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock);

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

// One producer's samples on their way into a stream, handed over a batch at a time: one lock
// and at most one wake-up of the consumer per batch rather than per sample. What is left is
// handed over by Flush or on destruction.
class SampleBatch {
 public:
  static constexpr size_t kSize = 256;

  explicit SampleBatch(SampleStream& stream) : stream_(stream) { samples_.reserve(kSize); }
  ~SampleBatch() { Flush(); }
  SampleBatch(const SampleBatch&) = delete;
  SampleBatch& operator=(const SampleBatch&) = delete;

  // Builds the sample in place: its label values are moved once more, into the stream.
  void Add(std::shared_ptr<const Desc> desc, Kind kind, LabelValues&& label_values, double value) {
    Sample& sample = samples_.emplace_back();
    sample.desc = std::move(desc);
    sample.kind = kind;
    sample.label_values = std::move(label_values);
    sample.value = value;
    if (samples_.size() >= kSize) Flush();
  }
  void Flush() {
    if (!samples_.empty()) stream_.EmitAll(samples_);
  }

 private:
  SampleStream& stream_;
  std::vector<Sample> samples_;
};

}  // namespace unitscope::metrics
