// Every user's systemd read next to the system's: which managers are found and selected, the
// manager label on both sides, and a manager that is missing or hung costing only its own part.
#include "systemd/user_managers.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/exporter_metrics.h"
#include "metrics/global_registry.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/text.h"
#include "systemd/collectors.h"
#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Lines;
using Managers = std::set<std::string>;
// family -> "label,values" -> value
using Families = std::map<std::string, std::map<std::string, double>>;

// A service with every property the families below read.
json Service(const std::string& name, uint64_t tasks, const std::string& active = "active") {
  // A state other than active yields the sub-state dead. Timestamps are in microseconds:
  // 1700000005000000 is 1700000005 s, and the unit left the inactive state 0.1 s before that.
  return {{"name", name},
          {"active_state", active},
          {"sub_state", active == "active" ? "running" : "dead"},
          {"properties",
           {{"org.freedesktop.systemd1.Service",
             {{"Type", {{"s", "simple"}}},
              {"TasksCurrent", {{"t", tasks}}},
              {"TasksMax", {{"t", 4915}}}}},
            {"org.freedesktop.systemd1.Unit",
             {{"ActiveEnterTimestamp", {{"t", 1700000005000000}}},
              {"ActiveExitTimestamp", {{"t", 0}}},
              {"InactiveEnterTimestamp", {{"t", 0}}},
              {"InactiveExitTimestamp", {{"t", 1700000004900000}}}}}}}};
}

// The manager's own object, at the path systemd uses. The number of failed units follows from the
// state, 1 for degraded and 0 otherwise, so the two figures agree.
json ManagerObject(const std::string& state, const json& extra = json::object()) {
  json manager = {{"SystemState", {{"s", state}}},
                  {"NFailedUnits", {{"u", state == "degraded" ? 1 : 0}}},
                  {"NJobs", {{"u", 0}}},
                  {"Version", {{"s", "252.22-1~deb12u1"}}}};
  // Keys in `extra` win over those set above and new ones are added, which is how SystemManager()
  // brings in its watchdog and boot times.
  manager.update(extra);
  return {{"/org/freedesktop/systemd1", {{"org.freedesktop.systemd1.Manager", manager}}}};
}

std::string ManagerUnit(uint32_t uid) {
  return "user@" + std::to_string(uid) + ".service";
}

// The system manager: sshd, the managers of the `running` UIDs active, those of `stopped`
// inactive, and a unit whose name is close to a manager's. Its watchdog and boot finish are the
// host's and never carry the manager label.
json SystemManager(const std::vector<uint32_t>& running, const std::vector<uint32_t>& stopped) {
  // With the UIDs from SetUp(), 1001 and 1002 running and 1003 stopped, the list has five units:
  // four active (sshd, user-runtime-dir@1001 and two managers) and one inactive. The systemd_units
  // figures expected further down rest on this, so a unit added here changes them.
  json units =
      json::array({Service("sshd.service", 2), Service("user-runtime-dir@1001.service", 1)});
  for (uint32_t uid : running) units.push_back(Service(ManagerUnit(uid), 9));
  for (uint32_t uid : stopped) units.push_back(Service(ManagerUnit(uid), 0, "inactive"));
  return {{"units", units},
          {"objects", ManagerObject("running", {{"WatchdogDevice", {{"s", "/dev/watchdog0"}}},
                                                {"RuntimeWatchdogUSec", {{"t", 30000000}}},
                                                {"FinishTimestampMonotonic", {{"t", 4500000}}},
                                                {"FinishTimestamp", {{"t", 1700000004500000}}}})}};
}

// 1001 has a passwd entry, the others none.
std::optional<std::string> FixedNames(uint32_t uid) {
  // Replaces the passwd lookup, so the tests do not depend on the machine's accounts. A UID
  // without a name leaves a pattern just the number to match.
  if (uid == 1001) return "alice";
  return std::nullopt;
}

// One collection, by family, with what it printed and told its sink.
struct Collected {
  Families families;
  std::vector<std::string> lines;
  metrics::Outcome outcome = metrics::Outcome::kSucceeded;

