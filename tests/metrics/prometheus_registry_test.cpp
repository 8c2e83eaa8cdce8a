/*
 * Exercises a whole gather: collectors are registered, Gather runs them and files their samples
 * into families, and the result is either the sorted families or one error covering everything
 * that went wrong. Descriptors that a collector announces are checked at registration; clashes
 * between emitted samples show up only in a gather. The later tests put the exporter's own
 * Registry behind the Prometheus registry as a single collector, so both layers run together.
 * Several tests use collectors that capture local variables by reference, so they gather only
 * while those variables are alive.
 */
#include "metrics/prometheus_registry.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_collectors.h"
#include "metrics/base_metrics.h"
#include "metrics/encoder.h"
#include "metrics/global_registry.h"

namespace unitscope::metrics {
namespace {

using testing::Emitting;
using testing::FunctionCollector;
using testing::FunctionMetric;
using ::testing::HasSubstr;
using testing::MakeSample;
using ::testing::StartsWith;

// Turns a failed gather into "error: ..." text, so callers can compare success and failure as
// plain strings.
std::string GatherText(const PrometheusRegistry& registry) {
  auto families = registry.Gather();
  if (!families) return "error: " + families.error().text;
  std::string text;
  EncodeText(*families, text);
  return text;
}

// No samples is a success with an empty list, not an error.
TEST(PrometheusRegistryTest, EmptyRegistryGathersNothing) {
  PrometheusRegistry registry;
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  EXPECT_TRUE(families->empty());

  // A collector that emits nothing is no different.
  ASSERT_TRUE(registry.Register(Emitting({})));
  families = registry.Gather();
  ASSERT_TRUE(families);
  EXPECT_TRUE(families->empty());
}

TEST(PrometheusRegistryTest, MergesCollectorsIntoSortedFamilies) {
  PrometheusRegistry registry;
  ASSERT_TRUE(registry.Register(
      Emitting({MakeSample("b", "hb", {"n"}, {"2"}, 2), MakeSample("a", "ha", {}, {}, 1)})));
  ASSERT_TRUE(registry.Register(Emitting({MakeSample("b", "hb", {"n"}, {"1"}, 1)})));
  // The two "b" samples come from different collectors and still end up in one family, ordered by
  // label value and not by registration.
  EXPECT_EQ(GatherText(registry),
            "# HELP a ha\n# TYPE a gauge\na 1\n"
            "# HELP b hb\n# TYPE b gauge\nb{n=\"1\"} 1\nb{n=\"2\"} 2\n");
}

TEST(PrometheusRegistryTest, FilesEachSampleAsItIsEmittedOnTheGatheringThread) {
  // The collector reuses one buffer for every label value: the gather must have taken each
  // sample before Emit returned, and the collector runs on the thread that gathers.
  constexpr int kSamples = 20000;
  // Made once and used for all samples, so they share one descriptor.
  auto base = baseMetrics::New("systemd_unit_state", "state", {"name"});
  const std::thread::id gathering = std::this_thread::get_id();
  std::thread::id collecting;
  PrometheusRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FunctionCollector>([&](SampleSink& sink) {
    collecting = std::this_thread::get_id();
    std::string name;
    for (int i = 0; i < kSamples; ++i) {
      name.assign(fmt::format("unit{:05}", i));
      base->collect(sink, {name}, i);
      // Spoils the buffer after each sample. Had the gather kept a view of it, the labels checked
      // below would no longer read "unit00000" and so on.
      name.assign("overwritten");
    }
  })));
  auto families = registry.Gather();
  ASSERT_TRUE(families) << families.error().text;
  EXPECT_EQ(collecting, gathering);
  ASSERT_EQ(families->size(), 1u);
  const auto& samples = families->front().samples;
  ASSERT_EQ(samples.size(), static_cast<size_t>(kSamples));
  for (int i : {0, 1, kSamples - 1}) {
    EXPECT_EQ(samples[i].labels[0].value, fmt::format("unit{:05}", i));
    EXPECT_EQ(samples[i].value, i);
  }
}

