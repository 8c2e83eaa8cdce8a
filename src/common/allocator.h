#pragma once

namespace unitscope {

// Sets glibc's allocator up for a process that builds the same large scrape again and again.
// Called once, first thing in main, before any thread starts.
void ConfigureAllocator();

}  // namespace unitscope
