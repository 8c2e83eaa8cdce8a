/*
 * Reports on the exporter itself: figures about its own process from /proc and the system clocks,
 * one constant build sample, and the duration and outcome of the collectors that ran before. The
 * small readers in the unnamed namespace return nothing when a file, a field or a clock cannot be
 * read, and ProcessMetrics::Collect then skips just the samples that depend on it. The metric
 * objects are made once in the constructors and used again on each Collect; no reading is kept
 * between scrapes.
 */
#include "metrics/exporter_metrics.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace unitscope::metrics {
namespace {

// Streams to the end instead of asking for the size first, because files in /proc report a size of
// 0. An empty file gives an empty string, not nothing: only a failed open or a read error on `in`
// counts as failure.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The whole text has to be an unsigned decimal number: "42" gives 42, while "", "-1" and "42 kB"
// give nothing.
std::optional<double> Number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

// The fields of /proc/<pid>/stat after the command, which may hold spaces and parentheses:
// fields[0] is the state (field 3 of proc(5)).
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the command, since the fields after it hold none. For "7 (a) b) S 1"
  // the fields are "S" and "1"; searching for the first one would take "b)" as the state.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    while (!stat.empty() && (stat.front() == ' ' || stat.front() == '\n')) stat.remove_prefix(1);
    // After the blanks are skipped, `end` is 0 only when nothing is left, as after the final line
    // break, and then no field is added.
    size_t end = stat.find_first_of(" \n");
    if (end == std::string_view::npos) end = stat.size();
    if (end > 0) fields.push_back(stat.substr(0, end));
    stat.remove_prefix(end);
  }
  return fields;
}

// proc(5) field number (1-based) of /proc/<pid>/stat.
std::optional<double> StatField(const std::vector<std::string_view>& fields, size_t number) {
  // The lower bound is tested first because the subtraction is unsigned and would wrap for numbers
  // below 3. Field 14, for example, is fields[11].
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  return Number(fields[number - 3]);
}

