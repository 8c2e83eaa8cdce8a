// The exporter binary's log: the file its settings name, rotation, line format, a size that
// does not parse, a log directory that cannot be made, a FIFO as the log file; and the
// open-files limit it starts with.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/process_fixture.h"
#include "support/child_process.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// The log directory cannot be created: every line after set-up is reported lost on standard
// error, each one trying again, and the exporter serves and stops as usual.
TEST_F(ExporterProcessTest, UnusableLogDirectoryLeavesTheExporterServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a private /var/log (root)";
  ProcessRunner exporter;
  // A plain file where the log directory should be.
  std::ofstream(exporter.VarLog() + "/vela-exporter") << "not a directory";
  Start(exporter);
  auto health = Fetch(kPort, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

  const std::string lost =
      "Failed to write to log, stat /var/log/vela-exporter/unitscope.log: not a directory\n";
  std::string err = exporter.Stderr();
  size_t first = err.find(lost);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_TRUE(err.starts_with(kStartLine)) << err;
  // Nothing but lost lines from set-up on: at least "Server is running on" to "Exit exporter
  // server completed".
  std::string rest = err.substr(first);
  size_t count = 0;
  for (; rest.starts_with(lost); rest.erase(0, lost.size())) ++count;
  EXPECT_EQ(rest, "");
  EXPECT_GE(count, 9u);
  EXPECT_TRUE(exporter.Stdout().ends_with("\nShutting down server...")) << exporter.Stdout();
}

// A configuration file whose "log" section holds `log_lines` (indented "key: value" lines).
std::string WriteConfig(const TempDir& scratch, const std::string& log_lines) {
  std::string path = scratch.path() + "/unitscope.yaml";
  std::ofstream(path) << "log:\n" << log_lines;
  return path;
}

// A size that does not parse ends set-up before the log file exists: everything goes to
// standard error through the first logger.
TEST_F(ExporterProcessTest, MaxSizeOfLettersEndsSetUpBeforeAnyLogFile) {
  const std::string log_dir = scratch_.path() + "/logs";
  const std::string config =
      WriteConfig(scratch_, "  log_path: " + log_dir + "/unitscope.log\n  max_size: abc\n");
  ProcessRunner exporter;
  ProcessRunner::Options options;
  options.argv = {UNITSCOPE_BUILD_DIR "/unitscope", "-c", config};
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + scratch_.path() + "/no-bus"};
  ASSERT_EQ(exporter.Start(options), "");
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 1");

  const std::string error = "invalid size number \"\" in \"abc\"";
  const std::string quoted = "invalid size number \\\"\\\" in \\\"abc\\\"";
  EXPECT_EQ(exporter.Stderr(), kStartLine + "level=info msg=\"Loaded config file from: " + config +
                                   "\"\n"
                                   "level=info msg=\"CommonConfig file loaded\"\n"
                                   "level=error msg=\"Parsing log size failed: " +
                                   quoted +
                                   "\"\n"
                                   "level=error msg=\"SetUp error: " +
                                   quoted +
                                   "\"\n"
                                   "level=error msg=\"SetUp error: " +
                                   quoted + "\"\n" + error + "\n");
  EXPECT_EQ(exporter.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(log_dir));
  if (exporter.HasPrivateVarLog()) {
    EXPECT_TRUE(std::filesystem::is_empty(exporter.VarLog()));
  }
}

