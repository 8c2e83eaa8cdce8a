/*
 * Reads the systemd manager of each selected user over its private socket and passes the results
 * on as one collection. Discover turns the system manager's unit list into a list of managers, and
 * each of them gets a Read slot of its own. Worker threads run ReadManager, which fills nothing
 * but its slot; once they are joined, the collecting thread prints the failure lines and replays
 * the buffered samples into the real sink. The families and the label set are built in the
 * constructor and only read afterwards, so the workers share them without a lock.
 */
#include "systemd/user_managers.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.h"
#include "systemd/bus.h"
#include "systemd/collectors.h"
#include "systemd/unit_list.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

constexpr std::string_view kUserManagerPrefix = "user@";
constexpr std::string_view kUserManagerSuffix = ".service";
// A passwd entry needs far less; the bound keeps a broken name service from growing it for ever.
constexpr size_t kMostPasswdBuffer = 1 << 20;

const RE2& IncludeUserPattern() {
  static const RE2& pattern = CompileFixedPattern("user", kUserIncludePattern);
  return pattern;
}

const RE2& ExcludeUserPattern() {
  static const RE2& pattern = CompileFixedPattern("user", kUserExcludePattern);
  return pattern;
}

// The patterns were framed as "^(?:...)$" when compiled, so a partial match still has to cover the
// whole text: "100" does not match "1001".
bool Matches(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// The samples of one collection, kept with copies of their label values until the collecting
// thread emits them: the sink of the gather takes samples from one thread only.
class BufferSink final : public metrics::SampleSink {
 public:
  explicit BufferSink(Clock::time_point deadline) : deadline_(deadline) {}

  // Lengths are checked before anything is stored, so a refused sample leaves no stray labels
  // behind. A value of 256 bytes is kept; one of 257 drops the whole sample without changing the
  // outcome.
  void Emit(const metrics::Sample& sample) override {
    for (std::string_view value : sample.label_values) {
      if (value.size() > kMostUserLabelBytes) return;
    }
    // first_label is the size of bounds_ before this sample's labels go in: after a first sample
    // with two labels, the second one starts at 2.
    samples_.push_back(Buffered{sample.desc, sample.kind, sample.value, bounds_.size(),
                                sample.label_values.size()});
    for (std::string_view value : sample.label_values) {
      // The offset has to be taken before the append, while the size of text_ is still where this
      // value will begin.
      bounds_.emplace_back(text_.size(), value.size());
      text_.append(value);
    }
  }
  Clock::time_point Deadline() const override { return deadline_; }
  // The greatest outcome wins, so a success noted later cannot replace a failure as long as the
  // enum orders failures above kSucceeded.
  void NoteOutcome(metrics::Outcome outcome) override { outcome_ = std::max(outcome_, outcome); }

  metrics::Outcome outcome() const { return outcome_; }

  // Rebuilds the label views from their offsets: "ab" and "cde" lie in text_ as "abcde" with
  // bounds (0, 2) and (2, 3). The views share one vector that the next sample overwrites, so they
  // hold only for the duration of each Emit.
  void EmitInto(metrics::SampleSink& out) const {
    std::vector<std::string_view> values;
    for (const Buffered& sample : samples_) {
      values.clear();
      for (size_t i = 0; i < sample.label_count; ++i) {
        const auto [offset, size] = bounds_[sample.first_label + i];
        values.emplace_back(text_.data() + offset, size);
      }
      out.Emit(metrics::Sample{sample.desc, sample.kind, values, sample.value});
    }
  }

 private:
  struct Buffered {
    // Borrowed, not copied: the descriptor must outlive the buffer until EmitInto has run.
    const metrics::Desc* desc;
    metrics::Kind kind;
    double value;
    size_t first_label;
    size_t label_count;
  };
  const Clock::time_point deadline_;
  std::vector<Buffered> samples_;
  // Offsets into text_, which moves as it grows.
  std::vector<std::pair<size_t, size_t>> bounds_;
  std::string text_;
  metrics::Outcome outcome_ = metrics::Outcome::kSucceeded;
};

}  // namespace

const UserSelection& DefaultUserSelection() {
  static const auto* selection = new UserSelection{FixedPatternHandle(IncludeUserPattern()),
                                                   FixedPatternHandle(ExcludeUserPattern())};
  return *selection;
}

UserSelection NewUserSelection(std::string_view include, std::string_view exclude) {
  return {CompileConfiguredPattern("user", include, IncludeUserPattern()),
          CompileConfiguredPattern("user", exclude, ExcludeUserPattern())};
}

