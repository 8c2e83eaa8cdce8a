#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "metrics/registry.h"
#include "server/server.h"
#include "systemd/collectors.h"

int main() {
  // Each thread that allocates would otherwise get its own malloc arena, and every arena keeps
  // its own free memory: a scrape's peak would be paid once per arena.
  mallopt(M_ARENA_MAX, 2);
  unitscope::systemd::RegisterCollectors(unitscope::metrics::GlobalRegistry());
  unitscope::Status status = unitscope::server::Run("unitscope", UNITSCOPE_VERSION);
  int code = 0;
  if (!status) {
    std::string line = status.error().text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    code = 1;
  }
  // Threads of the server may still be running: leave without running static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}