// A gather makes each family's room from the size it had in the gather before: a family of the
// same size ends exactly full, and one that grew still holds every sample.
TEST(PrometheusRegistryTest, FamiliesTakeTheirSizeFromTheGatherBefore) {
  // The collector reads this by reference, so changing it sets the size of the next gather without
  // registering anything again.
  size_t count = 1000;
  // Emitted samples carry only a raw pointer to the descriptor, so it is held here for as long as
  // the registry is used.
  auto desc = *NewDesc("a", "h", {"n"});
  PrometheusRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FunctionCollector>([&](SampleSink& sink) {
    for (size_t i = 0; i < count; ++i) {
      const std::string value = fmt::format("{:05}", i);
      const std::string_view values[] = {value};
      sink.Emit(Sample{desc.get(), Kind::kGauge, values, static_cast<double>(i)});
    }
  })));
  // The first round has no earlier size to go by, the second repeats the size, and the third
  // outgrows the 1000 remembered before it.
  for (size_t expected : {1000, 1000, 1500}) {
    count = expected;
    auto families = registry.Gather();
    ASSERT_TRUE(families);
    ASSERT_EQ(families->size(), 1u);
    const auto& samples = families->front().samples;
    ASSERT_EQ(samples.size(), expected);
    EXPECT_EQ(samples[expected - 1].labels[0].value, fmt::format("{:05}", expected - 1));
  }
  count = 1000;
  // This result is dropped: the gather still makes room for the 1500 samples seen last, but leaves
  // 1000 as the size to remember. Without it, the capacity checked below would not come from a
  // gather of 1000.
  ASSERT_TRUE(registry.Gather());
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  EXPECT_EQ(families->front().samples.capacity(), 1000u);
}

// Of four samples, the second has another help text and the third repeats the first. Both are
// reported in the order they were emitted, and the valid "a" and "b" do not turn the gather into a
// success.
TEST(PrometheusRegistryTest, ReportsEveryErrorOfAGather) {
  PrometheusRegistry registry;
  ASSERT_TRUE(registry.Register(
      Emitting({MakeSample("a", "h", {}, {}, 1), MakeSample("a", "other", {}, {}, 2),
                MakeSample("a", "h", {}, {}, 3), MakeSample("b", "h", {}, {}, 4)})));
  auto families = registry.Gather();
  ASSERT_FALSE(families);
  EXPECT_EQ(families.error().text,
            "2 error(s) occurred:\n"
            "* collected metric a { gauge:<value:2 > } has help \"other\" but should have \"h\"\n"
            "* collected metric \"a\" { gauge:<value:3 > } was collected before with the same "
            "name and label values");
}

// With a single error the text has neither the counting line nor the leading "* ". The second
// sample is valid and changes nothing.
TEST(PrometheusRegistryTest, OneErrorStandsForItself) {
  PrometheusRegistry registry;
  ASSERT_TRUE(registry.Register(
      Emitting({MakeSample("a", "h", {"l"}, {"\xff"}, 1), MakeSample("b", "h", {}, {}, 1)})));
  auto families = registry.Gather();
  ASSERT_FALSE(families);
  EXPECT_EQ(
      families.error().text,
      R"(collected metric "a" { label:<name:"l" value:"\377" > gauge:<value:1 > } has a label named "l" whose value is not utf8: "\xff")");
}

TEST(PrometheusRegistryTest, FailingCollectorFailsTheGather) {
  PrometheusRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FunctionCollector>([](SampleSink& sink) {
    // A valid sample before the exception: it must not be handed out as a partial result.
    MakeSample("a", "h", {}, {}, 1).EmitInto(sink);
    throw std::runtime_error("bus gone");
  })));
  // A healthy second collector does not rescue the gather either.
  ASSERT_TRUE(registry.Register(Emitting({MakeSample("b", "h", {}, {}, 1)})));
  auto families = registry.Gather();
  ASSERT_FALSE(families);
  // The exception does not leave Gather; its message becomes the error text after a fixed prefix.
  EXPECT_EQ(families.error().text, "collector failed: bus gone");
}

