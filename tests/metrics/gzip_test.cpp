/*
 * Checks gzip output by unpacking it again and, where compressors may be reused, by comparing it
 * byte for byte with an earlier result. Repetitive exposition text stands for the normal load,
 * random bytes for data that hardly shrinks. Input goes in whole through GzipCompress or in pieces
 * through a GzipWriter, and both ways must give the same stream.
 */
#include "metrics/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/server_http_client.h"

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace unitscope::metrics {
namespace {

using test::Gunzip;

std::string Exposition(size_t samples) {
  std::string text = "# HELP systemd_unit_state state\n# TYPE systemd_unit_state gauge\n";
  for (size_t i = 0; i < samples; ++i) {
    text +=
        "systemd_unit_state{name=\"unit" + std::to_string(i) + ".service\",state=\"active\"} 1\n";
  }
  return text;
}

std::string RandomBytes(size_t size) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

TEST(GzipTest, RoundTrips) {
  const std::string inputs[] = {"", "a", Exposition(50000), RandomBytes(200000)};
  for (const auto& input : inputs) {
    std::string compressed = GzipCompress(input);
    // A gzip header takes 10 bytes and the trailer 8, so even empty input gives at least 18.
    ASSERT_GE(compressed.size(), 18u);  // header and trailer at least
    // The cast is needed where char is signed: there the second byte, 0x8b, would compare as -117.
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
    EXPECT_EQ(Gunzip(compressed), input) << "input of " << input.size() << " bytes";
  }
  EXPECT_LT(GzipCompress(Exposition(1000)).size(), Exposition(1000).size() / 5);
}

// The body is held until the client has read it: a large scrape must not keep an output buffer
// sized for its uncompressed text.
TEST(GzipTest, KeepsNoRoomBeyondTheCompressedBytes) {
  const std::string text = Exposition(100000);
  const std::string compressed = GzipCompress(text);
  EXPECT_LT(compressed.size(), text.size() / 10);
  EXPECT_LE(compressed.capacity(), compressed.size() + 64);
}

TEST(GzipTest, ReusedCompressorsStartClean) {
  const std::string text = Exposition(100);
  const std::string first = GzipCompress(text);
  // The result is dropped; the call only puts different data through a compressor before the text
  // is compressed again.
  GzipCompress(RandomBytes(5000));
  EXPECT_EQ(GzipCompress(text), first);
}

TEST(GzipTest, AnyChunkingGivesTheSameStream) {
  const std::string inputs[] = {"", Exposition(20000), RandomBytes(100000)};
  for (const auto& input : inputs) {
    const std::string whole = GzipCompress(input);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
      if (chunk == 1 && input.size() > 30000) continue;  // a byte at a time: short inputs only
      GzipWriter writer;
      // Empty input makes no Write call, so Finish alone must still produce a complete stream.
      for (size_t at = 0; at < input.size(); at += chunk) {
        // substr shortens the last piece: 100000 bytes in chunks of 65536 give pieces of 65536 and
        // 34464.
        writer.Write(std::string_view(input).substr(at, chunk));
      }
      const std::string pieced = writer.Finish();
      EXPECT_EQ(Gunzip(pieced), input) << input.size() << " bytes in chunks of " << chunk;
      // The cut points are not seen by deflate: the stream is the same byte for byte.
      EXPECT_EQ(pieced, whole) << input.size() << " bytes in chunks of " << chunk;
      EXPECT_LE(pieced.capacity(), pieced.size() + 64);
    }
  }
}

TEST(GzipTest, AnAbandonedWriterLeavesItsCompressorClean) {
  const std::string text = Exposition(100);
  const std::string first = GzipCompress(text);
  for (int i = 0; i < 8; ++i) {
    // Destroyed at the end of each round without Finish, in the middle of its stream. Nothing of
    // it may show in the next result.
    GzipWriter abandoned;
    abandoned.Write(RandomBytes(5000));
  }
  EXPECT_EQ(GzipCompress(text), first);
}

TEST(GzipTest, ConcurrentCallersGetTheirOwnStreams) {
  constexpr int kThreads = 6;
  std::vector<std::string> inputs;
  // Each thread has an input of another length, from 500 to 1000 samples, so a mixed-up stream
  // would not match.
  for (int t = 0; t < kThreads; ++t) inputs.push_back(Exposition(500 + 100 * t));
  std::vector<int> good(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run. Each thread writes
      // only its own element of good, so no lock is needed, and the threads are joined at the end
      // of the block before good is read.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) good[t] += Gunzip(GzipCompress(inputs[t])) == inputs[t];
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 20) << "thread " << t;
}

}  // namespace
}  // namespace unitscope::metrics
