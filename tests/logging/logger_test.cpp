/*
 * Drives the process-wide logger through its free functions and checks what comes out at the far
 * end: lines and entries handed to callbacks, bytes on standard output or error, or files on disk.
 * The fixture's callbacks append to its own vectors, and the default state is put back after each
 * of its tests, so settings don't leak from one to the next. Configure has to come before
 * KeepEntries, because it installs an output of its own.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/file_rotator.h"
#include "logging/formatter.h"
#include "support/child_process.h"

namespace unitscope::logging {
namespace {

// Counts how often it is turned into text.
struct Costly {};
int costly_formats = 0;

}  // namespace
}  // namespace unitscope::logging

// A specialisation of an fmt template can't be declared inside the project's namespaces, which is
// why they are closed above and opened again below. The base class supplies parse.
template <>
struct fmt::formatter<unitscope::logging::Costly> : fmt::formatter<std::string_view> {
  auto format(unitscope::logging::Costly, format_context& context) const {
    ++unitscope::logging::costly_formats;
    return fmt::formatter<std::string_view>::format("costly", context);
  }
};

namespace unitscope::logging {
namespace {

using test::Fd;

// Sends a descriptor of this process into a memory file until the object goes.
class CapturedFd {
 public:
  explicit CapturedFd(int fd)
      : fd_(fd), saved_(::dup(fd)), file_(::memfd_create("captured", MFD_CLOEXEC)) {
    // Text still buffered by stdio is written to the old target before the switch, otherwise it
    // would turn up in the capture. saved_ was duplicated in the initialiser list, while fd_ still
    // led to that target.
    std::fflush(nullptr);
    ::dup2(file_.get(), fd_);
  }
  ~CapturedFd() {
    // The buffers go out while the descriptor still leads to the memory file; after the dup2,
    // leftover captured text would appear on the real stream.
    std::fflush(nullptr);
    ::dup2(saved_.get(), fd_);
  }
  std::string Text() const {
    std::fflush(nullptr);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // pread takes its own offset. The redirected descriptor shares one file position with file_,
    // so a plain read after seeking back would move the place where the next write lands.
    for (off_t at = 0; (n = ::pread(file_.get(), buffer, sizeof buffer, at)) > 0; at += n) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
  Fd saved_;
  Fd file_;
};

// The time of a file line, which no test can know, as "T".
std::string WithoutTime(const std::string& line) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  return std::regex_replace(line, time, "T", std::regex_constants::format_first_only);
}

class LoggerTest : public ::testing::Test {
 protected:
  // The installed callbacks hold a pointer to this fixture, which is destroyed after TearDown; a
  // later log call would otherwise append to dead vectors.
  void TearDown() override { InitDefaultLog(); }

  // The configured state, with the lines kept here instead of a file.
  void Configure(std::string_view level) {
    Init(
        [this](std::string_view line) {
          lines_.emplace_back(line);
          return std::string();
        },
        level);
  }

  // Keeps whole entries too; the lines are then the bare messages.
  void KeepEntries() {
    // Replaces output and format but leaves the level from Configure in force. Since the format
    // returns the message alone, lines_ then gets no level, time, caller or newline.
    Logger::Instance().SetOutput(
        [this](std::string_view line) {
          lines_.emplace_back(line);
          return std::string();
        },
        [this](const Entry& entry) {
          entries_.push_back(entry);
          return entry.message;
        });
  }

  std::vector<std::string> lines_;
  std::vector<Entry> entries_;
};

TEST_F(LoggerTest, LevelTextSetsTheLevel) {
  struct Case {
    std::string text;
    Level level;
    bool warned;
  } cases[] = {
      {"info", Level::kInfo, false},         {"INFO", Level::kInfo, false},
      {"Info", Level::kInfo, false},         {"warn", Level::kWarning, false},
      {"WaRn", Level::kWarning, false},      {"debug", Level::kDebug, false},
      {"DEBUG", Level::kDebug, false},       {"warning", Level::kWarning, true},
      {"error", Level::kWarning, true},      {"Trace", Level::kWarning, true},
      {"", Level::kWarning, true},           {" info", Level::kWarning, true},
      {"in\nfo\xff", Level::kWarning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lines_.clear();
    // No case expects kTrace, so a Configure that failed to set the level can't pass on a value
    // left by the case before.
    Logger::Instance().SetLevel(Level::kTrace);
    Configure(c.text);
    EXPECT_EQ(Logger::Instance().level(), c.level);
    std::vector<std::string> warnings;
    if (c.warned) {
      // The warning shows the text after lower-casing: "Trace" is reported as "trace". The cast
      // matters for the 0xff byte, which may be negative as a char and is then not a valid
      // argument for tolower.
      std::string lowered = c.text;
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      warnings = {
          "[WARNING] T  [logger.cpp]:  unknown log level: " + lowered +
              ", use default level: warn\n",
          "[WARNING] T  [logger.cpp]:  support level is [debug,info,warn]\n",
      };
    }
    // The caller is a line inside Init, wherever Init was called from.
    static const std::regex init_line(R"(\[(\S*/)?src/logging/logger\.cpp:\d+\])");
    // Time, folder and line number of the caller are levelled out, leaving text that can be
    // compared whole. For accepted level texts the expected list is empty, so Init must log
    // nothing.
    std::vector<std::string> seen;
    for (const std::string& line : lines_) {
      seen.push_back(std::regex_replace(WithoutTime(line), init_line, "[logger.cpp]"));
    }
    EXPECT_EQ(seen, warnings);
  }
}