TEST(PrometheusRegistryTest, ChecksAnnouncedDescriptorsAtRegistration) {
  // Fills in the Desc directly and not through NewDesc, so that a name such as "a-b" gets as far
  // as Register.
  auto desc = [](std::string name, std::string help, std::vector<std::string> labels) {
    return std::make_shared<const Desc>(Desc{std::move(name), std::move(help), std::move(labels)});
  };
  // The collect function is empty because this test never gathers; only the announced descriptors
  // matter.
  auto announcing = [](std::vector<std::shared_ptr<const Desc>> descs) {
    return std::make_shared<FunctionCollector>([](SampleSink&) {}, std::move(descs));
  };
  // Each second collector meets a registry that knows a{x} and b{x, y}. Order does not count,
  // neither of descriptors nor of labels: b{y, x} followed by a{x} is the same collector again.
  // Sharing only a{x} while adding "c" is refused with another message, and a collector that
  // announces nothing is accepted unchecked.
  const struct {
    const char* name;
    std::shared_ptr<Collector> second;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"unchecked collector", Emitting({}), nullptr},
      {"other names", announcing({desc("c", "h", {})}), nullptr},
      {"same descriptors again", announcing({desc("b", "h", {"y", "x"}), desc("a", "h", {"x"})}),
       "duplicate metrics collector registration attempted"},
      {"partly the same", announcing({desc("a", "h", {"x"}), desc("c", "h", {})}),
       "a descriptor of this collector already exists with the same fully-qualified name and "
       "const label values"},
      {"other help", announcing({desc("a", "other", {"x"})}),
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"a\", help: \"other\", constLabels: {}, variableLabels: {x}} has different label names "
       "or a different help string"},
      {"inconsistent within itself", announcing({desc("c", "h", {}), desc("c", "h", {"x"})}),
       "descriptors reported by collector have inconsistent label names or help strings for the "
       "same fully-qualified metric name"},
      {"invalid name", announcing({desc("a-b", "h", {})}),
       "descriptor Desc{fqName: \"a-b\", help: \"h\", constLabels: {}, variableLabels: {}} is "
       "invalid: \"a-b\" is not a valid metric name"},
      {"null", nullptr, "cannot register a null collector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrometheusRegistry registry;
    // A fresh registry for each row, so that collectors accepted in earlier rows cannot cause a
    // clash.
    ASSERT_TRUE(registry.Register(announcing({desc("a", "h", {"x"}), desc("b", "h", {"x", "y"})})));
    Status status = registry.Register(c.second);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
    } else {
      EXPECT_TRUE(status) << status.error().text;
    }
  }
}

TEST(PrometheusRegistryTest, UncheckedCollectorMayBeRegisteredTwice) {
  // Emitting announces no descriptors, so registration has nothing to compare. The clash appears
  // when the second run emits the same sample again.
  auto collector = Emitting({MakeSample("a", "h", {}, {}, 1)});
  PrometheusRegistry registry;
  ASSERT_TRUE(registry.Register(collector));
  ASSERT_TRUE(registry.Register(collector));
  auto families = registry.Gather();
  ASSERT_FALSE(families);
  EXPECT_THAT(families.error().text, HasSubstr("was collected before"));
}

// The exporter's own list, as the handler reaches it: one collector of the Prometheus registry.
class RegistryGatherTest : public ::testing::Test {
 protected:
  // Registers the list while it is still empty. Collectors added to it later are found because
  // each gather asks the list itself, so tests only add to registry_.
  void SetUp() override { ASSERT_TRUE(prometheus_.Register(registry_)); }

  // Makes a collector that emits one gauge without labels. The lambda keeps its own hold on base,
  // since the collector outlives this call.
  std::shared_ptr<Metric> Gauge(std::string name, double value) {
    auto base = baseMetrics::New(name, "help", {});
    return std::make_shared<FunctionMetric>(
        [base, value](SampleSink& sink) { base->collect(sink, {}, value); });
  }

  // Shared with prometheus_, which holds it as a collector.
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  PrometheusRegistry prometheus_;
};

TEST_F(RegistryGatherTest, CallsCollectorsInRegistrationOrder) {
  std::vector<std::string> calls;
  for (const char* name : {"resolved", "boot", "units"}) {
    // name is captured by value because the loop variable changes; calls is shared so that the
    // order of the calls is recorded.
    registry_->Register(
        std::make_shared<FunctionMetric>([&calls, name](SampleSink&) { calls.push_back(name); }));
  }
  ASSERT_TRUE(prometheus_.Gather());
  EXPECT_EQ(calls, (std::vector<std::string>{"resolved", "boot", "units"}));
}

