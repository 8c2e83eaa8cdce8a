#pragma once

namespace unitscope {

// A switch that may also leave the choice to the host: "auto" in the configuration file. The
// zero value (what null sets) is off, as for a plain switch.
enum class OnOffAuto { kOff, kOn, kAuto };

// Which optional metric families exist: the configuration file's switches ("systemd" keys) and
// the only place that says what each is when the file is silent. A family row names its switch;
// a family left out is never registered, so it costs no call at all.
struct FamilySwitches {
  bool restart_count = true;
  bool ip_accounting = true;
  bool resource_accounting = false;
  // Read in the pass of systemd_timer_last_trigger_seconds: no connection or unit list of its own.
  bool timer_next_elapse = false;
  // Whole groups, each one collector of its own rather than rows of the family table.
  bool manager_state = false;
  // Why a unit is unwell: its sub-state, result and main process's exit, read in the pass of
  // systemd_unit_state, and with manager_state the count of units in each state.
  bool unit_details = false;
  // Auto: read only while systemd-resolved is on the bus, or can be started by it.
  OnOffAuto resolved = OnOffAuto::kOn;
  // The OOM kills and pressure stalls of the units' cgroups, read from the kernel's files.
  bool unit_pressure = false;

  // A family's switch, or null for a family every host gets.
  using Switch = bool FamilySwitches::*;

  bool Enabled(Switch family_switch) const {
    return family_switch == nullptr || this->*family_switch;
  }
};

}  // namespace unitscope
