#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace unitscope {

// Gives free heap memory back to the system once the process has been quiet for a while. The
// allocator keeps what a scrape freed (see ConfigureAllocator) so that the next scrape of a burst
// reuses it without page faults; kept for the life of the process, the peak of the largest burst
// and of every client flood would stay resident for good. The trimmer waits until no work has
// run for `quiet` and then, when more than `least_free` bytes lie free in the heap, trims once.
class MemoryTrimmer {
 public:
  struct Settings {
    std::chrono::milliseconds quiet{};
    std::chrono::milliseconds check{};
    size_t least_free = 0;
  };

  // Marks work that builds and frees large buffers (a gather); nothing is trimmed while one
  // runs, nor for `quiet` after the last one ends. Counted process-wide.
  class Busy {
   public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  };

  explicit MemoryTrimmer(Settings settings);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  uint64_t trims() const;

 private:
  void Run();

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t trims_ = 0;
  std::thread thread_;
};

}  // namespace unitscope