  // The manager label's values among the samples.
  Managers managers() const {
    Managers managers;
    for (const auto& [family, samples] : families) {
      for (const auto& [labels, value] : samples) {
        // The manager is the last label here, so "pipewire.service,service,user@1001" gives
        // "user@1001". Without a comma rfind returns npos, npos + 1 wraps to 0, and the whole key
        // is taken.
        managers.insert(labels.substr(labels.rfind(',') + 1));
      }
    }
    return managers;
  }
};

// Runs the collector straight into a recording sink, without a registry. The capture of stdout
// begins before Collect() and ends right after it, so the lines belong to this collection. The
// default deadline is never reached, hence tests with hung managers pass their own.
Collected CollectOnce(metrics::Metric& metric, metrics::SampleSink::Clock::time_point deadline =
                                                   metrics::SampleSink::Clock::time_point::max()) {
  metrics::testing::RecordingSink sink;
  sink.deadline = deadline;
  ::testing::internal::CaptureStdout();
  metric.Collect(sink);
  Collected collected;
  collected.lines = Lines(::testing::internal::GetCapturedStdout());
  collected.outcome = sink.outcome;
  for (const auto& sample : sink.samples) {
    std::string key;
    for (size_t i = 0; i < sample.label_values.size(); ++i) {
      key += (i ? "," : "") + sample.label_values[i];
    }
    // Two samples of a family with the same labels would share one entry, the later value winning.
    collected.families[sample.desc->name][key] = sample.value;
  }
  return collected;
}

// A sample line of the text format with manager="system" among its labels, which the format
// writes in name order. The fixture's label values hold no quote, comma or brace.
std::string WithSystemManager(const std::string& line) {
  // Turns systemd_unit_tasks_current{name="sshd.service"} 2 into
  // systemd_unit_tasks_current{manager="system",name="sshd.service"} 2. The first blank is taken
  // as the end of the labels, so a label value must not hold one either.
  const size_t blank = line.find(' ');
  const size_t open = line.find('{');
  std::vector<std::string> labels = {"manager=\"system\""};
  std::string name = line.substr(0, blank);
  // False for a line without labels, where find gives npos, larger than any position; manager is
  // then the only label.
  if (open < blank) {
    name = line.substr(0, open);
    const std::string inside = line.substr(open + 1, line.find('}') - open - 1);
    for (size_t start = 0; start < inside.size();) {
      // No comma follows the last label. The minimum is then the end of the text, so substr takes
      // the rest and start moves past the end, which stops the loop.
      const size_t comma = std::min(inside.find(',', start), inside.size());
      labels.push_back(inside.substr(start, comma - start));
      start = comma + 1;
    }
  }
  // Puts manager in its place by name: after how, before name and state.
  std::sort(labels.begin(), labels.end());
  std::string out = name + "{";
  for (size_t i = 0; i < labels.size(); ++i) out += (i ? "," : "") + labels[i];
  return out + "}" + line.substr(blank);
}

// Sets up a system manager on a fake bus and, per UID, a fake user manager on its own socket below
// root_. The two halves are independent: SystemManager() says which managers count as active,
// StartUser() which ones really listen. Tests use the gap between them, such as 1003, which
// listens but is inactive, or 1002, which can be active with no socket.
class UserManagersTest : public testing::FakeBusTest {
 protected:
  void SetUp() override {
    FakeBusTest::SetUp();
    root_ = bus_.dir() + "/user";
    Serve(SystemManager({1001, 1002}, {1003}));
  }

  std::string SocketDir(uint32_t uid) const {
    return root_ + "/" + std::to_string(uid) + "/systemd";
  }