bool UserSelected(const UserSelection& selection, uint32_t uid,
                  const std::optional<std::string>& user_name) {
  const std::string uid_text = std::to_string(uid);
  // A pattern may match through the UID or the name, and exclusion wins. For UID 1001 named
  // "alice", include "alice" with exclude "1001" leaves the manager out.
  auto matches = [&](const RE2& pattern) {
    return Matches(pattern, uid_text) || (user_name && Matches(pattern, *user_name));
  };
  return matches(*selection.include) && !matches(*selection.exclude);
}

std::optional<uint32_t> UserManagerUid(std::string_view unit_name) {
  if (!unit_name.starts_with(kUserManagerPrefix) || !unit_name.ends_with(kUserManagerSuffix)) {
    return std::nullopt;
  }
  // The prefix and suffix cannot overlap, so a name that has both is at least 13 bytes long and
  // the subtraction cannot wrap. "user@.service" leaves no digits and is refused below.
  const std::string_view digits =
      unit_name.substr(kUserManagerPrefix.size(),
                       unit_name.size() - kUserManagerPrefix.size() - kUserManagerSuffix.size());
  // systemd writes a UID without sign or leading zeros; (uid_t)-1 is no user's.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t uid = 0;
  // 4294967296 does not fit and fails here, while 4294967295 parses and is refused by the last
  // test, so 4294967294 is the highest UID returned.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      uid == std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return uid;
}

std::optional<std::string> UserNameOf(uint32_t uid) {
  // sysconf gives -1 when the system names no size; 1024 bytes are then the first try.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int r =
        ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. From 1024 bytes, ten doublings reach the bound of 1 MiB;
    // an ERANGE at that size falls through and gives no name.
    if (r == ERANGE && buffer.size() < kMostPasswdBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    // pw_name points into buffer, which ends with this call, so the name is copied out.
    return std::string(found->pw_name);
  }
}

void WarnIfUserManagersOutOfReach(uid_t euid) {
  if (euid == 0) return;
  logging::Logf(logging::Level::kWarning,
                "systemd.user_managers is on but the process is not root (uid {}): the managers "
                "of other users cannot be read",
                euid);
}

// What the read of one manager left for the collecting thread.
struct UserManagersCollector::Read {
  explicit Read(metrics::SampleSink::Clock::time_point deadline) : samples(deadline) {}

  BufferSink samples;
  std::string line;  // the failure line, if any
};

UserManagersCollector::UserManagersCollector(SystemdMetricOptions systemd, UserManagerOptions users)
    : systemd_(std::move(systemd)), users_(std::move(users)) {
  // The system manager's collectors build the same twins, so both sides' samples share each
  // family.
  for (const SystemdFamily& family : SystemdFamilies()) {
    // A family with read_with set gets no entry of its own; AddFamiliesReadWith below collects the
    // families that are read along with an entry.
    if (family.kind != FamilyKind::kPerUnit || !family.read_with.empty() ||
        !systemd_.families.Enabled(family.family_switch)) {
      continue;
    }
    // The reference holds only until the next emplace_back, which comes in the next pass of the
    // loop.
    PerUnitFamily& entry = families_.emplace_back();
    entry.family = &family;
    entry.base = metrics::baseMetrics::New(std::string(family.name), std::string(family.help),
                                           family.labels);
    labelled_.Add(*entry.base->desc);
    AddFamiliesReadWith(family, systemd_.families, entry.read_with_bases, entry.read_with);
    for (const auto& other : entry.read_with_bases) labelled_.Add(*other->desc);
  }
  if (systemd_.families.manager_state) {
    manager_state_ = ManagerStateFamilies::New(systemd_.families.unit_details);
    manager_state_->AddTwins(labelled_);
  }
  // A user manager's cgroups lie in the same hierarchy, below its user@<UID>.service.
  if (systemd_.families.unit_pressure && !systemd_.cgroup_root.empty()) {
    unit_pressure_ = UnitPressureFamilies::New();
    unit_pressure_->AddTwins(labelled_);
  }
}

