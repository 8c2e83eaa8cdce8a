/*
 * Reads a unit's out-of-memory kills, memory limit and pressure totals from the cgroup v2 file
 * system. FindCgroup2MountOfProcess yields a mount path that CgroupRoot::Open can take; Read then
 * checks a control group's path, opens its directory through OpenBelow and passes the text of its
 * files to the parsers. The parsers work on text alone and are strict about its form. The calls
 * share one piece of mutable state, the flag that tells whether openat2 is still worth trying.
 */
#include "systemd/cgroup_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/bounded_file.h"
#include "common/go_text.h"

namespace unitscope::systemd {
namespace {

constexpr std::string_view kUnifiedMount = "/sys/fs/cgroup";
constexpr std::string_view kHybridMount = "/sys/fs/cgroup/unified";
// The position here is the index into the pressure figures that Read fills, so a new order would
// swap them.
constexpr std::string_view kPressureFiles[3] = {"cpu.pressure", "memory.pressure", "io.pressure"};

// The next field of a line cut at single spaces; empty at the end.
std::string_view NextField(std::string_view& rest) {
  // Two spaces in a row give an empty field although text follows: "a  b" yields "a", "" and "b".
  // An empty field alone therefore does not prove the end of the line.
  const size_t space = rest.find(' ');
  std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

// A mountinfo path field, whose blanks and backslashes the kernel writes as \ooo.
std::optional<std::string> Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // Three octal digits make one byte: \040 is 0, then 4, then 4 * 8 + 0 = 32, a space.
    int code = 0;
    for (size_t k = 1; k <= 3; ++k) {
      if (i + k >= field.size()) return std::nullopt;
      const char digit = field[i + k];
      if (digit < '0' || digit > '7') return std::nullopt;
      code = code * 8 + (digit - '0');
    }
    // Three octal digits reach 511 (\777), more than a byte holds.
    if (code > 0xFF) return std::nullopt;
    out += static_cast<char>(code);
    i += 3;
  }
  return out;
}

// Splits text into lines that each end with '\n'; false when the last does not (a file cut
// short, or not the kernel's).
template <typename Line>
bool ForEachLine(std::string_view text, Line&& line) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    // A refusal by the callback returns the same false as a missing line end, so callers record
    // their own reason and look at it first. Empty text returns true without a call.
    if (!line(text.substr(0, end))) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

bool IsName(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// openat2 came with Linux 5.6, and a system call filter older than it refuses it.
std::atomic<bool> openat2_works{true};

// Reading a file of a removed cgroup can fail with ENODEV, and a pressure file with EOPNOTSUPP
// when the kernel's pressure accounting is off. Both show up at read as well as at open, so
// ReadCgroupFile asks here in both places.
bool Absent(int error) {
  return error == ENOENT || error == ENODEV || error == EOPNOTSUPP;
}

// One file of the unit's cgroup directory: its text, nothing when it is absent, or why it
// could not be read.
Result<std::optional<std::string>> ReadCgroupFile(const UniqueFd& dir, std::string_view name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, whose type can only be checked once it is
  // open.
  UniqueFd fd(::openat(dir.get(), std::string(name).c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_open()) {
    if (Absent(errno)) return std::optional<std::string>();
    return Error{fmt::format("{}: {}", name, std::strerror(errno))};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Error{fmt::format("{}: {}", name, std::strerror(errno))};
  }
  if (!S_ISREG(info.st_mode)) return Error{fmt::format("{}: not a regular file", name)};
  // One byte over the bound tells a file of more from one of exactly the bound.
  std::array<char, kMostCgroupFileBytes + 1> buffer;
  size_t size = 0;
  while (size < buffer.size()) {
    // A read may return less than was asked for, so only 0 counts as the end of the file.
    const ssize_t n = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    // The cgroup can go between open and read; what was read so far is dropped and the file counts
    // as absent.
    if (n < 0 && Absent(errno)) return std::optional<std::string>();
    if (n < 0) return Error{fmt::format("{}: {}", name, std::strerror(errno))};
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > kMostCgroupFileBytes) {
    return Error{fmt::format("{}: larger than {} bytes", name, kMostCgroupFileBytes)};
  }
  return std::optional<std::string>(std::string(buffer.data(), size));
}

}  // namespace

void UseOpenat2(bool on) {
  openat2_works.store(on, std::memory_order_relaxed);
}

std::optional<std::string> FindCgroup2Mount(std::string_view mountinfo) {
  std::optional<std::string> unified, hybrid, other;
  while (!mountinfo.empty()) {
    const size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::string_view fields[5];
    for (std::string_view& field : fields) field = NextField(line);
    // The number of optional fields varies, so the type is found by the separator. After five
    // fields "rw shared:1 - cgroup2 cgroup2 rw" may be left, and the type is the first word behind
    // " - ".
    const size_t separator = line.find(" - ");
    if (fields[4].empty() || separator == std::string_view::npos) continue;
    std::string_view after = line.substr(separator + 3);
    if (NextField(after) != "cgroup2") continue;
    // A mount of a part of the hierarchy (a container's view) does not hold the paths the
    // manager names.
    if (fields[3] != "/") continue;
    std::optional<std::string> point = Unescape(fields[4]);
    if (!point || !point->starts_with('/')) continue;
    if (*point == kUnifiedMount) {
      // A later line for this mount point replaces an earlier one, whereas `other` keeps the first
      // it gets.
      unified = std::move(point);
    } else if (*point == kHybridMount) {
      hybrid = std::move(point);
    } else if (!other) {
      other = std::move(point);
    }
  }
  // The preference is applied after all lines are read, so the order of the mounts does not decide
  // between the three.
  if (unified) return unified;
  if (hybrid) return hybrid;
  return other;
}

// A file that cannot be opened or read gives the same empty result as a system without a usable
// mount.
std::optional<std::string> FindCgroup2MountOfProcess() {
  auto fd = OpenForReading("/proc/self/mountinfo");
  if (!fd) return std::nullopt;
  auto text = ReadAtMost(*fd, "/proc/self/mountinfo", kMostMountinfoBytes);
  if (!text) return std::nullopt;
  return FindCgroup2Mount(*text);
}

bool IsSafeControlGroup(std::string_view control_group) {
  if (!control_group.starts_with('/') || control_group.size() > 4096) return false;
  // Needs its own case: the loop below would see an empty part and refuse the root.
  if (control_group == "/") return true;
  std::string_view rest = control_group.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Empty parts rule out "/a//b" and "/a/". A zero byte would end the path early once it is
    // passed on as a C string, so a different directory would be opened.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::optional<uint64_t>> ParseMemoryEvents(std::string_view text) {
  std::optional<uint64_t> oom_kills;
  std::string bad;
  const bool whole = ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    const std::string_view name = NextField(rest);
    const std::optional<uint64_t> count = ParseUint(rest);
    if (!IsName(name) || !count) {
      bad = "a line is not a name and a count";
      return false;
    }
    if (name == "oom_kill") {
      if (oom_kills) {
        bad = "oom_kill is there twice";
        return false;
      }
      oom_kills = count;
    }
    return true;
  });
  // Must come before the test of `whole`, which is false for a refused line too and would hide the
  // real reason.
  if (!bad.empty()) return Error{bad};
  if (!whole) return Error{"the last line has no end"};
  // Still empty when no line was named oom_kill, which is not an error.
  return oom_kills;
}

