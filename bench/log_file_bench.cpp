// The logger's cost: lines per second into the rotating log file, and what a message of a level
// that is switched off costs.
//
//   log_file_bench [--threads=4] [--lines=200000] [--dropped=20000000] [--rounds=3]
//
// Lines go to a FileRotator in a temporary directory with the default limits (10MB, 168h), so
// rotations happen as in production; the level is debug and every line passes. The dropped
// messages are logged at debug while the level is info. Compare figures within one run: the
// machine is shared.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/file_rotator.h"
#include "logging/formatter.h"
#include "logging/logger.h"
#include "support/child_process.h"

namespace {

using unitscope::logging::Level;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// One round: `threads` threads log `lines` lines between them; lines per second.
double FileRound(int threads, int64_t lines) {
  unitscope::test::TempDir dir;
  auto rotator = std::make_shared<unitscope::logging::FileRotator>(
      dir.path() + "/unitscope.log", 10'000'000, std::chrono::hours(168));
  unitscope::logging::Init(unitscope::logging::RotatorOutput(rotator), "debug");
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, threads, lines] {
      for (int64_t i = t; i < lines; i += threads) {
        unitscope::logging::Logf(Level::kDebug, "scrape {} of /metrics took {} ms for {} units", i,
                                 i % 997, 1030);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  double rate = static_cast<double>(lines) / Seconds(Clock::now() - start);
  unitscope::logging::InitDefaultLog();
  return rate;
}

// Nanoseconds per message dropped by the level filter.
double DroppedRound(int64_t messages) {
  unitscope::logging::Logger::Instance().SetLevel(Level::kInfo);
  auto start = Clock::now();
  for (int64_t i = 0; i < messages; ++i) {
    unitscope::logging::Logf(Level::kDebug, "scrape {} of /metrics took {} ms for {} units", i,
                             i % 997, 1030);
  }
  return Seconds(Clock::now() - start) * 1e9 / static_cast<double>(messages);
}

// Nanoseconds to format one file line, without the write.
double FormatRound(int64_t lines) {
  unitscope::logging::Formatter formatter;
  unitscope::logging::Entry entry{std::chrono::system_clock::now(),
                                  Level::kDebug,
                                  "scrape 12345 of /metrics took 321 ms for 1030 units",
                                  {},
                                  unitscope::logging::Caller{__FILE__, __LINE__}};
  size_t bytes = 0;
  auto start = Clock::now();
  for (int64_t i = 0; i < lines; ++i) bytes += formatter.Format(entry).size();
  double ns = Seconds(Clock::now() - start) * 1e9 / static_cast<double>(lines);
  if (bytes == 0) std::puts("");
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4;
  int64_t lines = 200'000;
  int64_t dropped = 20'000'000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) { return arg.substr(std::string(name).size()); };
    if (arg.rfind("--threads=", 0) == 0) {
      threads = std::stoi(value("--threads="));
    } else if (arg.rfind("--lines=", 0) == 0) {
      lines = std::stoll(value("--lines="));
    } else if (arg.rfind("--dropped=", 0) == 0) {
      dropped = std::stoll(value("--dropped="));
    } else if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::stoi(value("--rounds="));
    } else {
      std::fprintf(stderr, "usage: %s [--threads=N] [--lines=N] [--dropped=N] [--rounds=N]\n",
                   argv[0]);
      return 2;
    }
  }

  std::vector<double> many, one, drop, format;
  for (int round = 0; round < rounds; ++round) {
    many.push_back(FileRound(threads, lines));
    one.push_back(FileRound(1, lines));
    drop.push_back(DroppedRound(dropped));
    format.push_back(FormatRound(lines));
  }

  std::printf("%-34s %16s %16s %16s\n", "", "best", "median", "worst");
  auto report = [](const std::string& name, std::vector<double> figures, const char* unit,
                   bool higher_is_better) {
    std::sort(figures.begin(), figures.end());
    if (higher_is_better) std::reverse(figures.begin(), figures.end());
    std::printf("%-34s %12.2f %-3s %12.2f %-3s %12.2f %-3s\n", name.c_str(), figures.front(), unit,
                figures[figures.size() / 2], unit, figures.back(), unit);
  };
  report("file lines, " + std::to_string(threads) + " threads", many, "/s", true);
  report("file lines, 1 thread", one, "/s", true);
  report("dropped message (debug at info)", drop, "ns", false);
  report("format one file line", format, "ns", false);
  return 0;
}
