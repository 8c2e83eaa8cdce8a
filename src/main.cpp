#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/fast_exit.h"
#include "metrics/registry.h"
#include "server/server.h"
#include "systemd/collectors.h"

int main(int argc, char** argv) {
  // A scrape's peak is what the exporter costs a host. One arena keeps threads from each holding
  // free memory of their own; a fixed mmap threshold keeps glibc from raising it after the first
  // large exposition buffer, so those buffers go back to the system instead of into the heap.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  unitscope::systemd::RegisterCollectors(unitscope::metrics::GlobalRegistry());
  unitscope::Status status =
      unitscope::server::Run("unitscope", UNITSCOPE_VERSION, {argv, argv + argc});
  int code = 0;
  if (!status) {
    std::string line = status.error().text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    code = 1;
  }
  // Threads of the server may still be running.
  unitscope::FastExit(code);
}
