#pragma once

#include "common/result.h"

namespace unitscope {

// Sets glibc's allocator up for a process that builds the same large scrape again and again.
// Called once, first thing in main, before any thread starts. A setting glibc refuses is
// reported; the process runs on with glibc's own value for it.
Status ConfigureAllocator();

}  // namespace unitscope