// The boot time in whole seconds since the epoch, as "btime" of /proc/stat gives it (the
// kernel derives that from the same two clocks), without /proc/stat: a unit with
// ProcSubset=pid cannot read it.
std::optional<double> BootTime() {
  timespec real{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  // The nanosecond difference may be negative and the sum still comes out right: 1000.2 s less
  // 100.7 s is 900 - 0.5 = 899.5, which floor turns into 899.
  const double seconds = static_cast<double>(real.tv_sec - since_boot.tv_sec) +
                         static_cast<double>(real.tv_nsec - since_boot.tv_nsec) / 1e9;
  return std::floor(seconds);
}

// Counts the directory's entries without "." and "..". On the real /proc the count includes the
// descriptor that opendir holds while the listing is read.
std::optional<double> OpenFds(const std::string& proc) {
  DIR* dir = ::opendir((proc + "/self/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

// The soft limit of "Max open files" in /proc/<pid>/limits; "unlimited" as the largest 64-bit
// value, as the client libraries give it.
std::optional<double> MaxFds(const std::string& proc) {
  auto limits = ReadWhole(proc + "/self/limits");
  if (!limits) return std::nullopt;
  std::istringstream lines(*limits);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kRow = "Max open files";
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    if (line.rfind(kRow, 0) != 0) continue;
    // What follows the row's name is padding, the soft limit, the hard limit and the unit; >>
    // skips the padding and takes the soft limit.
    std::istringstream fields(line.substr(kRow.size()));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return 18446744073709551615.0;
    return Number(soft);
  }
  return std::nullopt;
}

}  // namespace

ProcessMetrics::ProcessMetrics(std::string proc)
    : proc_(std::move(proc)),
      cpu_(baseMetrics::New("process_cpu_seconds_total",
                            "Total user and system CPU time spent in seconds.", {},
                            Kind::kCounter)),
      resident_(
          baseMetrics::New("process_resident_memory_bytes", "Resident memory size in bytes.", {})),
      virtual_(
          baseMetrics::New("process_virtual_memory_bytes", "Virtual memory size in bytes.", {})),
      open_fds_(baseMetrics::New("process_open_fds", "Number of open file descriptors.", {})),
      max_fds_(baseMetrics::New("process_max_fds", "Maximum number of open file descriptors.", {})),
      start_time_(baseMetrics::New("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.", {})) {}

void ProcessMetrics::Collect(SampleSink& sink) {
  // The file is read once, so CPU time, memory and start time all come from the same moment.
  if (auto stat = ReadWhole(proc_ + "/self/stat")) {
    const auto fields = StatFields(*stat);
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    auto user = StatField(fields, 14);
    auto system = StatField(fields, 15);
    // Fields 14 and 15 count clock ticks: 250 user and 50 system ticks at 100 per second give 3
    // seconds. The test on `ticks` also covers sysconf failing with -1.
    if (user && system && ticks > 0) cpu_->collect(sink, {}, (*user + *system) / ticks);
    if (auto size = StatField(fields, 23)) virtual_->collect(sink, {}, *size);
    // Field 24 counts pages, whereas field 23 above is already in bytes: 2,000 pages of 4,096
    // bytes are 8,192,000 bytes.
    if (auto pages = StatField(fields, 24); pages && page > 0) {
      resident_->collect(sink, {}, *pages * page);
    }
    auto start = StatField(fields, 22);
    // Field 22 is the start in ticks after boot, so it needs the boot time to become an epoch
    // time: 12,345 ticks at 100 per second add 123.45 seconds. The clocks are read only when there
    // is a start to convert.
    auto boot = start && ticks > 0 ? BootTime() : std::nullopt;
    if (boot) start_time_->collect(sink, {}, *boot + *start / ticks);
  }
  if (auto fds = OpenFds(proc_)) open_fds_->collect(sink, {}, *fds);
  if (auto limit = MaxFds(proc_)) max_fds_->collect(sink, {}, *limit);
}

BuildInfoMetric::BuildInfoMetric(std::string version, std::string revision, std::string compiler)
    : version_(std::move(version)),
      revision_(std::move(revision)),
      compiler_(std::move(compiler)),
      info_(baseMetrics::New("unitscope_build_info",
                             "A metric with a constant '1' value labeled by version, revision and "
                             "compiler from which unitscope was built.",
                             {"version", "revision", "compiler"})) {}

void BuildInfoMetric::Collect(SampleSink& sink) {
  // The values stand in the order of the label names given to New in the constructor; change both
  // together.
  info_->collect(sink, {version_, revision_, compiler_}, 1);
}

ScrapeCollectorMetrics::ScrapeCollectorMetrics()
    : duration_(baseMetrics::New("unitscope_scrape_collector_duration_seconds",
                                 "Seconds the collector took in this scrape.", {"collector"})),
      success_(baseMetrics::New(
          "unitscope_scrape_collector_success",
          "Whether the collector made every D-Bus call without error or timeout in this scrape.",
          {"collector"})) {}

void ScrapeCollectorMetrics::Collect(SampleSink& sink) {
  for (const CollectorRun& run : sink.EarlierRuns()) {
    duration_->collect(sink, {run.name}, run.seconds);
    // An outcome other than kSucceeded counts as 0.
    success_->collect(sink, {run.name}, run.outcome == Outcome::kSucceeded ? 1 : 0);
  }
}

// Clang defines __GNUC__ as well, so it has to be tested for first. The loop strips trailing
// blanks, since __clang_version__ can end in one.
std::string CompilerText() {
#if defined(__clang__)
  std::string text = "clang++ " __clang_version__;
#elif defined(__GNUC__)
  std::string text = "g++ " __VERSION__;
#else
  std::string text = "unknown";
#endif
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void RegisterExporterMetrics(Registry& registry, std::string version, std::string revision) {
  registry.Register(std::make_shared<ProcessMetrics>());
  registry.Register(
      std::make_shared<BuildInfoMetric>(std::move(version), std::move(revision), CompilerText()));
  registry.Register(std::make_shared<ScrapeCollectorMetrics>());
}

}  // namespace unitscope::metrics