TEST_F(RegistryGatherTest, RegistrationDuringCollectShowsInTheNextGather) {
  std::atomic<bool> registered = false;
  registry_->Register(Gauge("first", 1));
  registry_->Register(std::make_shared<FunctionMetric>([&](SampleSink&) {
    // exchange returns the old value, so only the first run registers "late"; a second
    // registration would give duplicates. Register is called here while the list is being
    // collected, so it must not wait for that gather to end.
    if (!registered.exchange(true)) registry_->Register(Gauge("late", 2));
  }));
  // "late" was added during this gather and must not appear in it, so a gather works on the
  // collectors present at its start.
  EXPECT_EQ(GatherText(prometheus_), "# HELP first help\n# TYPE first gauge\nfirst 1\n");
  EXPECT_EQ(GatherText(prometheus_),
            "# HELP first help\n# TYPE first gauge\nfirst 1\n"
            "# HELP late help\n# TYPE late gauge\nlate 2\n");
}

TEST_F(RegistryGatherTest, SameCollectorTwiceReportsEachDuplicate) {
  auto base = baseMetrics::New("systemd_resolved_cache_hits_total", "hits", {"l"});
  auto metric = std::make_shared<FunctionMetric>([base](SampleSink& sink) {
    base->collect(sink, {"x"}, 1);
    base->collect(sink, {"y"}, 2);
  });
  // The list accepts the same object twice. Its first run is filed and its second repeats both
  // samples, giving one error for "x" and one for "y".
  registry_->Register(metric);
  registry_->Register(metric);
  auto families = prometheus_.Gather();
  ASSERT_FALSE(families);
  EXPECT_EQ(families.error().text,
            "2 error(s) occurred:\n"
            "* collected metric \"systemd_resolved_cache_hits_total\" { label:<name:\"l\" "
            "value:\"x\" > gauge:<value:1 > } was collected before with the same name and label "
            "values\n"
            "* collected metric \"systemd_resolved_cache_hits_total\" { label:<name:\"l\" "
            "value:\"y\" > gauge:<value:2 > } was collected before with the same name and label "
            "values");
}

TEST_F(RegistryGatherTest, ConcurrentGathersEachRunEveryCollectorOnce) {
  constexpr int kThreads = 4;
  constexpr int kGathersPerThread = 10;
  constexpr int kSamples = 3000;
  auto base = baseMetrics::New("systemd_unit_tasks_current", "tasks", {"name", "type"});
  // Atomic because the collector runs on whichever thread gathers, with several doing so at once.
  std::atomic<int> calls = 0;
  registry_->Register(std::make_shared<FunctionMetric>([&](SampleSink& sink) {
    calls.fetch_add(1);
    // Emits from the highest number down, so the output matches only if every gather sorts its own
    // samples.
    for (int i = kSamples - 1; i >= 0; --i) base->collect(sink, {std::to_string(i), "service"}, i);
  }));
  registry_->Register(Gauge("systemd_boot_time_seconds", 1.5));

  // One gather before the threads start supplies the text that the others must reproduce; it also
  // counts as a call.
  const std::string expected = GatherText(prometheus_);
  // Makes sure the reference is real output. If every gather failed alike, their error texts would
  // be equal and the comparison would pass.
  ASSERT_THAT(expected, StartsWith("# HELP systemd_boot_time_seconds help\n"));
  // Guards differing, which several threads may add to.
  std::mutex mu;
  std::vector<std::string> differing;
  {
    // Leaving the block joins the threads, so the results below are read without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int g = 0; g < kGathersPerThread; ++g) {
          std::string text = GatherText(prometheus_);
          if (text != expected) {
            std::lock_guard lock(mu);
            // Keeps only the beginning, since a full text has thousands of lines.
            differing.push_back(text.substr(0, 200));
          }
        }
      });
    }
  }
  EXPECT_THAT(differing, ::testing::IsEmpty());
  // 1 + 4 * 10 = 41: gathers that overlap do not share a run, and none runs the collector twice.
  EXPECT_EQ(calls.load(), 1 + kThreads * kGathersPerThread);
}

}  // namespace
}  // namespace unitscope::metrics