// From set-up on, every line goes to the configured file (its directory made on the way), at
// the configured level, rotated by the configured size.
TEST_F(ExporterProcessTest, LogFileFollowsTheLogSettings) {
  const std::vector<std::string> all_lines = {
      "[INFO] Server is running on 127.0.0.1:9078\n",
      "[INFO] Using command-line parameters to override configuration parameters\n",
      "[INFO] unitscope sucessfully setup. SetUp running.\n",
      "[INFO] Runing  unitscope\n",
      "[INFO] service received signal: terminated\n",
      "[INFO] Stopping Server\n",
      "[INFO] Shutting down server...\n",
      "[INFO] Server gracefully stopped\n",
      "[INFO] Exit exporter server completed\n",
  };
  std::string everything;
  for (const std::string& line : all_lines) everything += line;
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> files;  // the current file, then .1, .2, ...
  } cases[] = {
      {"defaults", "", {everything}},
      {"level in capitals", "  level: INFO\n", {everything}},
      {"unknown level",
       "  level: Verbose\n",
       {"[WARNING] unknown log level: verbose, use default level: warn\n"
        "[WARNING] support level is [debug,info,warn]\n"}},
      // Every line starts a file: the last five lines remain, one in each.
      {"one byte",
       "  max_size: \"1\"\n",
       {all_lines[8], all_lines[7], all_lines[6], all_lines[5], all_lines[4]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logs;
    const std::string path = logs.path() + "/a/b/unitscope.log";
    const std::string config = WriteConfig(scratch_, "  log_path: " + path + "\n" + c.settings);
    ProcessRunner exporter;
    Start(exporter, {"-c", config});
    auto health = Fetch(kPort, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

    // Standard error stops where the log file takes over.
    EXPECT_EQ(exporter.Stderr(), kStartLine + "level=info msg=\"Loaded config file from: " +
                                     config + "\"\nlevel=info msg=\"CommonConfig file loaded\"\n");
    // The open-files line depends on the machine's limits.
    static const std::regex open_files(R"(\[DEBUG\] Open files limit: [^\n]*\n)");
    for (size_t n = 0; n <= 4; ++n) {
      std::string name = n == 0 ? path : path + "." + std::to_string(n);
      std::optional<std::string> text = LogText(name);
      if (text) text = std::regex_replace(*text, open_files, "");
      EXPECT_EQ(text, n < c.files.size() ? std::optional(c.files[n]) : std::nullopt) << name;
    }
    struct stat info {};
    ASSERT_EQ(::stat((logs.path() + "/a/b").c_str(), &info), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  }
}

TEST_F(ExporterProcessTest, FileLinesCarryTimeAndCaller) {
  TempDir logs;
  const std::string path = logs.path() + "/unitscope.log";
  ProcessRunner exporter;
  Start(exporter, {"-c", WriteConfig(scratch_, "  log_path: " + path + "\n")});
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  std::ifstream in(path);
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  // The open-files line comes first at level debug.
  if (first.find("Open files limit") != std::string::npos) {
    ASSERT_TRUE(std::getline(in, first));
  }
  static const std::regex line(
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  )"
      R"(\[\S*src/server/server\.cpp:\d+\]:  Server is running on 127\.0\.0\.1:9078)");
  EXPECT_TRUE(std::regex_match(first, line)) << first;
}

// The soft open-files limit is raised to the hard one at start, and the log says so.
TEST_F(ExporterProcessTest, OpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // As `ulimit -n 1024; ulimit -Hn 65536` would leave the shell (the child inherits it), or a
  // lower hard limit where this process may not go that high.
  const rlim_t hard = std::min<rlim_t>(mine.rlim_max, 65536);
  if (hard <= 1024) GTEST_SKIP() << "the hard limit is " << hard;
  TempDir logs;
  const std::string path = logs.path() + "/unitscope.log";
  ProcessRunner exporter;
  rlimit given{1024, hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  Start(exporter, {"-c", WriteConfig(scratch_, "  log_path: " + path + "\n")});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  std::ifstream limits("/proc/" + std::to_string(exporter.pid()) + "/limits");
  std::string line;
  std::string open_files;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) open_files = line;
  }
  const std::regex soft_and_hard("Max open files\\s+" + std::to_string(hard) + "\\s+" +
                                 std::to_string(hard) + "\\s+files\\s*");
  EXPECT_TRUE(std::regex_match(open_files, soft_and_hard)) << open_files;
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  EXPECT_TRUE(
      InOrder(LogText(path).value_or(""),
              {"[DEBUG] Open files limit: " + std::to_string(hard) + " (raised from 1024)\n"}));
}

// A FIFO as the log file: without a reader set-up goes on and every line is lost with the usual
// message; a reader that goes away makes the next lines fail with EPIPE instead of ending the
// process by SIGPIPE.
TEST_F(ExporterProcessTest, FifoAsLogFileNeverHangsNorEndsTheProcess) {
  const std::string fifo = scratch_.path() + "/log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string config = WriteConfig(scratch_, "  log_path: " + fifo + "\n");
  {
    SCOPED_TRACE("no reader");
    ProcessRunner exporter;
    Start(exporter, {"-c", config});
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    EXPECT_TRUE(InOrder(exporter.Stderr(), {"Failed to write to log, open " + fifo +
                                            ": no such device or address\n"}));
  }
  SCOPED_TRACE("the reader goes");
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  ProcessRunner exporter;
  Start(exporter, {"-c", config});
  std::string read;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (read.find("Runing  unitscope\n") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read;
    char buffer[4096];
    ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) read.append(buffer, static_cast<size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(10ms);
  }
  reader.reset();
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  EXPECT_TRUE(
      InOrder(exporter.Stderr(), {"Failed to write to log, write " + fifo + ": broken pipe\n"}));
  EXPECT_TRUE(exporter.Stdout().ends_with("Shutting down server...")) << exporter.Stdout();
}

}  // namespace
}  // namespace unitscope::test