TEST_F(LoggerTest, LevelFilterDropsLessSevereMessages) {
  struct Case {
    const char* level;
    std::vector<std::string> written;
  } cases[] = {
      {"info", {"error", "warning", "info"}},
      {"warn", {"error", "warning"}},
      {"debug", {"error", "warning", "info", "debug"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Configure(c.level);
    KeepEntries();
    lines_.clear();
    for (Level level :
         {Level::kError, Level::kWarning, Level::kInfo, Level::kDebug, Level::kTrace}) {
      Log(level, LevelName(level));
    }
    EXPECT_EQ(lines_, c.written);
  }
}

TEST_F(LoggerTest, DroppedMessagesAreNotFormatted) {
  Configure("info");
  costly_formats = 0;
  Logf(Level::kDebug, "{}", Costly{});
  Log(Level::kDebug, "value ", Costly{});
  LogWithFields({{"k", "v"}}, Level::kDebug, Costly{});
  EXPECT_EQ(costly_formats, 0);
  EXPECT_TRUE(lines_.empty());

  Logf(Level::kInfo, "{}", Costly{});
  EXPECT_EQ(costly_formats, 1);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LoggerTest, PartsRunTogetherUnlessNeitherIsText) {
  Configure("debug");
  KeepEntries();
  Log(Level::kInfo, "SetUp error: ", Error{"boom"});
  Log(Level::kInfo, "a", std::string("b"), std::string_view("c"));
  // A space goes between two parts when neither is a string: 1 and 2 give "1 2", "x" sticks to
  // both neighbours, and 3, true and 1.5 are spaced again. An Error counts as a non-string, hence
  // "a b" below.
  Log(Level::kInfo, 1, 2, "x", 3, true, 1.5);
  Log(Level::kInfo, Error{"a"}, Error{"b"});
  Log(Level::kInfo);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"SetUp error: boom", "abc", "1 2x3 true 1.5", "a b", ""}));
}

TEST_F(LoggerTest, CallerIsTheLoggingCall) {
  Configure("debug");
  KeepEntries();
  std::vector<uint32_t> lines;
  // The comma keeps __LINE__ and the call on one source line, so the recorded number is the
  // caller's; as two lines they would differ by one.
  lines.push_back(__LINE__), Log(Level::kInfo, "log");
  lines.push_back(__LINE__), Logf(Level::kWarning, "logf {}", 1);
  lines.push_back(__LINE__), LogWithFields({{"method", "GET"}}, Level::kError, "fields");
  ASSERT_EQ(entries_.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(entries_[i].message);
    ASSERT_TRUE(entries_[i].caller.has_value());
    EXPECT_STREQ(entries_[i].caller->file, SourceLocation::current().file_name());
    EXPECT_EQ(entries_[i].caller->line, lines[i]);
  }
  EXPECT_EQ(entries_[1].level, Level::kWarning);

  // The pre-configuration state reports no caller.
  InitDefaultLog();
  KeepEntries();
  Log(Level::kInfo, "plain");
  ASSERT_EQ(entries_.size(), lines.size() + 1);
  EXPECT_FALSE(entries_.back().caller.has_value());
}

