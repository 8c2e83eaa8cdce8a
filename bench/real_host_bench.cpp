// Whole scrapes against a real systemd manager and systemd-resolved; run inside
// scripts/real-host-sandbox (bench/real-host does that for you):
//
//   real_host_bench [--scrapes=7] [--window=N] [--only=floor|pipelined|one] [--manager-pid=PID]
//                   [--resource-accounting] [--opt-in-groups]
//
// Three modes run in interleaved rounds, so that the machine's noise hits all of them alike:
//   floor          a bare sd-bus client making the calls a scrape makes, on as many connections
//                  and in the same order, with the per-unit Gets pipelined in the same window,
//                  and nothing done with the replies;
//   pipelined      the real collectors, default read window, then gather, text encoding and gzip;
//   one at a time  the same with read window 1.
// Wall times are medians; CPU times (the manager's, the bus daemon's, this process's) are means
// per scrape, since /proc counts in clock ticks. D-Bus calls are counted once per mode by a bus
// monitor attached to an extra, untimed scrape. Compare figures within one run only.
// --window sets the pipelined mode's read window (default: the exporter's); --only runs a single
// mode, for profiling. --resource-accounting registers the opt-in resource families too, as the
// configuration's resource_accounting does, in every mode. --opt-in-groups switches on the two
// opt-in groups, systemd.manager_state and exporter_metrics (its process, build, per-collector and
// D-Bus figures; the HTTP ones belong to the server), in every mode; the floor then makes the
// manager state's four reads on a connection of their own.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/allocator.h"
#include "metrics/encoder.h"
#include "metrics/exporter_metrics.h"
#include "metrics/global_registry.h"
#include "metrics/prometheus_registry.h"
#include "systemd/boot_stage_timestamps.h"
#include "systemd/bus.h"
#include "systemd/call_counts.h"
#include "systemd/collectors.h"
#include "systemd/family_table.h"
#include "systemd/property_pipeline.h"
#include "systemd/property_read.h"
#include "systemd/resolved_collector.h"
#include "systemd/unit_list.h"
#include "systemd/unit_selection.h"

namespace {

namespace systemd = unitscope::systemd;
namespace metrics = unitscope::metrics;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// utime + stime of a process in milliseconds; -1 when it cannot be read.
double ProcessCpuMs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields are counted after its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The bus daemons of this PID namespace (the manager's bus is one of them).
std::vector<pid_t> BusDaemonPids() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == "dbus-daemon") pids.push_back(pid);
  }
  return pids;
}

struct CpuSnapshot {
  double manager_ms = 0;
  double bus_ms = 0;
  double self_ms = 0;
};

class CpuMeter {
 public:
  explicit CpuMeter(pid_t manager) : manager_(manager), bus_daemons_(BusDaemonPids()) {}

  // This process's own time is taken last before a run and first after it, so that reading the
  // other processes' figures is never counted as the run's.
  CpuSnapshot Before() const {
    CpuSnapshot s = Others();
    s.self_ms = SelfCpuMs();
    return s;
  }

  CpuSnapshot After() const {
    const double self_ms = SelfCpuMs();
    CpuSnapshot s = Others();
    s.self_ms = self_ms;
    return s;
  }

 private:
  CpuSnapshot Others() const {
    CpuSnapshot s;
    s.manager_ms = ProcessCpuMs(manager_);
    for (pid_t pid : bus_daemons_) s.bus_ms += std::max(0.0, ProcessCpuMs(pid));
    return s;
  }

  pid_t manager_;
  std::vector<pid_t> bus_daemons_;
};

// Counts the method calls that cross the bus, by watching it as a monitor from a thread of its
// own. Barrier() returns once every message the daemon routed before it has been counted.
class CallCounter {
 public:
  struct Counts {
    uint64_t hello = 0, list_units = 0, get = 0, other = 0;
    uint64_t total() const { return hello + list_units + get + other; }
  };

