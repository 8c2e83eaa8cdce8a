// Whole scrapes of the 24 systemd families against a fake manager on a private bus.
//
//   unit_scrape_bench [--units=100,1000,5000] [--scrapes=3] [--soak=1000] [--soak-units=100]
//                     [--handler]
//
// For each unit count and for one-call-at-a-time and the default read window it prints, per
// scrape: wall time, D-Bus calls served by the fake, samples, exposition bytes and the peak RSS
// so far. Then it runs --soak consecutive scrapes and prints open fds and RSS at the start and
// the end, which must stay flat. Compare figures within one run: the machine is shared.
// --handler scrapes through the metrics handler with gzip, as a Prometheus server does; bytes
// are then compressed bytes and samples are not counted.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/allocator.h"
#include "endpoints/metrics_handler.h"
#include "metrics/encoder.h"
#include "metrics/global_registry.h"
#include "metrics/prometheus_registry.h"
#include "support/fake_service.h"
#include "support/test_bus.h"
#include "systemd/bus.h"
#include "systemd/systemd_metric.h"

namespace {

using nlohmann::json;
using unitscope::systemd::kDefaultReadWindow;

// systemd's own marker, all 64 bits set, for a counter that is not kept or a limit that is
// infinite. The scenario mixes it in so that scrapes also meet properties without a real value.
constexpr uint64_t kNoValue = UINT64_MAX;

// The keys "t", "u" and "s" used here and below are D-Bus type letters: 64-bit unsigned, 32-bit
// unsigned and string. The times are in microseconds, as systemd reports them.
json Timestamps(uint64_t base, bool active) {
  // Zero means the change never happened. An active unit left the inactive state 0.4 s after base
  // and became active at 0.5 s, with no active exit; any other has an exit at 0.9 s and no enter
  // time.
  return {{"ActiveEnterTimestamp", {{"t", active ? base + 500000 : 0}}},
          {"ActiveExitTimestamp", {{"t", active ? 0 : base + 900000}}},
          {"InactiveEnterTimestamp", {{"t", base + 100000}}},
          {"InactiveExitTimestamp", {{"t", base + 400000}}}};
}

// A host-like mix: about 60% services (most running, some inactive or failed), sockets, timers,
// mounts, targets, a few swaps, devices (never reported) and not-found units.
json HostScenario(size_t count) {
  static const char* const kServiceTypes[] = {"simple", "forking", "oneshot", "notify", "exec"};
  json units = json::array();
  for (size_t i = 0; i < count; ++i) {
    // The position within each hundred units picks the kind, so the mix is exact for multiples of
    // 100: 60 services, 10 sockets, 7 timers, 8 mounts, 5 targets, 1 swap, 6 devices and 3
    // not-found. Names use i instead, which keeps them unique across hundreds.
    const size_t slot = i % 100;
    const uint64_t base = 1700000000000000 + i * 1000;
    json unit;
    std::string active = "active";
    if (slot < 60) {
      const std::string name = fmt::format("app-{}.service", i);
      // Slots 7, 17 and so on to 57 are inactive, and 9, 29 and 49 are failed. The last digits
      // differ, so the two tests never hit the same slot, and 51 of 60 services stay active.
      if (slot % 10 == 7) active = "inactive";
      if (slot % 20 == 9) active = "failed";
      // Slots 0, 15, 30 and 45 carry real IP counters; the other services report the no-value
      // marker. All four are active, since none of them ends in 7 or 9.
      const bool accounting = slot % 15 == 0;
      unit = {{"name", name},
              {"properties",
               {{"org.freedesktop.systemd1.Service",
                 {{"Type", {{"s", kServiceTypes[i % 5]}}},
                  {"TasksCurrent", {{"t", active == "active" ? i % 50 : kNoValue}}},
                  {"TasksMax", {{"t", slot % 3 == 0 ? kNoValue : 4915}}},
                  {"NRestarts", {{"u", i % 4}}},
                  {"IPIngressBytes", {{"t", accounting ? i * 1000 : kNoValue}}},
                  {"IPEgressBytes", {{"t", accounting ? i * 2000 : kNoValue}}},
                  {"IPIngressPackets", {{"t", accounting ? i * 10 : kNoValue}}},
                  {"IPEgressPackets", {{"t", accounting ? i * 20 : kNoValue}}}}},
                {"org.freedesktop.systemd1.Unit", Timestamps(base, active == "active")}}}};
    } else if (slot < 70) {
      unit = {{"name", fmt::format("listen-{}.socket", i)},
              {"properties",
               {{"org.freedesktop.systemd1.Socket",
                 {{"NAccepted", {{"u", i}}},
                  {"NConnections", {{"u", i % 3}}},
                  {"NRefused", {{"u", 0}}}}},
                {"org.freedesktop.systemd1.Unit", Timestamps(base, true)}}}};
    } else if (slot < 77) {
      // One timer in seven is inactive, and its last trigger time is then 0, meaning it has not
      // fired.
      if (slot == 76) active = "inactive";
      unit = {{"name", fmt::format("job-{}.timer", i)},
              {"properties",
               {{"org.freedesktop.systemd1.Timer",
                 {{"LastTriggerUSec", {{"t", active == "active" ? base : 0}}}}},
                {"org.freedesktop.systemd1.Unit", Timestamps(base, active == "active")}}}};
    } else if (slot < 85) {
      unit = {{"name", fmt::format("srv-data{}.mount", i)},
              {"properties",
               {{"org.freedesktop.systemd1.Mount", {{"Type", {{"s", i % 2 ? "ext4" : "tmpfs"}}}}},
                {"org.freedesktop.systemd1.Unit", Timestamps(base, true)}}}};
    } else if (slot < 90) {
      unit = {{"name", fmt::format("stage-{}.target", i)},
              {"properties", {{"org.freedesktop.systemd1.Unit", Timestamps(base, true)}}}};
    } else if (slot < 91) {
      unit = {{"name", fmt::format("dev-sd{}.swap", i)},
              {"properties", {{"org.freedesktop.systemd1.Unit", Timestamps(base, true)}}}};
    } else if (slot < 97) {
      unit = {{"name", fmt::format("sys-devices-pci-{}.device", i)},
              {"properties", {{"org.freedesktop.systemd1.Unit", Timestamps(base, true)}}}};
    } else {
      // The only kind with a load_state and without properties.
      active = "inactive";
      unit = {{"name", fmt::format("missing-{}.service", i)}, {"load_state", "not-found"}};
    }
    // Set after the branches because each of them assigns a whole new object to unit, which would
    // drop a state stored earlier.
    unit["active_state"] = active;
    units.push_back(std::move(unit));
  }
  return {{"units", units}};
}

struct ScrapeFigures {
  double seconds = 0;
  uint64_t calls = 0;
  size_t samples = 0;
  size_t bytes = 0;
  // A high-water mark of the whole process, not of this scrape alone.
  long peak_rss_kib = 0;
};

// Linux gives ru_maxrss in KiB. It never falls, so a row also carries the peak of the rows before
// it, and only a rise says something about the current scrape.
long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long StatusKib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon stops a key from matching a longer name. For "VmRSS:   1234 kB" the number parser
    // skips the blanks, stops at the unit and gives 1234. A key that is not found ends in -1.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The count includes the descriptor that the directory walk itself holds open. It is there on
// every call, so differences between calls are still right.
size_t OpenFds() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Registers the families once and keeps the registries for its lifetime, so repeated scrapes
// measure a running exporter and not its setup.
class Scraper {
 public:
  // through_handler: scrape as the HTTP handler does, gzip included, so that the peak RSS
  // covers everything one scrape holds.
  Scraper(size_t window, bool through_handler)
      : through_handler_(through_handler),
        registry_(std::make_shared<unitscope::metrics::Registry>()) {
    unitscope::systemd::SystemdMetricOptions options;
    // No fallback to a private socket: never the machine's own systemd.
    options.connect = unitscope::systemd::BusTarget{};
    options.read_window = window;
    unitscope::systemd::RegisterSystemdFamilies(*registry_, options);
    // Without the families every scrape would be empty and its times meaningless, so the run stops
    // here.
    if (!prometheus_.Register(registry_).ok()) std::abort();
  }