Result<std::optional<uint64_t>> ParseMemoryMax(std::string_view text) {
  if (!text.ends_with('\n')) return Error{"the last line has no end"};
  const std::string_view value = text.substr(0, text.size() - 1);
  // No limit is an empty value, which in the figures looks the same as an absent file. "1048576\n"
  // gives 1048576.
  if (value == "max") return std::optional<uint64_t>();
  const std::optional<uint64_t> bytes = ParseUint(value);
  if (!bytes) return Error{"not \"max\" or a count of bytes"};
  return bytes;
}

Result<PressureTotals> ParsePressure(std::string_view text) {
  std::optional<uint64_t> some, full;
  std::string bad;
  const bool whole = ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    const std::string_view kind = NextField(rest);
    // Picks the total this line fills. A kind seen before is refused like an unknown one, so a
    // repeated line cannot overwrite the first.
    std::optional<uint64_t>* to = kind == "some" ? &some : kind == "full" ? &full : nullptr;
    if (to == nullptr || to->has_value()) {
      bad = "a line is not one of some and full";
      return false;
    }
    std::optional<uint64_t> total;
    while (!rest.empty()) {
      const std::string_view field = NextField(rest);
      const size_t equals = field.find('=');
      const std::string_view key = field.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
      bool good = IsName(key);
      if (good && key == "total") {
        // Tests for an earlier total before the next line overwrites it. From "some avg10=0.00
        // avg60=0.00 avg300=0.00 total=1234" the value kept is 1234.
        good = !total;
        total = ParseUint(value);
        good = good && total;
      } else if (good) {
        // The averages must read as numbers but are not kept.
        good = ParseFloat(value).has_value();
      }
      if (!good) {
        bad = fmt::format("the {} line does not read as name=number fields", kind);
        return false;
      }
    }
    if (!total) {
      bad = fmt::format("the {} line has no total", kind);
      return false;
    }
    *to = total;
    return true;
  });
  if (!bad.empty()) return Error{bad};
  if (!whole) return Error{"the last line has no end"};
  // Only `some` is required; `full` stays empty when its line is missing, as in cpu.pressure on
  // some kernels.
  if (!some) return Error{"no some line"};
  return PressureTotals{*some, full};
}