  static std::unique_ptr<CallCounter> Start(const std::string& address, std::string& error) {
    sd_bus* raw = nullptr;
    if (int r = sd_bus_new(&raw); r < 0) {
      error = systemd::ErrorText(nullptr, r);
      return nullptr;
    }
    systemd::Bus monitor(raw);
    sd_bus_set_monitor(raw, 1);
    sd_bus_set_bus_client(raw, 1);
    if (int r = sd_bus_set_address(raw, address.c_str()); r < 0) {
      error = systemd::ErrorText(nullptr, r);
      return nullptr;
    }
    if (int r = sd_bus_start(raw); r < 0) {
      error = systemd::ErrorText(nullptr, r);
      return nullptr;
    }
    systemd::BusError bus_error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor", bus_error.get(),
                               &reply, "asu", 0, 0u);
    const systemd::Message owned_reply(reply);
    if (r < 0) {
      error = "BecomeMonitor: " + systemd::ErrorText(bus_error.get(), r);
      return nullptr;
    }
    auto control = systemd::openBus(address, true);
    if (!control) {
      error = control.error().text;
      return nullptr;
    }
    return std::make_unique<CallCounter>(std::move(monitor), std::move(control.value()));
  }

  CallCounter(systemd::Bus monitor, systemd::Bus control)
      : monitor_(std::move(monitor)), control_(std::move(control)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~CallCounter() {
    stop_ = true;
    thread_.join();
  }

  // The counts so far, once the monitor has seen everything routed before this call; nothing
  // when it cannot tell.
  std::optional<Counts> Barrier() {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = barriers_;
    }
    sd_bus_message* reply = nullptr;
    systemd::BusError error;
    const int r =
        sd_bus_call_method(control_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", error.get(), &reply, "");
    const systemd::Message owned_reply(reply);
    if (r < 0) return std::nullopt;
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return barriers_ > seen; })) {
      return std::nullopt;
    }
    return counts_;
  }

 private:
  void Run() {
    while (!stop_) {
      sd_bus_message* raw = nullptr;
      int r = sd_bus_process(monitor_.get(), &raw);
      systemd::Message message(raw);
      if (message) Count(message.get());
      if (r < 0) return;
      if (r == 0) sd_bus_wait(monitor_.get(), 100000);
    }
  }

  void Count(sd_bus_message* message) {
    uint8_t type = 0;
    sd_bus_message_get_type(message, &type);
    if (type != SD_BUS_MESSAGE_METHOD_CALL) return;
    const char* name = sd_bus_message_get_member(message);
    const std::string_view member = name != nullptr ? name : "";
    std::lock_guard lock(mu_);
    if (member == "GetId") {
      ++barriers_;
      cv_.notify_all();
    } else if (member == "Hello") {
      ++counts_.hello;
    } else if (member == "ListUnits") {
      ++counts_.list_units;
    } else if (member == "Get") {
      ++counts_.get;
    } else {
      ++counts_.other;
    }
  }

  systemd::Bus monitor_;
  systemd::Bus control_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  Counts counts_;
  uint64_t barriers_ = 0;
  std::thread thread_;
};

struct RunFigures {
  double wall_s = 0;
  double encode_s = 0;  // text encoding and gzip, inside wall_s
  size_t samples = 0;
  size_t text_bytes = 0;
  size_t gzip_bytes = 0;
  size_t reads_ok = 0;
};

class Mode {
 public:
  virtual ~Mode() = default;
  virtual std::string Name() const = 0;
  virtual bool IsScrape() const { return true; }
  virtual unitscope::Result<RunFigures> Once() = 0;
};

// The exporter's collectors, gathered, encoded and compressed as the metrics handler does.
class ScrapeMode : public Mode {
 public:
  ScrapeMode(size_t window, const unitscope::FamilySwitches& switches, bool exporter_metrics)
      : window_(window), registry_(std::make_shared<metrics::Registry>()) {
    systemd::CollectorOptions options;
    // The system bus alone, never the private socket fallback: the sandbox's manager only.
    options.systemd.connect = systemd::BusTarget{};
    options.systemd.read_window = window;
    options.systemd.families = switches;
    systemd::RegisterCollectors(*registry_, options);
    if (exporter_metrics) {
      metrics::RegisterExporterMetrics(*registry_, "bench", "unknown");
      registry_->Register(std::make_shared<systemd::DbusCallMetrics>());
    }
    if (!prometheus_.Register(registry_).ok()) std::abort();
  }