// Callers are named from the source root, whatever folder the build ran in and however the
// compiler was handed the path.
TEST(SourceLocationTest, NamesFilesFromTheSourceRoot) {
  EXPECT_STREQ(SourceLocation::current().file_name(), "tests/logging/logger_test.cpp");
  // Leading "./" and "../" steps are dropped, two of them in "../../tests". The dot of ".hidden"
  // belongs to a name and stays, and an absolute path or an empty one comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"src/server/server.cpp", "src/server/server.cpp"},
      {"../src/server/server.cpp", "src/server/server.cpp"},
      {"../../tests/logging/logger_test.cpp", "tests/logging/logger_test.cpp"},
      {"./src/common/duration.cpp", "src/common/duration.cpp"},
      {".hidden/a.cpp", ".hidden/a.cpp"},
      {"/usr/include/c++/12/bits/unique_ptr.h", "/usr/include/c++/12/bits/unique_ptr.h"},
      {"", ""},
  };
  for (const auto& [given, named] : cases) {
    EXPECT_STREQ(SourceLocation::current(given, 1).file_name(), named) << given;
  }
}

TEST_F(LoggerTest, LogOutputPrintsAndLogs) {
  Configure("info");
  KeepEntries();
  {
    CapturedFd out(STDOUT_FILENO);
    LogOutput("Shutting down server...");
    LogOutput("{} of {}", 1, "2");
    // LogOutput adds no newline, so the two texts run together on standard output, while the log
    // gets two entries.
    EXPECT_EQ(out.Text(), "Shutting down server...1 of 2");
  }
  EXPECT_EQ(lines_, (std::vector<std::string>{"Shutting down server...", "1 of 2"}));
  ASSERT_TRUE(entries_[0].caller.has_value());
  EXPECT_TRUE(std::string_view(entries_[0].caller->file).ends_with("src/logging/logger.cpp"))
      << entries_[0].caller->file;
  EXPECT_EQ(entries_[0].level, Level::kInfo);
}

TEST_F(LoggerTest, FailedWriteIsReportedAndLoggingGoesOn) {
  int calls = 0;
  Init(
      [&](std::string_view line) -> std::string {
        // A non-empty result counts as a failed write, and the logger puts it on standard error
        // after its own prefix. The line isn't tried again: "lost" is missing from lines_ at the
        // end.
        if (++calls == 1) return "open /x/unitscope.log: permission denied";
        lines_.emplace_back(line);
        return {};
      },
      "info");
  CapturedFd err(STDERR_FILENO);
  Log(Level::kInfo, "lost");
  Log(Level::kInfo, "kept");
  EXPECT_EQ(err.Text(), "Failed to write to log, open /x/unitscope.log: permission denied\n");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("]:  kept\n")) << lines_[0];
}

// The log directory removed while the logger writes to it: the lines after it is noticed go to
// a new file in a new directory, and standard error says so once, with nothing lost reported.
TEST_F(LoggerTest, RemovedLogDirectoryIsMadeAgain) {
  test::TempDir dir;
  const std::string path = dir.path() + "/logs/unitscope.log";
  Init(RotatorOutput(std::make_shared<FileRotator>(path, 1'000'000, std::chrono::hours(1))),
       "info");
  CapturedFd err(STDERR_FILENO);
  Log(Level::kInfo, "before");
  std::filesystem::remove_all(dir.path() + "/logs");
  // Noticed at most a second after the last look.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Log(Level::kInfo, "after 1");
  Log(Level::kInfo, "after 2");
  EXPECT_EQ(err.Text(), "Log file " + path + " was removed; made it again\n");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // "before" went with the removed directory, leaving the two later lines. getline strips the
  // newline, so the endings below have none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("]:  after 1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("]:  after 2")) << lines[1];
}

TEST_F(LoggerTest, InitWithoutOutputKeepsOutputAndFormat) {
  Configure("debug");
  Init(nullptr, "INFO");
  Log(Level::kDebug, "dropped");
  Log(Level::kInfo, "kept");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(WithoutTime(lines_[0]).starts_with("[INFO] T  [")) << lines_[0];
}

TEST_F(LoggerTest, PreConfigurationLinesArePlainOnStandardError) {
  CapturedFd err(STDERR_FILENO);
  InitDefaultLog();
  Logf(Level::kInfo, "{} version: {}\n", "unitscope", "1.0.0");
  Log(Level::kDebug, "dropped");
  // Fields come out sorted by key, not in the order given here. Values are quoted when needed:
  // "broken pipe" has a space, GET and /healthz have none.
  LogWithFields({{"path", "/healthz"}, {"method", "GET"}, {"error", Error{"broken pipe"}}},
                Level::kError, "Failed to write healthz response to client");
  EXPECT_EQ(err.Text(),
            "level=info msg=\"unitscope version: 1.0.0\\n\"\n"
            "level=error msg=\"Failed to write healthz response to client\" "
            "error=\"broken pipe\" method=GET path=/healthz\n");
}