  // The manager of `uid` on <root>/<uid>/systemd/private, a direct peer as systemd is there:
  // pipewire.service with uid - 1000 tasks; 1002's manager is degraded.
  void StartUser(uint32_t uid, json scenario = json::object()) {
    std::filesystem::create_directories(SocketDir(uid));
    // A scenario that brings its own units is served with the objects it has, so a test that needs
    // the manager's state must add them itself. By default UID 1002 gets one service with 2 tasks
    // and the state degraded.
    if (!scenario.contains("units")) {
      scenario["units"] = json::array({Service("pipewire.service", uid - 1000)});
      scenario["objects"] = ManagerObject(uid == 1002 ? "degraded" : "running");
    }
    scenario["bus"] = false;
    scenario["private_socket"] = SocketDir(uid) + "/private";
    // Ends an earlier fake for this UID before its successor starts, so two never serve the same
    // socket path at once.
    users_.erase(uid);
    auto user = std::make_unique<test::FakeService>(scenario, bus_.dir());
    ASSERT_TRUE(user->ok()) << user->error();
    users_[uid] = std::move(user);
  }

  CollectorOptions Options(bool user_managers) const {
    CollectorOptions options;
    options.systemd.connect = ManagerConnection();
    // Service() carries no restart count or IP counters, so the families that would read them are
    // off.
    options.systemd.families.restart_count = false;
    options.systemd.families.ip_accounting = false;
    options.systemd.families.manager_state = true;
    options.systemd.families.resolved = OnOffAuto::kOff;
    options.user_managers.enabled = user_managers;
    options.user_managers.runtime_root = root_;
    options.user_managers.user_name = FixedNames;
    return options;
  }

  // Makes the collector of the user managers alone. Its samples never name the system manager, so
  // managers() lists just the users that were read.
  std::shared_ptr<UserManagersCollector> Collector(
      const UserSelection& users = DefaultUserSelection()) const {
    CollectorOptions options = Options(true);
    options.user_managers.users = users;
    return std::make_shared<UserManagersCollector>(options.systemd, options.user_managers);
  }

  struct Scraped {
    std::string text;
    std::vector<std::string> lines;
  };
  // Takes the whole way from registry to text format, unlike CollectOnce(), which looks at one
  // collector's samples.
  static Scraped ScrapeOf(std::shared_ptr<metrics::Registry> registry) {
    ::testing::internal::CaptureStdout();
    Scraped scraped;
    scraped.text = testing::ScrapeText(std::move(registry));
    scraped.lines = Lines(::testing::internal::GetCapturedStdout());
    return scraped;
  }

  std::string root_;
  // Keyed by UID. operator[] makes an empty pointer for a UID that was not started, so StartUser()
  // has to come before users_[uid]->Calls(). As members of the derived class, the fakes are
  // destroyed before the base's bus.
  std::map<uint32_t, std::unique_ptr<test::FakeService>> users_;
};

TEST_F(UserManagersTest, EverySampleOfTheUnitAndManagerFamiliesNamesItsManager) {
  StartUser(1001);
  StartUser(1002);
  StartUser(1003);  // listening, but its unit is inactive
  auto registry = std::make_shared<metrics::Registry>();
  RegisterCollectors(*registry, Options(true));
  const Scraped scraped = ScrapeOf(registry);
  EXPECT_EQ(scraped.lines, std::vector<std::string>{});
  // Compares the full text, so a family that lost or gained the label shows up even if no other
  // test picks it out.
  testing::ExpectGolden(scraped.text, UNITSCOPE_TESTS_DIR "/systemd/golden/user_managers.prom");
  // What counts is the unit's state in the system manager's list, not the socket: 1003 is
  // listening but is not called.
  EXPECT_TRUE(users_[1003]->Calls().empty());
  // One unit list per manager, first, then the reads the system's units get.
  const auto calls = users_[1001]->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "ListUnits");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ListUnits"), 1);
}