  std::string Name() const override {
    return window_ <= 1 ? "one at a time (1)" : fmt::format("pipelined ({})", window_);
  }

  unitscope::Result<RunFigures> Once() override {
    RunFigures run;
    const auto start = Clock::now();
    auto families = prometheus_.Gather();
    if (!families) return unitscope::Error{"gather: " + families.error().text};
    const auto encode_start = Clock::now();
    // As the metrics handler answers a Prometheus server: text, compressed as it is encoded.
    const std::string gz =
        metrics::EncodeBody(metrics::FormatType::kText, *families, true, &run.text_bytes);
    run.encode_s = Seconds(encode_start);
    run.wall_s = Seconds(start);
    for (const auto& family : *families) run.samples += family.samples.size();
    run.gzip_bytes = gz.size();
    return run;
  }

 private:
  size_t window_;
  std::shared_ptr<metrics::Registry> registry_;
  metrics::PrometheusRegistry prometheus_;
};

// One collector's calls, as a scrape makes them on that collector's own connection.
struct FloorCollection {
  enum class Kind { kResolver, kBoot, kWatchdog, kPerUnit, kManagerState } kind;
  std::string watchdog_property;  // kWatchdog: read once the device is known to be set
  std::vector<systemd::PropertyRequest> reads;  // kPerUnit: after ListUnits, pipelined
};

// Every collector of a scrape, in registration order, with the per-unit Gets planned once from
// the unit list, as the families' rows choose them.
std::vector<FloorCollection> ScrapeCalls(const systemd::UnitList& all,
                                         const unitscope::FamilySwitches& switches) {
  const auto selected = systemd::filterUnits(all.rows(), systemd::IncludeUnitPattern(),
                                             systemd::ExcludeUnitPattern());
  std::vector<FloorCollection> calls(
      switches.resolved != unitscope::OnOffAuto::kOff ? systemd::ResolvedFamilies().size() : 0,
      FloorCollection{FloorCollection::Kind::kResolver, {}, {}});
  for (const systemd::SystemdFamily& family : systemd::SystemdFamilies()) {
    // A family read with another makes its reads in that one's pass.
    if (!switches.Enabled(family.family_switch) || !family.read_with.empty()) continue;
    FloorCollection& c = calls.emplace_back();
    switch (family.kind) {
      case systemd::FamilyKind::kBootStages:
        c.kind = FloorCollection::Kind::kBoot;
        continue;
      case systemd::FamilyKind::kWatchdogEnabled:
      case systemd::FamilyKind::kWatchdogProperty:
        c.kind = FloorCollection::Kind::kWatchdog;
        c.watchdog_property = family.manager_property;
        continue;
      case systemd::FamilyKind::kPerUnit:
        c.kind = FloorCollection::Kind::kPerUnit;
        break;
    }
    std::vector<const systemd::SystemdFamily*> readers = {&family};
    for (const systemd::SystemdFamily* other : systemd::FamiliesReadWith(family)) {
      if (switches.Enabled(other->family_switch)) readers.push_back(other);
    }
    for (const auto& unit : selected) {
      for (const systemd::SystemdFamily* reader : readers) {
        const systemd::UnitRoute* route = systemd::RouteFor(*reader, unit.name);
        if (route == nullptr || !route->Reads(unit.active_state)) continue;
        c.reads.push_back(
            systemd::UnitPropertyRequest(unit.name, route->interface, route->property));
        if (route->ReadCount() == 2) {
          c.reads.push_back(
              systemd::UnitPropertyRequest(unit.name, route->interface, route->second_property));
        }
      }
    }
  }
  if (switches.manager_state) {
    calls.push_back(FloorCollection{FloorCollection::Kind::kManagerState, {}, {}});
  }
  return calls;
}

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// A bare client: the same calls on the same connections as a scrape, with sd-bus alone. It reads
// what it asked for, as any client that uses the answers must (every row of each unit list, the
// value of each Get), and does nothing else: no selection, no samples, no gather, no encoding.
class FloorMode : public Mode {
 public:
  explicit FloorMode(std::vector<FloorCollection> collections)
      : collections_(std::move(collections)) {}

