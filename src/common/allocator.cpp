#include "common/allocator.h"

#include <malloc.h>

#include <string>

namespace unitscope {

namespace {

// Above every buffer of a scrape at ten thousand units. glibc takes at most half its largest
// heap: 32 MiB on a 64-bit build, 512 KiB on a 32-bit one, where the largest it takes is used.
constexpr int kMmapThreshold = 32 * 1024 * 1024;
constexpr int kSmallestMmapThreshold = 128 * 1024;
// Free memory at the top of the heap is kept up to this much.
constexpr int kTrimThreshold = 32 * 1024 * 1024;

}  // namespace

Status ConfigureAllocator() {
#ifdef __GLIBC__
  std::string refused;
  // One arena: threads would otherwise each hold free memory of their own, and the host pays
  // for it as resident memory.
  if (mallopt(M_ARENA_MAX, 1) != 1) refused += " M_ARENA_MAX";
  // Every scrape builds buffers of the same sizes as the one before. Memory handed back to the
  // system between scrapes comes back as fresh pages, a page fault each (about 10 us on a
  // virtual machine, several milliseconds per scrape); kept in the heap it is reused as is.
  // The peak does not grow: the next scrape fills the same memory.
  int threshold = kMmapThreshold;
  while (threshold >= kSmallestMmapThreshold && mallopt(M_MMAP_THRESHOLD, threshold) != 1) {
    threshold /= 2;
  }
  if (threshold < kSmallestMmapThreshold) refused += " M_MMAP_THRESHOLD";
  if (mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1) refused += " M_TRIM_THRESHOLD";
  if (!refused.empty()) return Error{"the allocator refused the settings" + refused};
#endif
  return {};
}

}  // namespace unitscope