std::vector<UserManagersCollector::Manager> UserManagersCollector::Discover(
    metrics::SampleSink& sink) const {
  // The system manager's own failure lines: the other collectors print the same.
  auto bus = OpenForCollection(systemd_.connect, sink);
  if (!bus) return {};
  auto units = ListUnitsForCollection(*bus, sink);
  // Noted before the list is checked, so the connection's outcome counts even when listing failed.
  sink.NoteOutcome(bus->outcome());
  if (!units) return {};
  std::vector<Manager> managers;
  for (const UnitEntry& unit : units->rows()) {
    // The cheap tests come first: the passwd lookup, which may ask a name service, runs only for
    // active units whose name holds a valid UID.
    if (unit.active_state != "active") continue;
    const std::optional<uint32_t> uid = UserManagerUid(unit.name);
    if (!uid || !UserSelected(users_.users, *uid, users_.user_name(*uid))) continue;
    std::string_view name = unit.name;
    name.remove_suffix(kUserManagerSuffix.size());
    managers.push_back(Manager{*uid, std::string(name)});
  }
  // The order set here is the order of the output, since Collect gives each manager the slot of
  // the same index.
  std::sort(managers.begin(), managers.end(),
            [](const Manager& a, const Manager& b) { return a.uid < b.uid; });
  return managers;
}

void UserManagersCollector::ReadManager(const Manager& manager, Read& read) const {
  // Samples pass through the label sink into this manager's buffer, so nothing here touches the
  // gather's own sink.
  ManagerLabelSink sink(read.samples, labelled_, manager.name);
  const std::string address =
      fmt::format("unix:path={}/{}/systemd/private", users_.runtime_root, manager.uid);
  auto bus = OpenPeerForScrape(address, systemd_.connect.call_timeout, sink.Deadline());
  if (!bus) {
    // The line is kept rather than printed, so that lines come out from the collecting thread in
    // manager order, whichever worker finishes first.
    read.line =
        fmt::format("couldn't get dbus connection for {}: {}\n", manager.name, bus.error().text);
    sink.NoteOutcome(OutcomeOf(bus.error()));
    return;
  }
  auto units = ListUnits(*bus, kMostUserManagerUnits);
  if (!units) {
    read.line = fmt::format("could not get list of systemd units from dbus for {}: {}\n",
                            manager.name, units.error().text);
    sink.NoteOutcome(OutcomeOf(units.error()));
  } else {
    const auto selected =
        filterUnits(units->rows(), *systemd_.units.include, *systemd_.units.exclude);
    // Taken once per manager, so all its families are read with the same offset.
    const int64_t clock_offset = systemd_.wall_minus_monotonic_us();
    for (const PerUnitFamily& entry : families_) {
      collectUnitMetrics(*bus, sink, *entry.base, *entry.family, selected, systemd_.read_window,
                         entry.read_with, clock_offset);
    }
    if (unit_pressure_) {
      CollectUnitPressure(*bus, sink, *unit_pressure_, selected, systemd_.read_window,
                          systemd_.cgroup_root);
    }
  }
  // The manager's state still tells of a manager whose unit list could not be read.
  if (manager_state_) {
    ReadManagerState(*bus, sink, *manager_state_);
    // Counts the whole unit list, not just the units that the include and exclude patterns
    // selected.
    if (units) CountUnitStates(sink, *manager_state_, units->rows());
  }
  sink.NoteOutcome(bus->outcome());
}

void UserManagersCollector::Collect(metrics::SampleSink& sink) {
  const std::vector<Manager> managers = Discover(sink);
  if (managers.empty()) return;
  // reads[i] belongs to managers[i]. All slots exist before the first thread starts and none is
  // added later, so the workers' references stay valid.
  std::vector<Read> reads;
  reads.reserve(managers.size());
  for (size_t i = 0; i < managers.size(); ++i) reads.emplace_back(sink.Deadline());

  // Each manager's connection is opened and used on one thread only; every wait on it ends by
  // the deadline, so a stopped manager holds its thread no longer than the scrape.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands out each index once, so no two threads read the same manager; a
    // worker stops when its index reaches the end.
    for (size_t i = next++; i < managers.size(); i = next++) ReadManager(managers[i], reads[i]);
  };
  {
    // The jthreads join when this block ends, which is what makes it sound to go through reads
    // below without a lock.
    std::vector<std::jthread> helpers;
    // This thread works too: ten managers with at_once 4 give three helpers. An at_once of 0 still
    // gives one thread, and the early return for an empty list keeps the upper limit at 1 or more.
    const size_t threads = std::clamp<size_t>(users_.at_once, 1, managers.size());
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        // No thread to spare: the ones there are, this one included, read the rest.
        break;
      }
    }
    work();
  }
  for (const Read& read : reads) {
    if (!read.line.empty()) PrintCollectorLine(read.line);
    // Replayed even when there is a failure line, because a manager whose units could not be
    // listed may still have given its state.
    read.samples.EmitInto(sink);
    sink.NoteOutcome(read.samples.outcome());
  }
}

}  // namespace unitscope::systemd
