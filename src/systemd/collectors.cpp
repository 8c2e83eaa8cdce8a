#include "systemd/collectors.h"

#include <cstdio>

#include "systemd/manager_state.h"

namespace unitscope::systemd {

void RegisterCollectors(metrics::Registry& registry, const CollectorOptions& options) {
  const FamilySwitches& switches = options.systemd.families;
  if (switches.resolved != OnOffAuto::kOff) {
    ResolvedCollectorOptions resolved = options.resolved;
    resolved.only_when_present = switches.resolved == OnOffAuto::kAuto;
    RegisterResolvedCollectors(registry, resolved);
  }
  RegisterSystemdFamilies(registry, options.systemd);
  if (switches.manager_state) {
    registry.Register(std::make_shared<ManagerStateCollector>(options.systemd.connect));
  }
}

void PrintCollectorLine(std::string_view line) {
  // One write per line, so lines of concurrent scrapes do not interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace unitscope::systemd
