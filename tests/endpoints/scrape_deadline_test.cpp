// A scrape ends by its deadline whatever the manager does: the answer holds what was read before
// the manager stopped answering, comes while Prometheus still waits, and the next scrape after
// the manager answers again is whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "endpoints/metrics_handler.h"
#include "http/http_message.h"
#include "http/response_writer.h"
#include "metrics/exporter_metrics.h"
#include "metrics/global_registry.h"
#include "metrics/prometheus_registry.h"
#include "systemd/call_counts.h"
#include "systemd/collect_support.h"
#include "systemd/manager_state.h"
#include "systemd/systemd_metric.h"

#include "support/shipped_limits.h"
#include "support/small_manager.h"
#include "support/text.h"

namespace unitscope::endpoints {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Count;
using test::Lines;

constexpr size_t kUnits = 6;

struct Answer {
  http::HttpResponse response;
  std::chrono::steady_clock::duration took;
  std::vector<std::string> lines;  // the collectors' failure lines
};

class ScrapeDeadlineTest : public systemd::testing::FakeBusTest {
 protected:
  // The three families of a manager's unit list, each on its own connection with the usual
  // 25 s call timeout: only the deadline can end a scrape early.
  // With `own_figures`, the manager state group and the exporter's own figures come after them.
  std::shared_ptr<metrics::PrometheusRegistry> Registry(size_t window, bool own_figures = false) {
    systemd::SystemdMetricOptions options;
    options.connect = ManagerConnection();
    options.read_window = window;
    auto registry = std::make_shared<metrics::Registry>();
    for (const char* name :
         {"systemd_unit_state", "systemd_unit_tasks_current", "systemd_service_restart_total"}) {
      registry->Register(systemd::NewSystemdMetric(**systemd::FindSystemdFamily(name), options));
    }
    if (own_figures) {
      registry->Register(std::make_shared<systemd::ManagerStateCollector>(ManagerConnection()));
      registry->Register(std::make_shared<metrics::ScrapeCollectorMetrics>());
      registry->Register(std::make_shared<systemd::DbusCallMetrics>());
    }
    auto prometheus = std::make_shared<metrics::PrometheusRegistry>();
    EXPECT_TRUE(prometheus->Register(registry).ok());
    return prometheus;
  }