// A user manager's cgroups lie below its user@<UID>.service in the system's hierarchy; its units'
// pressure samples name their manager like its other samples. 1002's units have no control group.
TEST_F(UserManagersTest, TheUnitPressureOfAUsersUnitsNamesItsManager) {
  json pipewire = Service("pipewire.service", 1);
  pipewire["properties"]["org.freedesktop.systemd1.Service"]["ControlGroup"] = {
      {"s", "/user.slice/user-1001.slice/user@1001.service/app.slice/pipewire.service"}};
  StartUser(1001, {{"units", json::array({pipewire})}, {"objects", ManagerObject("running")}});
  StartUser(1002);
  CollectorOptions options = Options(true);
  options.systemd.families.unit_pressure = true;
  // The control group path is looked up below this fixture directory, so the figures do not come
  // from the machine's own cgroups.
  options.systemd.cgroup_root = UNITSCOPE_TESTS_DIR "/systemd/fixtures/cgroup";
  UserManagersCollector collector(options.systemd, options.user_managers);
  Collected collected = CollectOnce(collector);
  // One entry, though both users run a pipewire.service: the one of 1002 has no ControlGroup and
  // yields no sample.
  EXPECT_EQ(collected.families["systemd_unit_oom_kills_total"],
            (std::map<std::string, double>{{"pipewire.service,service,user@1001", 2}}));
  // The resource label stands between type and manager, so a key reads
  // pipewire.service,service,cpu,user@1001.
  std::map<std::string, double> waiting;
  for (const char* resource : {"cpu", "memory", "io"}) {
    waiting[std::string("pipewire.service,service,") + resource + ",user@1001"] = 0.4;
  }
  EXPECT_EQ(collected.families["systemd_unit_pressure_waiting_seconds_total"], waiting);
  EXPECT_EQ(collected.families["systemd_unit_pressure_stalled_seconds_total"].size(), 3u);
  // OOM kills and both pressure families need the control group, yet it must be asked for just
  // once.
  const auto calls = users_[1001]->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "Get " + UnitObjectPath("pipewire.service") +
                           " org.freedesktop.systemd1.Service ControlGroup"),
            1);
}

TEST_F(UserManagersTest, TheSystemManagerIsReadAsWithoutTheSettingPlusOneUnitList) {
  StartUser(1001);
  StartUser(1002);
  std::map<bool, std::vector<std::string>> calls;
  std::map<bool, Scraped> scraped;
  // Off has to run first: the user managers' calls are not cleared between the runs, so after a
  // run with the setting on, the check for no calls would fail.
  for (bool on : {false, true}) {
    auto registry = std::make_shared<metrics::Registry>();
    RegisterCollectors(*registry, Options(on));
    fake_->ClearCalls();
    scraped[on] = ScrapeOf(registry);
    calls[on] = fake_->Calls();
    // Sorted, so the comparison does not depend on the order of the calls; duplicates stay and
    // still count.
    std::sort(calls[on].begin(), calls[on].end());
    // Off, the user managers are never called.
    EXPECT_EQ(users_[1001]->Calls().empty(), !on);
  }
  EXPECT_EQ(scraped[false].text.find("manager="), std::string::npos);
  EXPECT_EQ(scraped[false].lines, std::vector<std::string>{});
  EXPECT_EQ(scraped[true].lines, std::vector<std::string>{});
  // Takes out one ListUnits, the one that finds the user managers. The rest has to equal the run
  // without the setting, so a second extra list or any further read fails.
  auto discovery = std::find(calls[true].begin(), calls[true].end(), "ListUnits");
  ASSERT_NE(discovery, calls[true].end());
  calls[true].erase(discovery);
  EXPECT_EQ(calls[true], calls[false]);

  // The same samples and comments; those of the unit and manager families with manager="system"
  // last, the host's without it.
  for (const std::string& line : Lines(scraped[false].text)) {
    const bool labelled = !line.starts_with("#") && !line.starts_with("systemd_boot_") &&
                          !line.starts_with("systemd_watchdog_");
    const std::string want = labelled ? WithSystemManager(line) : line;
    // The line break ends the search text, so a value of 1 cannot match the start of 10.
    EXPECT_NE(scraped[true].text.find(want + "\n"), std::string::npos) << want;
  }
}

