#pragma once

namespace unitscope {

// Which optional metric families exist: the configuration file's switches ("systemd" keys) and
// the only place that says what each is when the file is silent. A family row names its switch;
// a family left out is never registered, so it costs no call at all.
struct FamilySwitches {
  bool restart_count = true;
  bool ip_accounting = true;
  bool resource_accounting = false;

  // A family's switch, or null for a family every host gets.
  using Switch = bool FamilySwitches::*;

  bool Enabled(Switch family_switch) const {
    return family_switch == nullptr || this->*family_switch;
  }
};

}  // namespace unitscope