  std::string Name() const override { return "floor"; }
  bool IsScrape() const override { return false; }

  unitscope::Result<RunFigures> Once() override {
    RunFigures run;
    const auto start = Clock::now();
    for (const FloorCollection& c : collections_) {
      auto bus = systemd::openBus(systemd::SystemBusAddress(), true);
      if (!bus) return bus.error();
      sd_bus* b = bus->get();
      switch (c.kind) {
        case FloorCollection::Kind::kResolver:
          for (const char* statistic :
               {"CacheStatistics", "TransactionStatistics", "DNSSECStatistics"}) {
            Get(b, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                "org.freedesktop.resolve1.Manager", statistic);
          }
          break;
        case FloorCollection::Kind::kBoot:
          for (std::string_view stage : systemd::kBootStages) {
            Get(b, kDestination, kManager, kManagerInterface,
                fmt::format("{}TimestampMonotonic", stage).c_str());
            Get(b, kDestination, kManager, kManagerInterface,
                fmt::format("{}Timestamp", stage).c_str());
          }
          break;
        case FloorCollection::Kind::kWatchdog: {
          systemd::Message reply =
              Get(b, kDestination, kManager, kManagerInterface, "WatchdogDevice");
          const char* device = nullptr;
          if (reply && sd_bus_message_rewind(reply.get(), true) >= 0 &&
              sd_bus_message_read(reply.get(), "v", "s", &device) > 0 && device != nullptr &&
              device[0] != '\0' && !c.watchdog_property.empty()) {
            Get(b, kDestination, kManager, kManagerInterface, c.watchdog_property.c_str());
          }
          break;
        }
        case FloorCollection::Kind::kPerUnit:
          ListUnits(b);
          run.reads_ok += Pipelined(b, c.reads);
          break;
        case FloorCollection::Kind::kManagerState:
          for (const char* property : {"SystemState", "NFailedUnits", "NJobs", "Version"}) {
            Get(b, kDestination, kManager, kManagerInterface, property);
          }
          break;
      }
    }
    run.wall_s = Seconds(start);
    return run;
  }

 private:
  static constexpr const char* kDestination = "org.freedesktop.systemd1";
  static constexpr const char* kManager = "/org/freedesktop/systemd1";
  static constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

  static systemd::Message Get(sd_bus* bus, const char* destination, const char* path,
                              const char* interface, const char* property) {
    sd_bus_message* reply = nullptr;
    systemd::BusError error;
    sd_bus_call_method(bus, destination, path, kProperties, "Get", error.get(), &reply, "ss",
                       interface, property);
    systemd::Message owned(reply);
    if (owned) ReadValue(owned.get());
    return owned;
  }

  static void ListUnits(sd_bus* bus) {
    sd_bus_message* raw = nullptr;
    systemd::BusError error;
    if (sd_bus_call_method(bus, kDestination, kManager, kManagerInterface, "ListUnits", error.get(),
                           &raw, "") < 0) {
      return;
    }
    const systemd::Message reply(raw);
    if (sd_bus_message_enter_container(raw, 'a', "(ssssssouso)") <= 0) return;
    const char* text[9];
    uint32_t job = 0;
    while (sd_bus_message_read(raw, "(ssssssouso)", &text[0], &text[1], &text[2], &text[3],
                               &text[4], &text[5], &text[6], &job, &text[7], &text[8]) > 0) {
    }
  }

