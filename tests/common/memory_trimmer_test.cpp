#include "common/memory_trimmer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace unitscope {
namespace {

using namespace std::chrono_literals;

long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// 64 MiB in blocks small enough for the heap, freed but for the last one, which pins the top of
// the heap: free() alone gives none of it back.
class FreedHeap {
 public:
  FreedHeap() {
    for (int i = 0; i < 1024; ++i) {
      blocks_.push_back(std::make_unique<char[]>(64 * 1024));
      // Touched, so that the pages are resident.
      for (size_t at = 0; at < 64 * 1024; at += 4096) blocks_.back()[at] = 1;
    }
    pin_ = std::make_unique<char[]>(64);
    blocks_.clear();
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::unique_ptr<char[]> pin_;
};

bool WaitForTrims(const MemoryTrimmer& trimmer, uint64_t trims, std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (trimmer.trims() < trims && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return trimmer.trims() >= trims;
}

TEST(MemoryTrimmerTest, GivesFreedMemoryBackAfterAQuietSpellAndNeverDuringWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own heap, out of glibc's reach";
#endif
  const MemoryTrimmer::Settings settings{.quiet = 300ms, .check = 20ms, .least_free = 4 << 20};
  FreedHeap freed;
  const long before = ResidentBytes();
  {
    std::optional<MemoryTrimmer::Busy> busy;
    busy.emplace();
    MemoryTrimmer trimmer(settings);
    // While work runs, and for the quiet spell after it, the heap stays as it is.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(trimmer.trims(), 0u);
    busy.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(trimmer.trims(), 0u);
    ASSERT_TRUE(WaitForTrims(trimmer, 1, 10s));
    EXPECT_LT(ResidentBytes(), before - (32 << 20)) << "before: " << before;
    // Nothing new was freed: no second trim.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(trimmer.trims(), 1u);
    // New work that frees memory is trimmed after its own quiet spell.
    {
      MemoryTrimmer::Busy more;
      FreedHeap again;
    }
    ASSERT_TRUE(WaitForTrims(trimmer, 2, 10s));
  }
}

}  // namespace
}  // namespace unitscope