Result<CgroupRoot> CgroupRoot::Open(const std::string& path) {
  // An O_PATH descriptor cannot be read from; it serves as the fixed starting point for the
  // lookups in OpenBelow.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return FileError("open", path, std::strerror(errno));
  return CgroupRoot(std::move(fd));
}

UniqueFd CgroupRoot::OpenBelow(std::string_view relative, int& error) const {
  // An empty path means the root itself, which openat2 has to be given as ".".
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  if (openat2_works.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // The kernel itself then refuses a lookup that leaves the root, meets a link or crosses into
    // another mount.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    error = errno;
    // Only a missing or forbidden system call leads to the walk below. Other errors, ENOENT among
    // them, are the answer for this path.
    if (error != ENOSYS && error != EPERM) return UniqueFd();
    openat2_works.store(false, std::memory_order_relaxed);
  }
  // One part at a time, none of them a link; the path holds no "..", so each step goes down.
  struct stat root {};
  if (::fstat(fd_.get(), &root) != 0) {
    error = errno;
    return UniqueFd();
  }
  UniqueFd dir(::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest = relative;
  while (dir.is_open() && !rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The right side runs first, so the parent is still open while its child is looked up.
    // O_NOFOLLOW with O_DIRECTORY makes a link fail instead of yielding a descriptor for the link.
    dir =
        UniqueFd(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat here {};
  if (!dir.is_open() || ::fstat(dir.get(), &here) != 0) {
    error = errno;
    return UniqueFd();
  }
  // A different device number means another file system was entered; EXDEV is also what openat2
  // reports for that.
  if (here.st_dev != root.st_dev) {
    error = EXDEV;
    return UniqueFd();
  }
  return dir;
}

CgroupFigures CgroupRoot::Read(std::string_view control_group) const {
  CgroupFigures figures;
  // Has to precede OpenBelow: it guarantees the leading slash that substr(1) drops and the absence
  // of "..", on which the stepwise walk relies.
  if (!IsSafeControlGroup(control_group)) {
    figures.problem = "not a path below the root";
    return figures;
  }
  int error = 0;
  const UniqueFd dir = OpenBelow(control_group.substr(1), error);
  if (!dir.is_open()) {
    // Gone since the manager named it; any other reason is worth a word.
    if (error != ENOENT) figures.problem = std::strerror(error);
    return figures;
  }
  // A file that is there and cannot be read or parsed costs its own figure; the first names
  // the problem.
  auto read = [&](std::string_view name, auto parse, auto& figure) {
    auto text = ReadCgroupFile(dir, name);
    if (!text) {
      if (figures.problem.empty()) figures.problem = text.error().text;
      return;
    }
    if (!*text) return;
    if (auto parsed = parse(**text); parsed) {
      // The two memory parsers give an optional that may be empty, ParsePressure a plain value;
      // this assignment serves both.
      figure = *parsed;
    } else if (figures.problem.empty()) {
      figures.problem = fmt::format("{}: {}", name, parsed.error().text);
    }
  };
  read("memory.events", ParseMemoryEvents, figures.oom_kills);
  read("memory.max", ParseMemoryMax, figures.memory_max);
  for (size_t r = 0; r < std::size(kPressureFiles); ++r) {
    read(kPressureFiles[r], ParsePressure, figures.pressure[r]);
  }
  return figures;
}

}  // namespace unitscope::systemd