  // The value of a Get reply, of whatever basic type it is.
  static bool ReadValue(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) return false;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply, &type, &contents) <= 0) return false;
    if (sd_bus_message_enter_container(reply, 'v', contents) <= 0) return false;
    uint64_t storage[2] = {};
    bool ok = false;
    if (contents[0] == '(') {
      // The resolver's statistics: a structure of unsigned 64-bit members.
      const std::string members(contents + 1, std::strlen(contents) - 2);
      ok = sd_bus_message_enter_container(reply, 'r', members.c_str()) > 0;
      while (ok && sd_bus_message_at_end(reply, false) == 0) {
        ok = sd_bus_message_read_basic(reply, 't', storage) > 0;
      }
      ok = ok && sd_bus_message_exit_container(reply) >= 0;
    } else if (contents[0] != '\0' && contents[1] == '\0') {
      ok = sd_bus_message_read_basic(reply, contents[0], storage) > 0;
    }
    return sd_bus_message_exit_container(reply) >= 0 && ok;
  }

  // All the Gets, at most the exporter's window in flight; the replies are counted, not read.
  static size_t Pipelined(sd_bus* bus, const std::vector<systemd::PropertyRequest>& reads) {
    struct Count {
      size_t in_flight = 0, ok = 0;
    } count;
    auto on_reply = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
      auto* c = static_cast<Count*>(userdata);
      --c->in_flight;
      if (ReadValue(m)) ++c->ok;
      return 1;
    };
    size_t sent = 0;
    while (sent < reads.size() || count.in_flight > 0) {
      while (sent < reads.size() && count.in_flight < systemd::kDefaultReadWindow) {
        const auto& r = reads[sent++];
        if (sd_bus_call_method_async(bus, nullptr, r.destination.c_str(), r.path.c_str(),
                                     kProperties, "Get", on_reply, &count, "ss",
                                     r.interface.c_str(), r.property.c_str()) >= 0) {
          ++count.in_flight;
        }
      }
      int r = sd_bus_process(bus, nullptr);
      if (r > 0) continue;
      if (r < 0 || sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
    return count.ok;
  }

  std::vector<FloorCollection> collections_;
};

struct Figures {
  std::vector<double> wall_ms, encode_ms, manager_ms, bus_ms, self_ms;
  RunFigures last;
  CallCounter::Counts calls;
  bool counted = false;
};

std::string Ratio(double value, const char* unit, bool met, const char* target) {
  return fmt::format("{:>8.2f}{:<2} {:<8} {}", value, unit, target, met ? "ok" : "MISSED");
}

