#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "systemd/family_table.h"
#include "systemd/manager_label.h"
#include "systemd/manager_state.h"
#include "systemd/systemd_metric.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_pressure.h"

namespace unitscope::systemd {

inline constexpr std::string_view kUserIncludePattern = ".*";
inline constexpr std::string_view kUserExcludePattern = "";
// Where systemd makes each user's runtime directory, /run/user/<UID>; the user's manager listens
// on systemd/private in it.
inline constexpr std::string_view kUserRuntimeRoot = "/run/user";
// User managers read at once: each holds a thread and a connection for its read.
inline constexpr size_t kUserManagersAtOnce = 4;
// A user may put anything on the socket in the runtime directory the user owns, so what a user
// manager answers is bounded before it is kept: a unit list of more rows is refused, and a
// sample with a longer label value (systemd's own unit names have at most 255 bytes) is left out.
inline constexpr size_t kMostUserManagerUnits = 4096;
inline constexpr size_t kMostUserLabelBytes = 256;

// Which users' managers are read: a manager is read when its user's name or its UID in decimal
// wholly matches `include`, and neither wholly matches `exclude`. Built once at set-up.
struct UserSelection {
  std::shared_ptr<const RE2> include;
  std::shared_ptr<const RE2> exclude;
};

// ".*" and "": every user manager.
const UserSelection& DefaultUserSelection();

// Compiles the configured pattern texts as unit patterns are; a text that does not compile is
// logged at warning and the default serves in its place.
UserSelection NewUserSelection(std::string_view include, std::string_view exclude);

// Whether the manager of `uid` is read; `user_name` is empty for a UID without a passwd entry,
// which matches on its UID alone.
bool UserSelected(const UserSelection& selection, uint32_t uid,
                  const std::optional<std::string>& user_name);

// The UID of "user@<UID>.service", a user's manager; nothing for any other unit name.
std::optional<uint32_t> UserManagerUid(std::string_view unit_name);

// The passwd entry's name of `uid` (getpwuid_r), or nothing.
std::optional<std::string> UserNameOf(uint32_t uid);

struct UserManagerOptions {
  // systemd.user_managers: read the user managers too, and label every sample by its manager.
  bool enabled = false;
  UserSelection users = DefaultUserSelection();
  // Holds <UID>/systemd/private for each user; tests point it at a scratch directory.
  std::string runtime_root = std::string(kUserRuntimeRoot);
  size_t at_once = kUserManagersAtOnce;
  // Tests fix the users' names.
  std::optional<std::string> (*user_name)(uint32_t uid) = UserNameOf;
};

// Logs the start-time warning of systemd.user_managers for a process whose effective UID is
// `euid`: without root only the process's own user's manager can be read.
void WarnIfUserManagersOutOfReach(uid_t euid);

// Every user manager's per-unit families, its manager state when systemd.manager_state is on
// and its units' pressure when systemd.unit_pressure is, each sample labelled with its manager
// ("user@1001"). Each collection lists the system manager's units for the active
// user@<UID>.service units, then reads each selected manager on its private socket: one
// connection, one unit list, and the reads the system manager's units get, under the same unit
// selection; the pressure files of its units are read on the manager's own thread. Managers are
// read concurrently, each on a thread of its own, under the scrape's deadline; their samples are
// emitted afterwards, in UID order, from the collecting thread. A manager that cannot be reached or
// listed prints one line naming it and fails the collection, not the others.
class UserManagersCollector : public metrics::Metric {
 public:
  UserManagersCollector(SystemdMetricOptions systemd, UserManagerOptions users);

  void Collect(metrics::SampleSink& sink) override;
  std::string_view Name() const override { return "systemd_user_managers"; }

 private:
  struct Manager {
    uint32_t uid = 0;
    std::string name;  // "user@<UID>", the manager label's value
  };
  struct Read;
  struct PerUnitFamily {
    const SystemdFamily* family = nullptr;
    std::shared_ptr<const metrics::baseMetrics> base;
    std::vector<std::shared_ptr<const metrics::baseMetrics>> read_with_bases;
    std::vector<FamilyReadWith> read_with;
  };

  std::vector<Manager> Discover(metrics::SampleSink& sink) const;
  void ReadManager(const Manager& manager, Read& read) const;

  SystemdMetricOptions systemd_;
  UserManagerOptions users_;
  std::vector<PerUnitFamily> families_;
  std::optional<ManagerStateFamilies> manager_state_;
  std::optional<UnitPressureFamilies> unit_pressure_;
  ManagerLabelled labelled_;
};

}  // namespace unitscope::systemd
