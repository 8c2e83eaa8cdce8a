#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/fast_exit.h"
#include "config/config.h"
#include "metrics/exporter_metrics.h"
#include "metrics/global_registry.h"
#include "revision.h"
#include "server/server.h"
#include "systemd/call_counts.h"
#include "systemd/collectors.h"

namespace {

// The collectors depend on the "systemd" settings, so they are registered once the file is read
// and before anything serves. The exporter's own figures come after the systemd collectors,
// whose runs they report; the server adds its HTTP figures after these.
void RegisterConfiguredCollectors(const unitscope::config::Config& config) {
  namespace systemd = unitscope::systemd;
  namespace metrics = unitscope::metrics;
  const unitscope::config::SystemdConfig& settings = config.Systemd;
  systemd::CollectorOptions options;
  const auto call_timeout =
      std::chrono::duration_cast<std::chrono::microseconds>(config.Scrape.DbusCallTimeout);
  options.systemd.connect = systemd::SystemdManagerTarget(call_timeout);
  options.resolved.connect.call_timeout = call_timeout;
  options.systemd.units = systemd::NewUnitSelection(settings.UnitInclude, settings.UnitExclude);
  options.systemd.families = settings.Families;
  options.cgroup_root = settings.CgroupRoot;
  options.user_managers.enabled = settings.UserManagers;
  if (settings.UserManagers) {
    options.user_managers.users =
        systemd::NewUserSelection(settings.UserInclude, settings.UserExclude);
  }
  systemd::RegisterCollectors(metrics::GlobalRegistry(), options);
  if (config.ExporterMetrics) {
    metrics::RegisterExporterMetrics(metrics::GlobalRegistry(), UNITSCOPE_VERSION,
                                     UNITSCOPE_REVISION);
    metrics::GlobalRegistry().Register(std::make_shared<systemd::DbusCallMetrics>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A setting refused (sanitizer runtimes stub mallopt out) leaves glibc's own: the exporter
  // then faults more pages per scrape, and nothing it writes changes.
  [[maybe_unused]] unitscope::Status allocator = unitscope::ConfigureAllocator();
  unitscope::Status status = unitscope::server::Run(
      "unitscope", UNITSCOPE_VERSION, {argv, argv + argc}, RegisterConfiguredCollectors);
  int code = 0;
  if (!status) {
    std::string line = status.error().text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    code = 1;
  }
  // Threads of the server may still be running.
  unitscope::FastExit(code);
}