TEST_F(UserManagersTest, TheUnitDetailsOfEveryManagerNameTheirManager) {
  json pipewire = Service("pipewire.service", 1);
  // Adds to the Service properties already there. ExecMainCode 1 is CLD_EXITED, so 3 is an exit
  // code, and the line expected below has how="exited" and the value 3.
  pipewire["properties"]["org.freedesktop.systemd1.Service"].update(
      {{"Result", {{"s", "exit-code"}}},
       {"ExecMainCode", {{"i", 1}}},
       {"ExecMainStatus", {{"i", 3}}}});
  StartUser(1001, {{"units", json::array({pipewire})}, {"objects", ManagerObject("running")}});
  StartUser(1002);
  CollectorOptions options = Options(true);
  options.systemd.families.unit_details = true;
  auto registry = std::make_shared<metrics::Registry>();
  RegisterCollectors(*registry, options);
  const Scraped scraped = ScrapeOf(registry);
  EXPECT_EQ(scraped.lines, std::vector<std::string>{});
  const std::vector<std::string> lines = Lines(scraped.text);
  // Whole lines, with labels in name order. The failed count of 1002 is 0 although its manager
  // reports NFailedUnits 1: systemd_units follows the unit list, and the one unit listed is
  // active.
  for (const char* want : {
           "systemd_unit_sub_state{manager=\"system\",name=\"sshd.service\",sub_state=\"running\","
           "type=\"service\"} 1",
           "systemd_unit_sub_state{manager=\"system\",name=\"user@1003.service\",sub_state="
           "\"dead\",type=\"service\"} 1",
           "systemd_unit_sub_state{manager=\"user@1001\",name=\"pipewire.service\",sub_state="
           "\"running\",type=\"service\"} 1",
           "systemd_unit_sub_state{manager=\"user@1002\",name=\"pipewire.service\",sub_state="
           "\"running\",type=\"service\"} 1",
           "systemd_unit_result{manager=\"user@1001\",name=\"pipewire.service\",result="
           "\"exit-code\",type=\"service\"} 1",
           "systemd_service_main_exit_status{how=\"exited\",manager=\"user@1001\",name="
           "\"pipewire.service\"} 3",
           "systemd_units{manager=\"system\",state=\"active\"} 4",
           "systemd_units{manager=\"system\",state=\"inactive\"} 1",
           "systemd_units{manager=\"user@1001\",state=\"active\"} 1",
           "systemd_units{manager=\"user@1002\",state=\"failed\"} 0",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  // Covers the samples not listed above: a line of these families without a manager label fails,
  // whichever unit it is for.
  for (const std::string& line : lines) {
    for (const char* family : {"systemd_unit_sub_state{", "systemd_unit_result{",
                               "systemd_service_main_exit_status{", "systemd_units{"}) {
      if (line.starts_with(family)) {
        EXPECT_NE(line.find("manager=\""), std::string::npos) << line;
      }
    }
  }
  // Each family once, with both sides' samples.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "# TYPE systemd_unit_sub_state gauge"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "# TYPE systemd_units gauge"), 1);
}

TEST_F(UserManagersTest, IncludeAndExcludeMatchTheUsersNameOrUid) {
  StartUser(1001);
  StartUser(1002);
  // Patterns are tried against name and UID, and one match is enough: ".*e" finds alice by name
  // but not 1002, which has no name. Exclusion wins over inclusion, so ".*" with "alice" leaves
  // 1002, and "100[0-9]" shuts out both by number.
  struct Case {
    const char* include;
    const char* exclude;
    Managers want;
  } cases[] = {
      {".*", "", {"user@1001", "user@1002"}},
      {"alice", "", {"user@1001"}},
      {"1001", "", {"user@1001"}},
      {"1002", "", {"user@1002"}},
      {"ali", "", {}},  // the whole name, not a part of it
      {".*e", "", {"user@1001"}},
      {"1003", "", {}},  // selected, but its manager is not running
      {".*", "alice", {"user@1002"}},
      {".*", "1002", {"user@1001"}},
      {".*", "100[0-9]", {}},
      {"alice|1002", "", {"user@1001", "user@1002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.include) + " / " + c.exclude);
    test::LogCapture log(true);
    auto collector = Collector(NewUserSelection(c.include, c.exclude));
    const Collected collected = CollectOnce(*collector);
    EXPECT_EQ(collected.managers(), c.want);
    EXPECT_EQ(collected.lines, std::vector<std::string>{});
    // Selecting nobody is no failure: the rows with an empty set must succeed as well.
    EXPECT_EQ(collected.outcome, metrics::Outcome::kSucceeded);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

TEST_F(UserManagersTest, AnInvalidPatternIsRefusedForTheDefault) {
  test::LogCapture log(true);
  // The second pattern is broken alone but would compile once wrapped in a group, as (a)|(b). Its
  // expected message shows that the pattern is judged as written, not in a wrapped form.
  const UserSelection selection = NewUserSelection("(alice", "a)|(b");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning Invalid user pattern \"(alice\": missing ): (alice, using the default",
                "warning Invalid user pattern \"a)|(b\": unexpected ): a)|(b, using the default"}));
  // With both patterns replaced, a user with a name and one without are selected, so the defaults
  // include both and exclude neither.
  EXPECT_TRUE(UserSelected(selection, 1001, "alice"));
  EXPECT_TRUE(UserSelected(selection, 1002, std::nullopt));
}

// A manager that cannot be read costs its own line and samples, and the collection's outcome;
// the other manager is read whole.
TEST_F(UserManagersTest, AManagerMissingOrHungCostsOnlyItsOwnPart) {
  StartUser(1001);
  // Declared outside the cases because the listening socket must stay open after make_1002()
  // returns, while the collection tries to use it.
  test::Fd silent;
  // A way to make 1002 unreadable, with the single line and the outcome it must cause: kFailed for
  // an error that is reported, kCutByDeadline where nothing answers until time is up.
  struct Case {
    const char* name;
    std::function<void()> make_1002;
    std::string line;
    metrics::Outcome outcome;
  } cases[] = {
      {"no socket", [] {},
       "couldn't get dbus connection for user@1002: connect unix:path=" + SocketDir(1002) +
           "/private: No such file or directory",
       metrics::Outcome::kFailed},
      {"the unit list answers an error",
       [&] {
         StartUser(1002, {{"units", json::array()},
                          {"list_units_error",
                           {{"name", "org.freedesktop.DBus.Error.AccessDenied"},
                            {"message", "Access denied"}}}});
       },
       "could not get list of systemd units from dbus for user@1002: Access denied",
       metrics::Outcome::kFailed},
      // A stopped manager: the kernel takes the connection, nothing answers the handshake.
      {"the handshake never answered",
       [&] {
         std::filesystem::create_directories(SocketDir(1002));
         silent = test::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The structure is zeroed and one byte is held back, so the path ends in a null byte even
         // if it is cut.
         std::strncpy(address.sun_path, (SocketDir(1002) + "/private").c_str(),
                      sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(::listen(silent.get(), 8), 0);
       },
       "couldn't get dbus connection for user@1002: scrape deadline exceeded",
       metrics::Outcome::kCutByDeadline},
      {"a unit list longer than any manager's",
       [&] {
         json units = json::array();
         // The <= makes one unit more than the limit: i runs from 0 to 4096, which is 4097 units.
         for (size_t i = 0; i <= kMostUserManagerUnits; ++i) {
           units.push_back({{"name", "u" + std::to_string(i) + ".service"}});
         }
         StartUser(1002, {{"units", units}});
       },
       "could not get list of systemd units from dbus for user@1002: read ListUnits reply: more "
       "than 4096 units",
       metrics::Outcome::kFailed},
      {"calls never answered",
       [&] {
         StartUser(1002, {{"units", json::array()}, {"hang_after", 0}});
       },
       "could not get list of systemd units from dbus for user@1002: scrape deadline exceeded",
       metrics::Outcome::kCutByDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away what the previous case left: the fake, the bare socket, then the directory with
    // the socket file. A file left behind would make bind() fail with the address in use.
    users_.erase(1002);
    silent.reset();
    std::filesystem::remove_all(SocketDir(1002));
    c.make_1002();
    // Bounds the cases that hang. The time must also suffice for 1001, whose samples are checked
    // even after a timeout.
    const Collected collected = CollectOnce(*Collector(), std::chrono::steady_clock::now() + 2s);
    EXPECT_EQ(collected.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(collected.outcome, c.outcome);
    EXPECT_EQ(collected.managers(), Managers{"user@1001"});
    EXPECT_EQ(collected.families.at("systemd_unit_tasks_current").at("pipewire.service,user@1001"),
              1);
  }
}

// A name no systemd gives a unit would make every sample of the unit that long: the unit is left
// out, the rest of its manager is read.
TEST_F(UserManagersTest, AUnitWithAnOverlongNameIsLeftOut) {
  // The name fills the limit before ".service" is added, so the unit's full name is 8 bytes beyond
  // it.
  const std::string overlong(kMostUserLabelBytes, 'x');
  StartUser(
      1002,
      {{"units", json::array({Service("pipewire.service", 2), Service(overlong + ".service", 3)})},
       {"objects", ManagerObject("running")}});
  const Collected collected = CollectOnce(*Collector(NewUserSelection("1002", "")));
  EXPECT_EQ(collected.lines, std::vector<std::string>{});
  EXPECT_EQ(collected.families.at("systemd_unit_tasks_current"),
            (std::map<std::string, double>{{"pipewire.service,user@1002", 2}}));
  // Five samples are the five states of one unit, so the long name is missing here too.
  EXPECT_EQ(collected.families.at("systemd_unit_state").size(), 5u);
}

// The collector's own figure tells of the failure; the scrape still answers with the rest.
TEST_F(UserManagersTest, AnUnreachableManagerFailsItsCollectorNotTheScrape) {
  // 1002 is active in the system's list but was not started, so connecting to it fails.
  StartUser(1001);
  auto registry = std::make_shared<metrics::Registry>();
  RegisterCollectors(*registry, Options(true));
  registry->Register(std::make_shared<metrics::ScrapeCollectorMetrics>());
  const Scraped scraped = ScrapeOf(registry);
  EXPECT_EQ(scraped.lines,
            std::vector<std::string>{"couldn't get dbus connection for user@1002: connect "
                                     "unix:path=" +
                                     SocketDir(1002) + "/private: No such file or directory"});
  // One unreachable user sets the figure of the whole collector to 0, even though the samples of
  // 1001 are in the text.
  EXPECT_NE(scraped.text.find(
                "unitscope_scrape_collector_success{collector=\"systemd_user_managers\"} 0\n"),
            std::string::npos)
      << scraped.text;
  EXPECT_NE(scraped.text.find(
                "unitscope_scrape_collector_success{collector=\"systemd_manager_state\"} 1\n"),
            std::string::npos);
  EXPECT_NE(scraped.text.find("systemd_unit_tasks_current{manager=\"user@1001\",name=\"pipewire."
                              "service\"} 1\n"),
            std::string::npos);
}

// A user manager that stops answering holds its collection to the gather's deadline: what the
// system manager answers is read before it, whole.
TEST_F(UserManagersTest, AHungUserManagerCutsNoneOfTheSystemManagersPart) {
  // Takes the connection but answers no call, so reading 1001 lasts until the deadline.
  StartUser(1001, {{"units", json::array()}, {"hang_after", 0}});
  StartUser(1002);
  auto registry = std::make_shared<metrics::Registry>();
  RegisterCollectors(*registry, Options(true));
  registry->Register(std::make_shared<metrics::ScrapeCollectorMetrics>());
  metrics::PrometheusRegistry prometheus;
  ASSERT_TRUE(prometheus.Register(registry).ok());
  ::testing::internal::CaptureStdout();
  // Room for the system manager's part on a loaded machine; the hung manager takes the rest.
  auto families = prometheus.Gather(std::chrono::steady_clock::now() + 3s);
  const std::vector<std::string> lines = Lines(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(families.ok()) << families.error().text;
  std::string text;
  metrics::EncodeText(*families, text);
  EXPECT_EQ(lines, std::vector<std::string>{"could not get list of systemd units from dbus for "
                                            "user@1001: scrape deadline exceeded"});
  // 1002 is read although 1001 hangs in the same collector, and its 2 is the default of UID - 1000
  // tasks. The collector as a whole still reports 0.
  for (const char* want : {
           "unitscope_scrape_collector_success{collector=\"systemd_manager_state\"} 1\n",
           "unitscope_scrape_collector_success{collector=\"systemd_unit_state\"} 1\n",
           "unitscope_scrape_collector_success{collector=\"systemd_user_managers\"} 0\n",
           "systemd_manager_state{manager=\"system\",state=\"running\"} 1\n",
           "systemd_unit_tasks_current{manager=\"user@1002\",name=\"pipewire.service\"} 2\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  }
}

// Each collection lists the managers anew: one that starts or stops between two is read or left
// out without a restart.
TEST_F(UserManagersTest, ManagersThatStartOrStopBetweenGathersAreFollowed) {
  // Both fakes listen through all steps. What changes is the system's unit list, so the result
  // depends on the unit states alone.
  StartUser(1001);
  StartUser(1002);
  // One collector for all steps, so managers remembered from an earlier step would show up as a
  // wrong result.
  auto collector = Collector();
  struct Step {
    std::vector<uint32_t> running;
    std::vector<uint32_t> stopped;
    Managers want;
  } steps[] = {
      {{1001}, {1002}, {"user@1001"}},
      {{1001, 1002}, {}, {"user@1001", "user@1002"}},
      {{1002}, {1001}, {"user@1002"}},
      {{}, {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.want.size());
    Serve(SystemManager(step.running, step.stopped));
    const Collected collected = CollectOnce(*collector);
    EXPECT_EQ(collected.managers(), step.want);
    // A stopped manager is left out in silence, and the last step, with no manager at all,
    // succeeds too.
    EXPECT_EQ(collected.lines, std::vector<std::string>{});
    EXPECT_EQ(collected.outcome, metrics::Outcome::kSucceeded);
  }
}

TEST(UserManagerUidTest, OnlyUserAtDecimalUidServiceIsAManager) {
  // The UID must be plain decimal text, which leaves it one spelling: 01001 would otherwise name
  // the same user as 1001. 4294967296 is 2^32 and would become 0, root, if it were cut to 32 bits.
  struct Case {
    const char* unit;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"user@1001.service", 1001},
      {"user@0.service", 0},
      {"user@4294967294.service", 4294967294u},
      {"user@4294967295.service", std::nullopt},  // (uid_t)-1 is no user
      {"user@4294967296.service", std::nullopt},
      {"user@01001.service", std::nullopt},
      {"user@.service", std::nullopt},
      {"user@-1.service", std::nullopt},
      {"user@+1.service", std::nullopt},
      {"user@1001.socket", std::nullopt},
      {"user@alice.service", std::nullopt},
      {"user-runtime-dir@1001.service", std::nullopt},
      {"xuser@1001.service", std::nullopt},
      {"user@1001.service.service", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserManagerUid(c.unit), c.uid) << c.unit;
  }
}

TEST(UserManagersStartTest, OnlyRootIsToldNothing) {
  // The effective UID is passed in, so both answers can be tested whatever user runs the test. 998
  // is an ordinary UID that must reappear in the message.
  for (uid_t euid : {0u, 998u}) {
    test::LogCapture log(true);
    WarnIfUserManagersOutOfReach(euid);
    EXPECT_EQ(log.lines(),
              euid == 0 ? std::vector<std::string>{}
                        : std::vector<std::string>{
                              "warning systemd.user_managers is on but the process is not root "
                              "(uid 998): the managers of other users cannot be read"});
  }
}

TEST(UserNameTest, ThePasswdEntrysNameOrNothing) {
  // Unlike FixedNames(), this asks the machine's own user database: 0 has to be root there, and
  // 4294967000 must have no entry.
  EXPECT_EQ(UserNameOf(0), "root");
  EXPECT_EQ(UserNameOf(4294967000u), std::nullopt);
}

}  // namespace
}  // namespace unitscope::systemd
