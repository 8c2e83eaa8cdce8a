#include "metrics/sample_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_collectors.h"

namespace unitscope::metrics {
namespace {

TEST(SampleStreamTest, HandsOverEverySampleThroughASmallQueue) {
  for (size_t capacity : {0, 1, 3, 1024}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 2000;
    SampleStream stream(capacity);
    std::vector<int> seen(kProducers * kPerProducer, 0);
    {
      std::vector<std::jthread> producers;
      std::atomic<int> running = kProducers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            stream.Emit(testing::MakeSample("a", "h", {}, {}, p * kPerProducer + i));
          }
          if (running.fetch_sub(1) == 1) stream.Close();
        });
      }
      while (auto sample = stream.Next()) ++seen[static_cast<size_t>(sample->value)];
    }
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "sample " << i;
  }
}

TEST(SampleStreamTest, CloseReleasesABlockedProducer) {
  SampleStream stream(1);
  std::jthread producer([&] {
    for (int i = 0; i < 10; ++i) stream.Emit(testing::MakeSample("a", "h", {}, {}, i));
  });
  ASSERT_TRUE(stream.Next());
  stream.Close();
  producer.join();  // returns: Emit gives up once the stream is closed
  while (stream.Next()) {
  }
  EXPECT_FALSE(stream.Next());
}

}  // namespace
}  // namespace unitscope::metrics
