#include <unistd.h>

#include <cstdio>
#include <string>

#include "metrics/registry.h"
#include "server/server.h"
#include "systemd/collectors.h"

int main() {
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
