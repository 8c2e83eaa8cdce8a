/*
 * Runs producers and a consumer over one SampleStream and checks that samples are neither lost,
 * repeated nor reordered within a producer. Samples go in through Emit or a SampleBatch and come
 * out through Next or NextBatch, where an empty result marks the end. For everything to arrive,
 * each batch must be flushed before the stream is closed. The other tests mix both ways of reading
 * and close the stream on a producer that is still emitting.
 */
#include "metrics/sample_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_collectors.h"

namespace unitscope::metrics {
namespace {

// Producers emit one by one or through a SampleBatch; the consumer takes one sample or a whole
// batch at a time. Every sample arrives once, and each producer's in the order it emitted them.
TEST(SampleStreamTest, HandsOverEverySampleThroughASmallQueue) {
  for (size_t capacity : {0, 1, 3, 1024}) {
    for (bool batched : {false, true}) {
      for (bool whole_batches : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " batched " << batched
                                          << " whole batches " << whole_batches);
        constexpr int kProducers = 3;
        constexpr int kPerProducer = 2000;
        SampleStream stream(capacity);
        // Each sample's value is unique and doubles as its index here. Sample 5 of producer 1 has
        // the value 1 * 2000 + 5 = 2005, and 2005 / 2000 gives the producer back.
        std::vector<int> seen(kProducers * kPerProducer, 0);
        std::vector<int> last(kProducers, -1);
        bool in_order = true;
        // Called by the consuming thread alone, so the counters it changes need no lock.
        auto take = [&](const Sample& sample) {
          const auto value = static_cast<int>(sample.value);
          ++seen[static_cast<size_t>(value)];
          in_order = in_order && value > last[value / kPerProducer];
          last[value / kPerProducer] = value;
        };
        {
          // A jthread joins when destroyed, so the end of this block waits for the producers
          // before the results are checked.
          std::vector<std::jthread> producers;
          std::atomic<int> running = kProducers;
          for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
              SampleBatch batch(stream);
              for (int i = 0; i < kPerProducer; ++i) {
                Sample sample = testing::MakeSample("a", "h", {}, {}, p * kPerProducer + i);
                if (batched) {
                  batch.Add(std::move(sample.desc), sample.kind, std::move(sample.label_values),
                            sample.value);
                } else {
                  stream.Emit(std::move(sample));
                }
              }
              // Has to come before the count goes down: samples still held in the batch could
              // otherwise meet a closed stream.
              batch.Flush();
              // fetch_sub returns the value before the subtraction, so 1 means that this is the
              // last producer. Closing any sooner would cut off the others.
              if (running.fetch_sub(1) == 1) stream.Close();
            });
          }
          if (whole_batches) {
            for (auto batch = stream.NextBatch(); !batch.empty(); batch = stream.NextBatch()) {
              for (const Sample& sample : batch) take(sample);
            }
          } else {
            while (auto sample = stream.Next()) take(*sample);
          }
        }
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "sample " << i;
        EXPECT_TRUE(in_order);
      }
    }
  }
}

TEST(SampleStreamTest, NextBatchGoesOnWhereNextStopped) {
  SampleStream stream(8);
  SampleBatch batch(stream);
  // Everything is put in before anything is read, on one thread, so the capacity of 8 must leave
  // room for these five samples.
  for (int i = 0; i < 5; ++i)
    batch.Add(testing::MakeSample("a", "h", {}, {}, i).desc, Kind::kGauge, {}, i);
  batch.Flush();
  stream.Close();
  ASSERT_EQ(stream.Next()->value, 0);
  ASSERT_EQ(stream.Next()->value, 1);
  std::vector<double> rest;
  for (auto b = stream.NextBatch(); !b.empty(); b = stream.NextBatch()) {
    for (const Sample& sample : b) rest.push_back(sample.value);
  }
  EXPECT_EQ(rest, (std::vector<double>{2, 3, 4}));
  EXPECT_FALSE(stream.Next());
}

TEST(SampleStreamTest, CloseReleasesABlockedProducer) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched);
    SampleStream stream(1);
    std::jthread producer([&] {
      SampleBatch batch(stream);
      for (size_t i = 0; i < 10 * SampleBatch::kSize; ++i) {
        Sample sample = testing::MakeSample("a", "h", {}, {}, static_cast<double>(i));
        if (batched) {
          batch.Add(std::move(sample.desc), sample.kind, {}, sample.value);
        } else {
          stream.Emit(std::move(sample));
        }
      }
    });
    // Waits until the producer is at work. It has far more samples than a queue of one can hold,
    // and nothing more is taken before the close.
    ASSERT_TRUE(stream.Next());
    stream.Close();
    producer.join();  // returns: Emit and the batch's hand-over give up once the stream is closed
    // Samples queued before the close may still come out; after the first empty result, the next
    // call must be empty too.
    while (stream.Next()) {
    }
    EXPECT_FALSE(stream.Next());
  }
}

}  // namespace
}  // namespace unitscope::metrics
