// SetUp with a configuration file: what reaches CommonConfig and ExporterConfig.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "config/config.h"
#include "metrics/prometheus_registry.h"
#include "server/server.h"
#include "support/child_process.h"

namespace unitscope::server {
namespace {

// Runs the server's set-up on a temporary configuration file and looks at the settings that
// result. SetUpWith puts the given YAML after a fixed log section, builds a Server from the
// defaults with a command line that names just this file, and hands back both configurations; the
// tests then compare single fields.
struct SetUpOutcome {
  config::Config common;
  config::Settings exporter;
};

SetUpOutcome SetUpWith(const std::string& yaml) {
  test::TempDir dir;
  std::string path = dir.path() + "/unitscope.yaml";
  std::ofstream(path) << "log:\n  log_path: " << dir.path() << "/unitscope.log\n" << yaml;
  Server server("unitscope", "1.0.0", config::DefaultConfig(),
                std::make_shared<metrics::PrometheusRegistry>(),
                std::make_shared<service::OneShotEvent>(), {"unitscope", "-c", path});
  Status set_up = server.SetUp();
  EXPECT_TRUE(set_up.ok()) << set_up.error().text;
  // The outcome holds its own values, since the server and its directory end with this function.
  return {server.common_config(), server.exporter_config()};
}

TEST(SetUpTest, TheFileDrivesTheServerAndTheScrapeUriIsOverridden) {
  SetUpOutcome outcome = SetUpWith(
      "address: 0.0.0.0\nport: 19078\nmetricsPath: /probe\n"
      "scrape_uri: http://localhost:9100/metrics\ninsecure: yes\n");
  EXPECT_EQ(outcome.common.Address, "0.0.0.0");
  EXPECT_EQ(outcome.common.Port, 19078);
  EXPECT_EQ(outcome.common.MetricsPath, "/probe");
  // No scrape URI on the command line: the file's never survives.
  EXPECT_EQ(outcome.exporter.ScrapeUri, "");
  EXPECT_TRUE(outcome.exporter.Insecure);
}

TEST(SetUpTest, AScrapeSettingOfTheWrongKindKeepsTheOthers) {
  // The unusable value comes first, so the port shows that reading goes on after it.
  SetUpOutcome outcome = SetUpWith("insecure: sometimes\nport: 19078\n");
  EXPECT_FALSE(outcome.exporter.Insecure);
  EXPECT_EQ(outcome.common.Port, 19078);
}

}  // namespace
}  // namespace unitscope::server
