// The exporter binary against a system bus that takes connections and never answers, as a stopped
// dbus-daemon does: a scrape is answered by its deadline, not after the D-Bus call timeout.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "server/process_fixture.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"
#include "support/silent_socket.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// The first collector waits on the bus's handshake: the deadline, a 2 s scrape timeout less the
// offset, ends that wait long before the call timeout would, the collector says it was cut, and
// those after it are left out.
TEST_F(ExporterProcessTest, ScrapeOfASilentSystemBusIsAnsweredByItsDeadline) {
  SilentSocket bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string config = scratch_.path() + "/unitscope.yaml";
  std::ofstream(config) << "exporter_metrics: true\nscrape:\n  dbus_call_timeout: 6s\n";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", config};
  launch.bus_address = bus.address();
  StartWith(exporter, launch);

  HttpClient client(kPort);
  const auto started = std::chrono::steady_clock::now();
  auto reply =
      client.RoundTrip(RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 2"}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 2s);
  for (const char* line : {
           "unitscope_scrape_collector_success{collector=\"systemd_resolved_current_transactions\"}"
           " "
           "0\n",
           "unitscope_scrape_collector_success{collector=\"systemd_unit_state\"} 0\n",
           "unitscope_scrape_collector_duration_seconds{collector=\"systemd_unit_state\"} 0\n",
       }) {
    EXPECT_NE(reply->body.find(line), std::string::npos) << line << reply->body;
  }
  EXPECT_EQ(reply->body.find("systemd_unit_state{"), std::string::npos) << reply->body;
  EXPECT_EQ(bus.Connections(), 1u);

  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  EXPECT_EQ(exporter.Stdout(),
            "Listening and serving unitscope on [http://127.0.0.1:9078]\n"
            "Error connecting to system bus: scrape deadline exceeded\n"
            "Shutting down server...");
}

}  // namespace
}  // namespace unitscope::test
