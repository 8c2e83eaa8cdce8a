#include "common/allocator.h"

#include <malloc.h>

namespace unitscope {

namespace {

// Above every buffer of a scrape at ten thousand units, and glibc's largest allowed value.
constexpr int kMmapThreshold = 32 * 1024 * 1024;
// Free memory at the top of the heap is kept up to this much.
constexpr int kTrimThreshold = 32 * 1024 * 1024;

}  // namespace

void ConfigureAllocator() {
#ifdef __GLIBC__
  // One arena: threads would otherwise each hold free memory of their own, and the host pays
  // for it as resident memory.
  mallopt(M_ARENA_MAX, 1);
  // Every scrape builds buffers of the same sizes as the one before. Memory handed back to the
  // system between scrapes comes back as fresh pages, a page fault each (about 10 us on a
  // virtual machine, several milliseconds per scrape); kept in the heap it is reused as is.
  // The peak does not grow: the next scrape fills the same memory.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

}  // namespace unitscope
