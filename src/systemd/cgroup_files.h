#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace unitscope::systemd {

// The most a unit's cgroup file is read: the kernel writes a few hundred bytes, and a file of
// more is not one of its.
inline constexpr size_t kMostCgroupFileBytes = 4096;
// What /proc/self/mountinfo may hold: far more mounts than any host has.
inline constexpr size_t kMostMountinfoBytes = 4 << 20;

// The mount point of the cgroup2 file system in a mountinfo text: /sys/fs/cgroup on a unified
// host, /sys/fs/cgroup/unified on a hybrid one, else the first cgroup2 mount of the whole
// hierarchy; nothing on a host with cgroup v1 alone. A line that does not read as mountinfo is
// passed over.
std::optional<std::string> FindCgroup2Mount(std::string_view mountinfo);

// FindCgroup2Mount over this process's /proc/self/mountinfo.
std::optional<std::string> FindCgroup2MountOfProcess();

// Whether a unit's ControlGroup, as the manager gives it, names a cgroup below the root: it
// starts with "/", and no part between slashes is empty, "." or "..". "/" is the root itself.
bool IsSafeControlGroup(std::string_view control_group);

// The oom_kill count of a memory.events text; nothing when the kernel does not write one. Every
// line must be a name, one space and a decimal count.
Result<std::optional<uint64_t>> ParseMemoryEvents(std::string_view text);

// The limit of a memory.max text, in bytes: one line, "max" (no limit: nothing) or a decimal
// count.
Result<std::optional<uint64_t>> ParseMemoryMax(std::string_view text);

// The "total=" microseconds of the "some" and "full" lines of a *.pressure text. "some" must be
// there; "full" may not be (cpu.pressure of kernels before 5.13).
struct PressureTotals {
  uint64_t some_us = 0;
  std::optional<uint64_t> full_us;
};
Result<PressureTotals> ParsePressure(std::string_view text);

// What a unit's cgroup tells: each figure is absent when its file is (no cgroup v2 there, PSI
// off, the memory controller not enabled for the unit) or could not be read.
struct CgroupFigures {
  std::optional<uint64_t> oom_kills;
  // Absent also when the cgroup has no limit.
  std::optional<uint64_t> memory_max;
  // cpu, memory, io, in kPressureResources order.
  std::optional<PressureTotals> pressure[3];
  // The first file that was there and could not be read or parsed, and why; empty when none.
  std::string problem;
};

inline constexpr std::string_view kPressureResources[3] = {"cpu", "memory", "io"};

// Whether cgroups are opened with openat2 (until a kernel or a system call filter refuses it);
// tests turn it off to check the walk that serves where it is refused.
void UseOpenat2(bool on);

// The cgroup2 hierarchy a scrape reads, opened once for it.
class CgroupRoot {
 public:
  static Result<CgroupRoot> Open(const std::string& path);

  // The figures of the cgroup at `control_group`, never leaving the root: a path that is not
  // IsSafeControlGroup, or that meets a symbolic link or another mount on the way, is refused
  // as a problem. A cgroup that is gone (the unit stopped since the manager named it) gives
  // nothing and no problem.
  CgroupFigures Read(std::string_view control_group) const;

 private:
  explicit CgroupRoot(UniqueFd fd) : fd_(std::move(fd)) {}

  // The directory at `relative` (no leading slash), or a closed one and the errno in `error`.
  UniqueFd OpenBelow(std::string_view relative, int& error) const;

  UniqueFd fd_;
};

}  // namespace unitscope::systemd
