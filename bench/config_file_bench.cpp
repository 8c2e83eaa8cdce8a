// What decoding a hostile configuration file of up to the size limit costs: time and peak
// resident memory of each shape, decoded by DecodeYaml (with its value limit) and, for
// comparison, parsed by yaml-cpp alone. Each measurement runs in a child process of its own, so
// that one's heap does not hide the next one's growth.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/yaml_decoder.h"

namespace {

using unitscope::config::kMaxConfigFileBytes;

// Appends item(0), item(1) and so on between head and tail, stopping before the first item that
// would pass the limit, so the text never exceeds it while head and tail fit. An item must not be
// empty, or the loop would not end.
std::string Fill(std::string head, const std::function<std::string(size_t)>& item,
                 std::string tail) {
  std::string text = std::move(head);
  for (size_t i = 0; text.size() + tail.size() < kMaxConfigFileBytes; ++i) {
    std::string next = item(i);
    if (text.size() + next.size() + tail.size() > kMaxConfigFileBytes) break;
    text += next;
  }
  return text + tail;
}

// The kernel keeps this as a high-water mark that never falls, so freeing memory does not lower
// it.
long PeakKib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `work` in a child; prints milliseconds and the growth of the peak resident set.
void Measure(const std::string& name, const std::string& how, const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child starts with the parent's memory, all shapes included, so only the difference from
    // this baseline belongs to the work.
    long before = PeakKib();
    auto start = std::chrono::steady_clock::now();
    work();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string line = fmt::format("{:9.1f} ms {:9} KiB", ms, PeakKib() - before);
    // The child must leave through _exit: a normal exit would flush its inherited copy of the
    // parent's buffered stdout and print earlier rows again.
    [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[128] = {};
  // With the parent's write end closed, a child that dies before writing gives end of file here
  // instead of blocking, and the row says "failed". The spare zero byte keeps the buffer
  // terminated.
  ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("%-46s %-9s %s\n", name.c_str(), how.c_str(), n > 0 ? buffer : "failed");
}

}  // namespace

int main() {
  struct Shape {
    std::string name;
    std::string text;
  };
  // In the deep block shape, line i is indented by i % 2000 spaces, so each key nests inside the
  // one before; one such ramp takes 2,005,000 bytes.
  std::vector<Shape> shapes = {
      {"long flow sequence", Fill(
                                 "x: [", [](size_t) { return std::string("1,"); }, "1]\n")},
      {"many keys", Fill(
                        "", [](size_t i) { return fmt::format("k{}: 1\n", i); }, "")},
      {"long block sequence", Fill(
                                  "x:\n", [](size_t) { return std::string("- 1\n"); }, "")},
      {"deep flow nesting", Fill(
                                "x: ", [](size_t) { return std::string("["); }, "\n")},
      {"short flow sequences in one line",
       Fill(
           "x: [", [](size_t) { return std::string("[[]],"); }, "1]\n")},
      {"block entries in one line", Fill(
                                        "x: ", [](size_t) { return std::string("- "); }, "1\n")},
      {"deep block nesting",
       Fill(
           "", [](size_t i) { return std::string(i % 2000, ' ') + "m:\n"; }, "")},
      {"one long scalar", Fill(
                              "x: ", [](size_t) { return std::string("a"); }, "\n")},
      {"commented (400 lines) + 30 keys",
       [] {
         // 400 comment lines of 75 bytes plus 220 bytes of keys make 30,220 bytes, shown as 29
         // KiB.
         std::string text;
         for (int i = 0; i < 400; ++i) text += "# " + std::string(72, '-') + "\n";
         for (int i = 0; i < 30; ++i) text += fmt::format("k{}: {}\n", i, i);
         return text;
       }()},
      {"10000 keys (the limit)",
       [] {
         std::string text;
         for (int i = 0; i < 10000; ++i) text += fmt::format("k{}: 1\n", i);
         return text;
       }()},
  };
  std::printf("%-46s %-9s %12s %13s\n", "file", "parser", "time", "peak growth");
  for (const Shape& shape : shapes) {
    std::string name = fmt::format("{} ({} KiB)", shape.name, shape.text.size() / 1024);
    Measure(name, "decoder", [&] {
      int64_t port = 0;
      unitscope::Status decoded = unitscope::config::DecodeYaml(shape.text, {{"port", &port}});
      // A refused file is still timed. The message survives _exit because stderr is unbuffered.
      if (!decoded) std::fprintf(stderr, "  %s: %s\n", name.c_str(), decoded.error().text.c_str());
    });
    Measure(name, "yaml-cpp", [&] {
      try {
        // The node dies inside the timed work, so the time includes freeing the tree. An escaping
        // exception would end the child before it reports.
        YAML::Node root = YAML::Load(shape.text);
      } catch (const std::exception&) {
      }
    });
  }
}