  ScrapeFigures Scrape(const unitscope::test::FakeService& fake) {
    ScrapeFigures figures;
    // The fake's counter runs on across scrapes, so a scrape's calls are the difference. This
    // holds only while one scraper at a time uses the fake.
    const uint64_t calls_before = fake.CallCount();
    const auto start = std::chrono::steady_clock::now();
    if (through_handler_) {
      unitscope::http::HttpRequest request;
      request.method = "GET";
      request.path = "/metrics";
      request.headers = {{"Accept-Encoding", "gzip"}};
      auto response = unitscope::endpoints::MetricsHandler::Scrape(prometheus_, request);
      figures.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      figures.calls = fake.CallCount() - calls_before;
      figures.bytes = response.body.size();
      figures.peak_rss_kib = PeakRssKib();
      return figures;
    }
    // Gathering and encoding are both timed. The gathered families are still held while the text
    // is built, so the peak covers the two together.
    auto families = prometheus_.Gather();
    std::string text;
    if (families.ok()) unitscope::metrics::EncodeText(*families, text);
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.calls = fake.CallCount() - calls_before;
    // Samples are counted after the clock has stopped. A failed gather leaves samples and bytes at
    // 0, and the row is still printed.
    if (families.ok()) {
      for (const auto& family : *families) figures.samples += family.samples.size();
    } else {
      std::fprintf(stderr, "gather: %s\n", families.error().text.c_str());
    }
    figures.bytes = text.size();
    figures.peak_rss_kib = PeakRssKib();
    return figures;
  }

