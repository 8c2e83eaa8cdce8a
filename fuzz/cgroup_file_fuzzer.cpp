// The kernel's cgroup files and mountinfo as systemd.unit_pressure reads them, and the manager's
// ControlGroup paths it checks. Beyond crashes and sanitizer reports, it traps when a property
// that must hold for every input breaks: a path taken as safe has no "." or ".." part and starts
// with "/", a mount found is absolute, and a file taken whole ends with a line break.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "systemd/cgroup_files.h"

namespace {

using namespace unitscope::systemd;

bool HasDotPart(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part == "." || part == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (IsSafeControlGroup(text) && (!text.starts_with('/') || HasDotPart(text))) __builtin_trap();
  if (auto mount = FindCgroup2Mount(text); mount && !mount->starts_with('/')) __builtin_trap();
  if (auto events = ParseMemoryEvents(text); events && !text.empty() && !text.ends_with('\n')) {
    __builtin_trap();
  }
  if (auto pressure = ParsePressure(text); pressure && !text.ends_with('\n')) __builtin_trap();
  if (auto limit = ParseMemoryMax(text); limit && !text.ends_with('\n')) __builtin_trap();
  return 0;
}
