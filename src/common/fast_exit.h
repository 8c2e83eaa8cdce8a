#pragma once

#include <unistd.h>

#include <cstdio>

#ifdef UNITSCOPE_COVERAGE
extern "C" void __gcov_dump();
#endif

namespace unitscope {

// Ends the process without static destructors or atexit handlers: threads that may still run
// must not see objects destroyed under them. Standard streams are flushed first, and a coverage
// build writes its counters, which a normal exit would have done.
[[noreturn]] inline void FastExit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef UNITSCOPE_COVERAGE
  __gcov_dump();
#endif
  ::_exit(code);
}

}  // namespace unitscope