 private:
  bool through_handler_;
  std::shared_ptr<unitscope::metrics::Registry> registry_;
  unitscope::metrics::PrometheusRegistry prometheus_;
};

// Keeps the given order, which is the order of the runs: "100,1000" gives 100, then 1000. An empty
// text gives an empty list, so "--units=" leaves only the soak.
std::vector<size_t> ParseList(const std::string& text) {
  std::vector<size_t> values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoul(item));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  // As the exporter runs, so that RSS and time are the exporter's.
  if (unitscope::Status allocator = unitscope::ConfigureAllocator(); !allocator) {
    // Reported only: the run goes on.
    std::fprintf(stderr, "%s\n", allocator.error().text.c_str());
  }
  std::vector<size_t> unit_counts = {100, 1000, 5000};
  size_t scrapes = 3;
  size_t soak = 1000;
  size_t soak_units = 100;
  bool through_handler = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Cuts the option name off, so "--soak=50" gives "50". Call it only once the prefix has
    // matched.
    auto value = [&](const char* name) { return arg.substr(std::string(name).size()); };
    if (arg.rfind("--units=", 0) == 0) {
      unit_counts = ParseList(value("--units="));
    } else if (arg.rfind("--scrapes=", 0) == 0) {
      scrapes = std::stoul(value("--scrapes="));
    } else if (arg.rfind("--soak=", 0) == 0) {
      soak = std::stoul(value("--soak="));
    } else if (arg.rfind("--soak-units=", 0) == 0) {
      soak_units = std::stoul(value("--soak-units="));
    } else if (arg == "--handler") {
      through_handler = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--units=N,..] [--scrapes=N] [--soak=N] [--soak-units=N] "
                   "[--handler]\n",
                   argv[0]);
      return 2;
    }
  }

  // Declared before the fakes, so it outlives each of them.
  unitscope::test::TestBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "%s\n", bus.error().c_str());
    return 1;
  }

  std::printf("%6s %7s %6s %10s %8s %8s %10s %12s\n", "units", "window", "scrape", "wall ms",
              "calls", "samples", "bytes", "peak RSS KiB");
  for (size_t units : unit_counts) {
    // Both windows scrape this same fake, so they are compared on identical units.
    unitscope::test::FakeService fake(HostScenario(units), bus.dir(), false);
    if (!fake.ok()) {
      std::fprintf(stderr, "%s\n", fake.error().c_str());
      return 1;
    }
    // Index 0 is window 1 and index 1 the default window, in the order of the loop below; the
    // summary line relies on it.
    double best[2] = {0, 0};
    int column = 0;
    for (size_t window : {size_t{1}, kDefaultReadWindow}) {
      Scraper scraper(window, through_handler);
      std::vector<double> times;
      for (size_t s = 1; s <= scrapes; ++s) {
        ScrapeFigures f = scraper.Scrape(fake);
        times.push_back(f.seconds);
        std::printf("%6zu %7zu %6zu %10.1f %8llu %8zu %10zu %12ld\n", units, window, s,
                    f.seconds * 1000, static_cast<unsigned long long>(f.calls), f.samples, f.bytes,
                    f.peak_rss_kib);
      }
      // The fastest scrape is kept because load from others on the machine mostly adds time: 12.0,
      // 9.5 and 10.1 ms give 9.5.
      best[column++] = *std::min_element(times.begin(), times.end());
    }
    // A ratio above 1 means the default window is faster: 40 ms against 10 ms prints 4.00.
    std::printf("%6zu  best: window 1 %.1f ms, window %zu %.1f ms, ratio %.2f\n", units,
                best[0] * 1000, kDefaultReadWindow, best[1] * 1000, best[0] / best[1]);
    std::fflush(stdout);
  }

  if (soak > 0) {
    unitscope::test::FakeService fake(HostScenario(soak_units), bus.dir(), false);
    if (!fake.ok()) {
      std::fprintf(stderr, "%s\n", fake.error().c_str());
      return 1;
    }
    Scraper scraper(kDefaultReadWindow, through_handler);
    scraper.Scrape(fake);  // warm-up: lazily built tables, allocator pools
    // Taken after the warm-up, so whatever the first scrape opens and keeps belongs to the
    // baseline.
    const size_t fds_start = OpenFds();
    // The current RSS, not the peak: the larger runs above have already raised the peak, which
    // could hide growth here.
    const long rss_start = StatusKib("VmRSS");
    std::printf("\n%s\n", fmt::format("soak: {} scrapes of {} units", soak, soak_units).c_str());
    std::printf("%8s %8s %10s\n", "scrape", "open fds", "RSS KiB");
    std::printf("%8s %8zu %10ld\n", "start", fds_start, rss_start);
    for (size_t s = 1; s <= soak; ++s) {
      scraper.Scrape(fake);
      // About ten progress rows: 1000 scrapes print every 100th, and 25 print every 2nd. Below ten
      // the division would give 0, so each scrape is printed.
      if (s % (soak >= 10 ? soak / 10 : 1) == 0) {
        std::printf("%8zu %8zu %10ld\n", s, OpenFds(), StatusKib("VmRSS"));
        std::fflush(stdout);
      }
    }
    // Covers the scrapes after the last progress row, such as the 25th of 25.
    std::printf("%8s %8zu %10ld\n", "end", OpenFds(), StatusKib("VmRSS"));
  }
  // Growth during the soak does not change the exit status; the reader compares the start and end
  // rows.
  return 0;
}
