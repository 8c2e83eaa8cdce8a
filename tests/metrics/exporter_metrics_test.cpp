#include "metrics/exporter_metrics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_collectors.h"
#include "metrics/global_registry.h"
#include "support/child_process.h"
#include "support/recording_sink.h"

namespace unitscope::metrics {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "btime" of the machine's /proc/stat: what the start time was always based on.
std::optional<double> ProcStatBootTime() {
  std::istringstream lines(ReadFile("/proc/stat"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

// Field 22 of a /proc/<pid>/stat: the start in clock ticks after boot.
double StartTicks(const std::string& stat) {
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return std::stod(field);
}

std::optional<double> StartTime(const std::string& proc) {
  ProcessMetrics process(proc);  // holds the descriptors the samples point at
  metrics::testing::RecordingSink sink;
  process.Collect(sink);
  for (const auto& sample : sink.samples) {
    if (sample.desc->name == "process_start_time_seconds") return sample.value;
  }
  return std::nullopt;
}

TEST(ProcessMetricsTest, StartTimeAgreesWithProcStatWithoutReadingIt) {
  const std::optional<double> btime = ProcStatBootTime();
  ASSERT_TRUE(btime) << "no btime in /proc/stat";
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));

  // As under ProcSubset=pid: the process's own entries, and no /proc/stat beside them.
  test::TempDir pid_only;
  ASSERT_EQ(::mkdir((pid_only.path() + "/self").c_str(), 0755), 0);
  std::string fields = "S";
  for (int number = 4; number <= 52; ++number) {
    fields += " " + std::string(number == 22 ? "123456" : "0");
  }
  std::ofstream(pid_only.path() + "/self/stat") << "4242 (unit (scope)) " << fields << "\n";

  for (const std::string& proc : {std::string("/proc"), pid_only.path()}) {
    SCOPED_TRACE(proc);
    std::optional<double> start = StartTime(proc);
    ASSERT_TRUE(start) << "process_start_time_seconds is missing";
    EXPECT_NEAR(*start, *btime + StartTicks(ReadFile(proc + "/self/stat")) / ticks, 1.0);
  }
}

// The per-collector figures follow the outcome each collector tells its own sink in this gather;
// one that the deadline leaves out counts as cut, without time, while the exporter's own figures
// still run after it.
TEST(ScrapeCollectorMetricsTest, FiguresFollowTheOutcomeEachCollectorTells) {
  testing::RecordingSink gather;
  bool left_out_ran = false;
  auto telling = [](std::vector<Outcome> outcomes) {
    return [outcomes](SampleSink& sink) {
      for (Outcome outcome : outcomes) sink.NoteOutcome(outcome);
    };
  };
  Registry registry;
  registry.Register(std::make_shared<testing::FunctionMetric>(telling({}), "silent"));
  registry.Register(
      std::make_shared<testing::FunctionMetric>(telling({Outcome::kFailed}), "failed"));
  registry.Register(std::make_shared<testing::FunctionMetric>(
      telling({Outcome::kCutByDeadline, Outcome::kSucceeded, Outcome::kFailed}), "cut"));
  // Unnamed: in no figure, but its outcome is its own, not the next collector's.
  registry.Register(std::make_shared<testing::FunctionMetric>(telling({Outcome::kFailed})));
  registry.Register(std::make_shared<testing::FunctionMetric>(
      [&](SampleSink&) { gather.deadline = SampleSink::Clock::now(); }, "reaches the deadline"));
  registry.Register(std::make_shared<testing::FunctionMetric>(
      [&](SampleSink&) { left_out_ran = true; }, "left out"));
  registry.Register(std::make_shared<ScrapeCollectorMetrics>());
  registry.Collect(gather);

  std::map<std::string, double> success, seconds;
  for (const auto& sample : gather.samples) {
    if (sample.desc->name == "unitscope_scrape_collector_success") {
      success[sample.label_values[0]] = sample.value;
    } else if (sample.desc->name == "unitscope_scrape_collector_duration_seconds") {
      seconds[sample.label_values[0]] = sample.value;
    }
  }
  EXPECT_EQ(
      success,
      (std::map<std::string, double>{
          {"silent", 1}, {"failed", 0}, {"cut", 0}, {"reaches the deadline", 1}, {"left out", 0}}));
  EXPECT_FALSE(left_out_ran);
  EXPECT_EQ(seconds.at("left out"), 0);
  EXPECT_EQ(seconds.size(), success.size());
  // The gather's own sink is told nothing: each collector's outcome stays with its run.
  EXPECT_EQ(gather.outcome, Outcome::kSucceeded);

  // Outside a gather of the list there is nothing to report.
  testing::RecordingSink alone;
  ScrapeCollectorMetrics().Collect(alone);
  EXPECT_TRUE(alone.samples.empty());
}

}  // namespace
}  // namespace unitscope::metrics
