#include "common/memory_trimmer.h"

#include <malloc.h>

#include <atomic>

namespace unitscope {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> busy_count{0};
// When the last work ended, in Clock ticks.
std::atomic<Clock::rep> last_end{0};

size_t FreeHeapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 info = mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

}  // namespace

MemoryTrimmer::Busy::Busy() {
  busy_count.fetch_add(1, std::memory_order_acq_rel);
}

MemoryTrimmer::Busy::~Busy() {
  last_end.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  busy_count.fetch_sub(1, std::memory_order_acq_rel);
}

MemoryTrimmer::MemoryTrimmer(Settings settings) : settings_(settings) {
  last_end.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

uint64_t MemoryTrimmer::trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void MemoryTrimmer::Run() {
  // A trimmed heap still counts its pages as free: trim again only after new work, or when the
  // free memory grew by more than `least_free` since (a flood of connections, say).
  Clock::time_point trimmed{};
  size_t free_after_trim = 0;
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, settings_.check, [this] { return stopping_; })) {
    if (busy_count.load(std::memory_order_acquire) > 0) continue;
    const Clock::time_point ended{Clock::duration(last_end.load(std::memory_order_acquire))};
    if (Clock::now() - ended < settings_.quiet) continue;
    const size_t free = FreeHeapBytes();
    if (free <= settings_.least_free) continue;
    if (ended < trimmed && free <= free_after_trim + settings_.least_free) continue;
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
    trimmed = Clock::now();
    free_after_trim = FreeHeapBytes();
    ++trims_;
  }
}
}  // namespace unitscope