int Main(int argc, char** argv) {
  size_t scrapes = 7;
  size_t window = systemd::kDefaultReadWindow;
  std::string only;
  pid_t manager_pid = 0;
  unitscope::FamilySwitches switches;
  bool exporter_metrics = false;
  if (const char* env = std::getenv("SANDBOX_MANAGER_PID")) manager_pid = std::atoi(env);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--scrapes=")) {
      scrapes = std::strtoul(argv[i] + 10, nullptr, 10);
    } else if (arg.starts_with("--window=")) {
      window = std::strtoul(argv[i] + 9, nullptr, 10);
    } else if (arg.starts_with("--only=")) {
      only = arg.substr(7);
    } else if (arg.starts_with("--manager-pid=")) {
      manager_pid = std::atoi(argv[i] + 14);
    } else if (arg == "--resource-accounting") {
      switches.resource_accounting = true;
    } else if (arg == "--opt-in-groups") {
      switches.manager_state = true;
      exporter_metrics = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--scrapes=N] [--window=N] [--only=floor|pipelined|one] "
                   "[--manager-pid=PID] [--resource-accounting] [--opt-in-groups]\n",
                   argv[0]);
      return 2;
    }
  }
  if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr || manager_pid <= 0 || scrapes == 0) {
    std::fprintf(stderr,
                 "real_host_bench: run it inside scripts/real-host-sandbox (it needs "
                 "DBUS_SYSTEM_BUS_ADDRESS and SANDBOX_MANAGER_PID), with --scrapes above 0\n");
    return 2;
  }

  // Never the private socket fallback: the sandbox's manager only.
  auto bus = systemd::openSystemBus();
  if (!bus) {
    std::fprintf(stderr, "connect: %s\n", bus.error().text.c_str());
    return 1;
  }
  auto units = systemd::ListUnits(*bus);
  if (!units) {
    std::fprintf(stderr, "ListUnits: %s\n", units.error().text.c_str());
    return 1;
  }
  const size_t selected = systemd::filterUnits(units->rows(), systemd::IncludeUnitPattern(),
                                               systemd::ExcludeUnitPattern())
                              .size();
  auto calls = ScrapeCalls(*units, switches);
  size_t floor_reads = 0;
  for (const auto& c : calls) floor_reads += c.reads.size();

  std::vector<std::unique_ptr<Mode>> modes;
  if (only.empty() || only == "floor") {
    modes.push_back(std::make_unique<FloorMode>(std::move(calls)));
  }
  if (only.empty() || only == "pipelined")
    modes.push_back(std::make_unique<ScrapeMode>(window, switches, exporter_metrics));
  if (only.empty() || only == "one") {
    modes.push_back(std::make_unique<ScrapeMode>(1, switches, exporter_metrics));
  }
  if (modes.empty()) {
    std::fprintf(stderr, "--only takes floor, pipelined or one\n");
    return 2;
  }
  std::vector<Figures> figures(modes.size());

  // Warm-up round (lazily built tables, allocator pools, the manager's caches), with the calls
  // counted: the monitor costs the bus daemon, so it never watches a timed scrape.
  {
    std::string error;
    auto counter = CallCounter::Start(systemd::SystemBusAddress(), error);
    if (!counter) std::fprintf(stderr, "not counting D-Bus calls: %s\n", error.c_str());
    for (size_t m = 0; m < modes.size(); ++m) {
      const auto before = counter ? counter->Barrier() : std::nullopt;
      auto run = modes[m]->Once();
      if (!run) {
        std::fprintf(stderr, "%s: %s\n", modes[m]->Name().c_str(), run.error().text.c_str());
        return 1;
      }
      const auto after = counter ? counter->Barrier() : std::nullopt;
      if (before && after) {
        figures[m].calls = {after->hello - before->hello, after->list_units - before->list_units,
                            after->get - before->get, after->other - before->other};
        figures[m].counted = true;
      }
    }
  }

  const CpuMeter meter(manager_pid);
  for (size_t round = 0; round < scrapes; ++round) {
    for (size_t k = 0; k < modes.size(); ++k) {
      const size_t m = (round + k) % modes.size();
      const CpuSnapshot before = meter.Before();
      auto run = modes[m]->Once();
      const CpuSnapshot after = meter.After();
      if (!run) {
        std::fprintf(stderr, "%s: %s\n", modes[m]->Name().c_str(), run.error().text.c_str());
        return 1;
      }
      Figures& f = figures[m];
      f.wall_ms.push_back(run->wall_s * 1000);
      f.encode_ms.push_back(run->encode_s * 1000);
      f.manager_ms.push_back(after.manager_ms - before.manager_ms);
      f.bus_ms.push_back(after.bus_ms - before.bus_ms);
      f.self_ms.push_back(after.self_ms - before.self_ms);
      f.last = *run;
    }
  }

  std::printf(
      "\nreal host: %zu units listed, %zu selected, %zu per-unit Gets per scrape; "
      "%zu timed scrapes per mode; resource accounting %s; opt-in groups %s\n",
      units->size(), selected, floor_reads, scrapes, switches.resource_accounting ? "on" : "off",
      exporter_metrics ? "on" : "off");
  std::printf(
      "wall: median (min-max); CPU: mean per scrape; calls: D-Bus method calls per scrape\n\n");
  std::printf("%-18s %22s %9s %9s %9s %9s %7s %7s %8s %10s %9s\n", "mode", "wall ms", "encode ms",
              "mgr CPU", "bus CPU", "own CPU", "calls", "Get", "samples", "text B", "gzip B");
  for (size_t m = 0; m < modes.size(); ++m) {
    const Figures& f = figures[m];
    const auto [lo, hi] = std::minmax_element(f.wall_ms.begin(), f.wall_ms.end());
    const bool scrape = modes[m]->IsScrape();
    std::printf("%-18s %22s %9s %9.1f %9.1f %9.1f %7s %7s %8s %10s %9s\n", modes[m]->Name().c_str(),
                fmt::format("{:.1f} ({:.1f}-{:.1f})", Median(f.wall_ms), *lo, *hi).c_str(),
                scrape ? fmt::format("{:.1f}", Median(f.encode_ms)).c_str() : "-",
                Mean(f.manager_ms), Mean(f.bus_ms), Mean(f.self_ms),
                f.counted ? fmt::format("{}", f.calls.total()).c_str() : "?",
                f.counted ? fmt::format("{}", f.calls.get).c_str() : "?",
                scrape ? fmt::format("{}", f.last.samples).c_str() : "-",
                scrape ? fmt::format("{}", f.last.text_bytes).c_str() : "-",
                scrape ? fmt::format("{}", f.last.gzip_bytes).c_str() : "-");
  }
  for (size_t m = 0; m < modes.size(); ++m) {
    const auto& c = figures[m].calls;
    if (!figures[m].counted) continue;
    std::printf("%s calls: %llu Hello, %llu ListUnits, %llu Get, %llu other\n",
                modes[m]->Name().c_str(), static_cast<unsigned long long>(c.hello),
                static_cast<unsigned long long>(c.list_units),
                static_cast<unsigned long long>(c.get), static_cast<unsigned long long>(c.other));
  }
  if (!modes[0]->IsScrape() && figures[0].last.reads_ok != floor_reads) {
    std::printf("floor: %zu of %zu Gets answered with a value\n", figures[0].last.reads_ok,
                floor_reads);
  }
  if (modes.size() < 3) return 0;

  const Figures& floor = figures[0];
  const Figures& piped = figures[1];
  const Figures& single = figures[2];
  const double speedup = Median(single.wall_ms) / Median(piped.wall_ms);
  const double over_floor = Median(piped.wall_ms) / Median(floor.wall_ms);
  const double own_over_floor = Mean(piped.self_ms) / Mean(floor.self_ms);
  const double manager_over_floor = Mean(piped.manager_ms) / Mean(floor.manager_ms);
  const double manager_ratio = Mean(piped.manager_ms) / Mean(single.manager_ms);
  std::printf("\n%-44s %10s %-8s\n", "ratio", "measured", "target");
  if (floor.counted && piped.counted) {
    const bool same = floor.calls.hello == piped.calls.hello &&
                      floor.calls.list_units == piped.calls.list_units &&
                      floor.calls.get == piped.calls.get && floor.calls.other == piped.calls.other;
    std::printf("%-44s %10s %-8s %s\n", "calls, pipelined vs floor", same ? "same" : "differ",
                "same", same ? "ok" : "MISSED");
  }
  std::printf("%-44s %s\n", "exporter CPU, pipelined / floor",
              Ratio(own_over_floor, "x", own_over_floor <= 1.15, "<= 1.15x").c_str());
  std::printf("%-44s %s\n", "wall, pipelined / floor",
              Ratio(over_floor, "x", over_floor <= 1.2, "<= 1.2x").c_str());
  std::printf("%-44s %s\n", "manager CPU, pipelined / floor",
              Ratio(manager_over_floor, "x", manager_over_floor <= 1.1, "<= 1.1x").c_str());
  std::printf("%-44s %s\n", "speed-up, pipelined vs one at a time",
              Ratio(speedup, "x", speedup >= 3, ">= 3x").c_str());
  // The most any client reaches on this host: the bare client's wall time against one at a time.
  const double ceiling = Median(single.wall_ms) / Median(floor.wall_ms);
  std::printf("%-44s %8.2f%-2s %-8s %s\n", "speed-up, floor vs one at a time (the ceiling)",
              ceiling, "x", "-", "-");
  std::printf("%-44s %s\n", "manager CPU, pipelined / one at a time",
              Ratio(manager_ratio, "", manager_ratio <= 1.0, "<= 1.0").c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the exporter runs: the allocator decides how many pages each scrape faults in.
  if (unitscope::Status allocator = unitscope::ConfigureAllocator(); !allocator) {
    std::fprintf(stderr, "%s\n", allocator.error().text.c_str());
  }
  return Main(argc, argv);
}