  // One scrape through the handler, as Prometheus asks with a 1 s scrape timeout.
  static Answer ScrapeOf(const MetricsHandler& handler) {
    http::HttpRequest request;
    request.method = "GET";
    request.path = "/metrics";
    request.headers.emplace_back("X-Prometheus-Scrape-Timeout-Seconds", "1");
    std::promise<http::HttpResponse> answered;
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    handler.ServeHTTP(request, http::ResponseWriter([&](http::HttpResponse response) {
                        answered.set_value(std::move(response));
                      }));
    Answer answer;
    answer.response = answered.get_future().get();
    answer.took = std::chrono::steady_clock::now() - start;
    answer.lines = Lines(::testing::internal::GetCapturedStdout());
    return answer;
  }
};

TEST_F(ScrapeDeadlineTest, HungManagerIsAnsweredByTheDeadlineWithWhatWasRead) {
  struct Case {
    size_t window;
    // Calls: the unit list of the states, that of the task counts, then the task counts.
    int64_t hang_after;
    size_t tasks;  // task counts read before the hang
    std::vector<std::string> lines;
  } cases[] = {
      {128, 3, 1, {}},
      {1, 3, 1, {}},
      {1, 4, 2, {}},
      {128, 1, 0, {"could not get list of systemd units from dbus: scrape deadline exceeded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("window {}, hang after {}", c.window, c.hang_after));
    Serve(test::SmallManager(kUnits, c.hang_after));
    // The default offset: the gather ends 0.5 s before Prometheus gives up.
    MetricsHandler handler(Registry(c.window), test::ShippedLimits());

    Answer hung = ScrapeOf(handler);
    EXPECT_EQ(hung.response.status, 200u);
    const std::string& text = hung.response.body;
    EXPECT_EQ(Count(text, "systemd_unit_state{"), kUnits * 5) << text;
    EXPECT_EQ(Count(text, "systemd_unit_tasks_current{"), c.tasks) << text;
    if (c.tasks > 0) {
      EXPECT_NE(text.find("systemd_unit_tasks_current{name=\"u0.service\"} 1\n"), std::string::npos)
          << text;
    }
    // The family after the deadline never asks.
    EXPECT_EQ(Count(text, "systemd_service_restart_total"), 0u) << text;
    EXPECT_EQ(hung.lines, c.lines);
    EXPECT_GE(hung.took, 500ms);
    EXPECT_LT(hung.took, 1s + 100ms);

    ASSERT_TRUE(fake_->Resume());
    Answer resumed = ScrapeOf(handler);
    EXPECT_EQ(resumed.response.status, 200u);
    EXPECT_EQ(Count(resumed.response.body, "systemd_unit_tasks_current{"), kUnits);
    EXPECT_EQ(Count(resumed.response.body, "systemd_service_restart_total{"), kUnits);
    EXPECT_EQ(resumed.lines, std::vector<std::string>{});
  }
}

// A scrape cut by its deadline still carries the exporter's own figures, which ask no one: the
// collector the deadline cut and those it left out count as failed.
TEST_F(ScrapeDeadlineTest, ACutScrapeStillReportsTheExportersOwnFigures) {
  Serve(test::SmallManager(kUnits, /*hang_after=*/3));
  MetricsHandler handler(Registry(128, /*own_figures=*/true), test::ShippedLimits());
  Answer hung = ScrapeOf(handler);
  EXPECT_EQ(hung.response.status, 200u);
  EXPECT_LT(hung.took, 1s + 100ms);
  const std::string& text = hung.response.body;
  for (const char* line : {
           "unitscope_scrape_collector_success{collector=\"systemd_unit_state\"} 1\n",
           "unitscope_scrape_collector_success{collector=\"systemd_unit_tasks_current\"} 0\n",
           "unitscope_scrape_collector_success{collector=\"systemd_service_restart_total\"} 0\n",
           "unitscope_scrape_collector_success{collector=\"systemd_manager_state\"} 0\n",
           "unitscope_scrape_collector_duration_seconds{collector=\"systemd_manager_state\"} 0\n",
           "unitscope_dbus_calls_total{peer=\"systemd\",result=\"timeout\"} ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(Count(text, "systemd_manager_state{"), 0u) << text;
}

// A gather admitted at the last moment may find its deadline passed before the first collector:
// it still answers with the exporter's own figures, every family counted as cut, rather than with
// an empty exposition that would pass for a scrape with no series.
TEST_F(ScrapeDeadlineTest, AGatherStartedPastItsDeadlineStillReportsTheExportersOwnFigures) {
  Serve(test::SmallManager(kUnits, /*hang_after=*/3));
  auto registry = Registry(128, /*own_figures=*/true);
  http::HttpRequest request;
  request.method = "GET";
  request.path = "/metrics";
  ::testing::internal::CaptureStdout();
  const http::HttpResponse late = MetricsHandler::Scrape(
      *registry, request, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(late.status, 200u);
  const std::string& text = late.body;
  for (const char* line : {
           "unitscope_scrape_collector_success{collector=\"systemd_unit_state\"} 0\n",
           "unitscope_scrape_collector_success{collector=\"systemd_manager_state\"} 0\n",
           "unitscope_dbus_calls_total{peer=\"systemd\",result=\"ok\"} ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(Count(text, "systemd_unit_state{"), 0u) << text;
  EXPECT_EQ(fake_->CallCount(), 0u);
}

// Without a scrape timeout in the request, the default one holds, less the same offset.
TEST(ScrapeDeadlineTimeTest, GatherTimeIsTheTimeoutLessTheOffset) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds offset;
    std::chrono::milliseconds gather;
  } cases[] = {
      {10s, 500ms, 9500ms},
      {30s, 0ms, 30s},
      // An offset that would leave nothing is not taken.
      {500ms, 500ms, 500ms},
      {200ms, 500ms, 200ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetricsHandler::GatherTime(c.timeout, c.offset), c.gather)
        << c.timeout.count() << " ms less " << c.offset.count() << " ms";
  }
}

}  // namespace
}  // namespace unitscope::endpoints