// The terminal test is made once, on the first entry: a real pseudo-terminal gets coloured
// lines, and so does whatever standard error becomes afterwards.
TEST_F(LoggerTest, ColouredOnAPseudoTerminal) {
  // Runs in a child process, because it replaces and finally closes standard error. The return
  // value becomes the exit status, so 2 or 3 tells which setup call failed.
  test::ForkedRun run = test::RunForked([](int report) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // bytes as written, no "\r\n"
    ::tcsetattr(slave, TCSANOW, &raw);
    ::dup2(slave, STDERR_FILENO);
    InitDefaultLog();
    Log(Level::kWarning, "disk almost full");
    LogWithFields({{"path", "/a b"}}, Level::kInfo, "hello\n");
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return 3;
    ::dup2(pipe_ends[1], STDERR_FILENO);
    Log(Level::kError, "after");
    ::close(pipe_ends[1]);
    ::close(STDERR_FILENO);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // The master is non-blocking because the slave is still open: once the terminal's bytes are
    // read, a blocking read would wait forever. The pipe's two write ends are closed, so reading
    // it ends by itself.
    char buffer[4096];
    for (int source : {master, pipe_ends[0]}) {
      ssize_t n = 0;
      while ((n = ::read(source, buffer, sizeof buffer)) > 0) {
        (void)!::write(report, buffer, static_cast<size_t>(n));
      }
      (void)!::write(report, "|", 1);
    }
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  // The message is padded to 44 columns: 16 characters of "disk almost full" plus 28 spaces, or 5
  // of "hello" plus 39. One more space follows, so an entry without fields ends in a space. The
  // newline that "hello" was logged with is dropped.
  EXPECT_EQ(run.report, "\x1b[33mWARN\x1b[0m disk almost full" + std::string(28, ' ') +
                            " \n"
                            "\x1b[36mINFO\x1b[0m hello" +
                            std::string(39, ' ') +
                            "  \x1b[36mpath\x1b[0m=\"/a b\"\n"
                            "|"
                            "\x1b[31mERRO\x1b[0m after" +
                            std::string(39, ' ') + " \n|");
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Eight threads log through several rotations; the limit leaves every file in place, so each
// line must be found once, whole, and in its thread's order.
TEST_F(LoggerTest, ConcurrentLinesSurviveRotations) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string padding(80, 'x');
  test::TempDir dir;
  const std::string path = dir.path() + "/unitscope.log";

  // The longest a line can be: the time is at most 35 characters, the caller and the message
  // have fixed lengths (thread and sequence numbers padded).
  Entry sample{{},
               Level::kDebug,
               fmt::format("thread={} seq={:04} {}", 0, 0, padding),
               {},
               Caller{SourceLocation::current().file_name(), 99999}};
  // Swaps the width of the sample's own time for the 35-character maximum. The limit then equals
  // 800 of the longest lines out of 3200, so four files are enough: three rotated ones and the
  // current one.
  const size_t longest = Formatter{}.Format(sample).size() - FormatTime(sample.time).size() + 35;
  // Every rotated file holds more than the limit: at most three rotations, none dropped.
  const int64_t limit = static_cast<int64_t>(longest * kThreads * kLines / 4);

  auto rotator = std::make_shared<FileRotator>(path, limit, std::chrono::hours(1));
  Init(RotatorOutput(rotator), "debug");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) {
        Logf(Level::kDebug, "thread={} seq={:04} {}", t, i, padding);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  static const std::regex line_pattern(
      R"(\[DEBUG\] \S+  \[[^\]]+:\d+\]:  thread=(\d) seq=(\d{4}) x{80})");
  std::map<int, int> next;  // per thread, the sequence number expected next
  int files = 0;
  int lines = 0;
  // Goes from the highest suffix, the oldest file, down to the current one, so that a thread's
  // numbers rise from file to file.
  for (int n = FileRotator::kKeepFiles - 1; n >= 0; --n) {
    std::string name = n == 0 ? path : fmt::format("{}.{}", path, n);
    if (!std::filesystem::exists(name)) continue;
    ++files;
    std::string text = ReadWhole(name);
    ASSERT_TRUE(text.ends_with("\n")) << name;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << name << ": " << line;
      int thread = std::stoi(match[1]);
      EXPECT_EQ(std::stoi(match[2]), next[thread]) << line;
      // Continues from the number found, so one missing line gives one failure instead of failing
      // the rest of that thread.
      next[thread] = std::stoi(match[2]) + 1;
      ++lines;
    }
  }
  // The order check can't notice lines missing at a thread's end; the total does.
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_GE(files, 3) << "expected several rotations";
  EXPECT_FALSE(std::filesystem::exists(path + ".4")) << "a file may have been dropped";
}

}  // namespace
}  // namespace unitscope::logging
