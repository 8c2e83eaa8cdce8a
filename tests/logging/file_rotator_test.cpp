/*
 * Drives FileRotator against real files in temporary directories and compares the outcome of each
 * Write, the content of the log file and that of its numbered predecessors. Most cases use 60-byte
 * lines with a limit of 100, so that two lines cross the limit and the third starts a new file.
 * Failures are provoked with real obstacles such as a FIFO, a directory in the way, or a full or
 * read-only tmpfs. The tmpfs cases run in a forked child with private mounts, which hands its
 * findings back as text for the parent to compare.
 */
#include "logging/file_rotator.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace unitscope::logging {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives nullopt, an empty one gives "", so the rotation tests can
// tell a gap in the numbers from an empty file.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// "what n says", or "" when it fails.
std::string Outcome(const Status& status) {
  return status.ok() ? "" : status.error().text;
}

// A line of exactly 60 bytes.
std::string Line60(int n) {
  std::string line = fmt::format("line {:02} ", n);
  // Padded to 59 so that the line break makes 60. The number at the front keeps lines
  // distinguishable when files are compared.
  line.resize(59, '.');
  return line + "\n";
}

class FileRotatorTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "unitscope.log") const {
    return dir_.path() + "/" + name;
  }
  std::string Numbered(int n) const { return fmt::format("{}.{}", Path(), n); }

  test::TempDir dir_;
};

TEST_F(FileRotatorTest, FirstLineCreatesTheDirectoriesAndTheFile) {
  // The masks show that the modes are 0755 and 0666 less the umask: 0077, for instance, gives 0700
  // for directories and 0600 for the file.
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so the old one is put back below before the checks.
    mode_t old_mask = ::umask(mask);
    std::string base = Path(fmt::format("m{:o}", mask));
    std::string path = base + "/a/b/unitscope.log";
    FileRotator rotator(path, 1000, 1h);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b"));
    // The constructor makes the directories but leaves the file to the first Write.
    EXPECT_FALSE(std::filesystem::exists(path)) << "opened before the first line";
    EXPECT_EQ(Outcome(rotator.Write("first\n")), "");
    ::umask(old_mask);

    for (const std::string& directory : {base, base + "/a", base + "/a/b"}) {
      struct stat info {};
      ASSERT_EQ(::stat(directory.c_str(), &info), 0);
      // 07777 strips the file type from st_mode and keeps the permission bits.
      EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask) << directory;
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(ReadWhole(path), "first\n");
  }
}

// The test runs before each line on the size so far, so a file grows past the limit by its last
// line.
TEST_F(FileRotatorTest, SizeLimitStartsAFreshFileAfterTheLineThatCrossedIt) {
  FileRotator rotator(Path(), 100, 1h);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(Outcome(rotator.Write(Line60(n))), "");
  EXPECT_EQ(ReadWhole(Numbered(1)), Line60(1) + Line60(2));
  EXPECT_EQ(ReadWhole(Path()), Line60(3));
  EXPECT_FALSE(std::filesystem::exists(Numbered(2)));
}

TEST_F(FileRotatorTest, RotationMovesEveryNumberUpAndKeepsGaps) {
  // The file itself becomes .1, each number moves up by one and .4 is dropped. A gap moves along:
  // with 1 and 3 present, they become 2 and 4, the base takes 1, and 3 is left empty.
  struct Case {
    std::vector<int> present;
    std::vector<std::optional<std::string>> after;  // numbers 1 to 4
  } cases[] = {
      {{1, 2, 3, 4}, {"base", "one", "two", "three"}},
      {{1, 3}, {"base", "one", std::nullopt, "three"}},
      {{4}, {"base", std::nullopt, std::nullopt, std::nullopt}},
      {{}, {"base", std::nullopt, std::nullopt, std::nullopt}},
  };
  // Indexed by file number; entry 0 is just padding.
  const char* names[] = {"", "one", "two", "three", "four"};
  for (const Case& c : cases) {
    test::TempDir dir;
    std::string path = dir.path() + "/unitscope.log";
    SCOPED_TRACE(c.present.size());
    WriteWhole(path, "base");
    for (int n : c.present) WriteWhole(fmt::format("{}.{}", path, n), names[n]);

    // With a limit of 0 the four bytes of "base" are already too many, so the first Write rotates
    // exactly once.
    FileRotator rotator(path, 0, 1h);
    ASSERT_EQ(Outcome(rotator.Write("fresh\n")), "");
    EXPECT_EQ(ReadWhole(path), "fresh\n");
    for (int n = 1; n <= 4; ++n) {
      EXPECT_EQ(ReadWhole(fmt::format("{}.{}", path, n)), c.after[n - 1]) << "number " << n;
    }
  }
}

TEST_F(FileRotatorTest, SizeZeroKeepsOneLinePerFileAndTheLastFive) {
  FileRotator rotator(Path(), 0, 1h);
  for (int n = 1; n <= 8; ++n) ASSERT_EQ(Outcome(rotator.Write(Line60(n))), "");
  EXPECT_EQ(ReadWhole(Path()), Line60(8));
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(ReadWhole(Numbered(n)), Line60(8 - n));
}

TEST_F(FileRotatorTest, AgeLimitOfZeroOrLessStartsAFreshFileEachLine) {
  for (std::chrono::nanoseconds age : {0ns, std::chrono::nanoseconds(-1h)}) {
    test::TempDir dir;
    std::string path = dir.path() + "/unitscope.log";
    // The size limit is far out of reach, so only the age can cause these rotations.
    FileRotator rotator(path, 1'000'000, age);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(Outcome(rotator.Write(Line60(n))), "");
    EXPECT_EQ(ReadWhole(path), Line60(3));
    EXPECT_EQ(ReadWhole(path + ".1"), Line60(2));
    EXPECT_EQ(ReadWhole(path + ".2"), Line60(1));
  }
}

TEST_F(FileRotatorTest, FileOfAnEarlierRunIsAppendedToUnlessDue) {
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds modified_ago;
    bool rotated;
  } cases[] = {
      {"small and recent", std::string(40, 'o') + "\n", 0s, false},
      {"larger than the limit", std::string(150, 'o') + "\n", 0s, true},
      {"older than the limit", std::string(40, 'o') + "\n", 2h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string path = dir.path() + "/unitscope.log";
    WriteWhole(path, c.content);
    // The age of a file left by an earlier run is judged by its modification time, so setting that
    // back 2 h puts it past the 1 h limit without waiting.
    auto modified = std::chrono::system_clock::now() - c.modified_ago;
    auto since_epoch = modified.time_since_epoch();
    // The first entry is the access time, left alone by UTIME_OMIT. The second is cut to whole
    // seconds, which makes a file look at most a second older; that is nothing against the 1 h
    // limit.
    timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()),
         0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    // The contents are 41 and 151 bytes against a limit of 100, so in the third case age alone
    // makes the rotation due.
    FileRotator rotator(path, 100, 1h);
    ASSERT_EQ(Outcome(rotator.Write("new\n")), "");
    if (c.rotated) {
      EXPECT_EQ(ReadWhole(path + ".1"), c.content);
      EXPECT_EQ(ReadWhole(path), "new\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path + ".1"));
      EXPECT_EQ(ReadWhole(path), c.content + "new\n");
    }
  }
}

TEST_F(FileRotatorTest, UnusablePathFailsEveryLine) {
  WriteWhole(Path("plain-file"), "x");
  ASSERT_TRUE(std::filesystem::create_directory(Path("a-directory")));
  // Nobody reads: a blocking open would wait for a reader for ever.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("plain-file") + "/logs/unitscope.log",
       "stat " + Path("plain-file") + "/logs/unitscope.log: not a directory"},
      {Path("a-directory"), "open " + Path("a-directory") + ": is a directory"},
      {Path("fifo"), "open " + Path("fifo") + ": no such device or address"},
  };
  for (const Case& c : cases) {
    FileRotator rotator(c.path, 100, 1h);
    // Repeated so that a failed attempt is seen to leave the rotator trying afresh, with the same
    // error each time.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(Outcome(rotator.Write("line\n")), c.error) << attempt;
    }
  }
}

// Removed by hand, the file (or its whole directory) is noticed by its link count: at the next
// rotation check, or a second after the last look. The directory and file are made again and
// that is said once; the lines from then on are in the new file.
TEST_F(FileRotatorTest, RemovedFileIsMadeAgainAndSaidOnce) {
  struct Case {
    const char* name;
    bool whole_directory;
    int64_t max_size;  // 100: the third line is a rotation check
  } cases[] = {
      {"file, at the rotation check", false, 100},
      {"directory, at the rotation check", true, 100},
      {"directory, a second later", true, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.path() + "/logs/unitscope.log";
    std::vector<std::string> notices;
    FileRotator rotator(path, c.max_size, 1h,
                        [&](std::string_view line) { notices.emplace_back(line); });
    ASSERT_EQ(Outcome(rotator.Write(Line60(1))), "");
    if (c.whole_directory) {
      std::filesystem::remove_all(dir.path() + "/logs");
    } else {
      std::filesystem::remove(path);
    }
    // Within the second and below the size: into the removed file, unseen.
    EXPECT_EQ(Outcome(rotator.Write(Line60(2))), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    // With the large limit no size check comes up, so only the look after a second can find the
    // loss. The other cases reach 120 bytes and need no wait.
    if (c.max_size > 100) std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(Outcome(rotator.Write(Line60(3))), "");
    EXPECT_EQ(Outcome(rotator.Write(Line60(4))), "");
    EXPECT_EQ(ReadWhole(path), Line60(3) + Line60(4));
    // The removed file has nothing to move aside, so the check that finds it gone must not leave a
    // .1.
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    EXPECT_EQ(notices,
              (std::vector<std::string>{"Log file " + path + " was removed; made it again\n"}));
  }
}

// A file that stays is rotated as before: the look at its link count never misfires.
TEST_F(FileRotatorTest, FileThatStaysRotatesAsBefore) {
  std::vector<std::string> notices;
  FileRotator rotator(Path(), 100, 1h, [&](std::string_view line) { notices.emplace_back(line); });
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(Outcome(rotator.Write(Line60(n))), "");
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(Outcome(rotator.Write(Line60(4))), "");
  EXPECT_EQ(ReadWhole(Numbered(1)), Line60(1) + Line60(2));
  EXPECT_EQ(ReadWhole(Path()), Line60(3) + Line60(4));
  EXPECT_EQ(notices, std::vector<std::string>{});
}

// The byte size "max_size" takes: what ParseByteSize reads, up to 1TiB.
TEST(ParseMaxSizeTest, TakesUpToOneTebibyte) {
  // The bound is inclusive: 1099511627776 is taken, one byte more is refused. 8EiB already fails
  // in ParseByteSize and keeps that error, without the 1TiB remark.
  struct Case {
    std::string text;
    std::string outcome;  // the size, or the error
  } cases[] = {
      {"0", "0"},
      {"10MB", "10000000"},
      {"1TiB", "1099511627776"},
      {"1099511627777", "too large: 1099511627777 (more than 1TiB)"},
      {"2TB", "too large: 2TB (more than 1TiB)"},
      {"8EiB", "too large: 8EiB"},
      {"abc", "invalid size number \"\" in \"abc\""},
  };
  for (const Case& c : cases) {
    Result<int64_t> size = ParseMaxSize(c.text);
    EXPECT_EQ(size ? std::to_string(*size) : size.error().text, c.outcome) << c.text;
  }
}

// A rotation step that keeps failing costs one line each time the limit is crossed, not every
// line; once the cause is gone the next rotation goes through.
TEST_F(FileRotatorTest, RotationThatKeepsFailingCostsOneLinePerLimit) {
  WriteWhole(Path(), std::string(150, 'o') + "\n");
  // A rotation has to clear .4 first. A directory with a file in it cannot be removed that way, so
  // the rotation fails before anything is renamed.
  ASSERT_TRUE(std::filesystem::create_directory(Numbered(4)));
  WriteWhole(Numbered(4) + "/keep", "x");  // a directory that cannot be removed
  const std::string error = "remove " + Numbered(4) + ": directory not empty";

  FileRotator rotator(Path(), 100, 1h);
  std::vector<std::string> outcomes;
  for (int n = 1; n <= 5; ++n) outcomes.push_back(Outcome(rotator.Write(Line60(n))));
  EXPECT_EQ(outcomes, (std::vector<std::string>{error, "", "", error, ""}));
  EXPECT_EQ(ReadWhole(Path()), std::string(150, 'o') + "\n" + Line60(2) + Line60(3) + Line60(5));

  std::filesystem::remove_all(Numbered(4));
  EXPECT_EQ(Outcome(rotator.Write(Line60(6))), "");
  EXPECT_EQ(Outcome(rotator.Write(Line60(7))), "");
  EXPECT_EQ(ReadWhole(Numbered(1)),
            std::string(150, 'o') + "\n" + Line60(2) + Line60(3) + Line60(5) + Line60(6));
  EXPECT_EQ(ReadWhole(Path()), Line60(7));
  // There were no files .1 to .3 to move up, so .4 stays empty.
  EXPECT_FALSE(std::filesystem::exists(Numbered(4)));
}

// Runs `scenario` in a child with a mount namespace of its own, so that it may mount small or
// read-only file systems; skips where that is not allowed.
std::string InPrivateMounts(const std::function<std::string()>& scenario) {
  // Exit code 77 stands for "not permitted here". The scenario returns text instead of using
  // assertions, because a failure recorded in the child's memory would not reach the parent's test
  // result.
  test::ForkedRun run = test::RunForked([&](int report) {
    // A new mount namespace still shares mount events with the old one where propagation is on.
    // Making everything under / private keeps the child's mounts out of the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return 77;
    }
    std::string text = scenario();
    (void)!::write(report, text.data(), text.size());
    return 0;
  });
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) return "skip";
  // An unexpected end becomes a description that cannot match the expected report, so the caller's
  // comparison fails and shows the status.
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    return fmt::format("child ended with status {}: {}", run.status, run.report);
  }
  return run.report;
}

TEST_F(FileRotatorTest, ReadOnlyFileSystemFailsEveryLine) {
  const std::string mount_point = Path("ro");
  ASSERT_TRUE(std::filesystem::create_directory(mount_point));
  std::string report = InPrivateMounts([&]() -> std::string {
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount";
    // Has to be written before the remount, while the file system still accepts files.
    WriteWhole(mount_point + "/old.log", "old\n");
    if (::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "remount";
    }
    std::string text;
    // A new file, an existing file and one in a missing directory: each takes its own way to a
    // failing open, and each is tried twice.
    for (const char* name : {"/new.log", "/old.log", "/missing/new.log"}) {
      FileRotator rotator(mount_point + name, 100, 1h);
      for (int attempt = 0; attempt < 2; ++attempt) text += Outcome(rotator.Write("x\n")) + "\n";
    }
    return text;
  });
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here (needs root)";
  const std::string fresh = "open " + mount_point + "/new.log: read-only file system\n";
  const std::string old = "open " + mount_point + "/old.log: read-only file system\n";
  const std::string missing =
      "open " + mount_point + "/missing/new.log: no such file or directory\n";
  EXPECT_EQ(report, fresh + fresh + old + old + missing + missing);
}

TEST_F(FileRotatorTest, FullFileSystemFailsLinesUntilThereIsRoomAgain) {
  const std::string mount_point = Path("full");
  ASSERT_TRUE(std::filesystem::create_directory(mount_point));
  std::string report = InPrivateMounts([&]() -> std::string {
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount";
    {
      std::ofstream filler(mount_point + "/filler", std::ios::binary);
      std::string block(4096, 'f');
      // Writes 4 KiB blocks until the stream fails, which means the 64 KiB are used up. The
      // enclosing block then closes the file before the rotator starts.
      while (filler.write(block.data(), block.size())) {
      }
    }
    std::string text;
    FileRotator rotator(mount_point + "/unitscope.log", 1'000'000, 1h);
    text += Outcome(rotator.Write("lost 1\n")) + "\n";
    text += Outcome(rotator.Write("lost 2\n")) + "\n";
    // Gives the space back while the same rotator lives on, so the next line shows that it
    // recovers without being made anew.
    std::filesystem::remove(mount_point + "/filler");
    text += Outcome(rotator.Write("kept\n")) + "\n";
    text += ReadWhole(mount_point + "/unitscope.log").value_or("(none)");
    return text;
  });
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here (needs root)";
  const std::string full = "write " + mount_point + "/unitscope.log: no space left on device\n";
  // The lone line break is the empty outcome of the third Write. The file holds just "kept":
  // failed lines are not saved up and written later.
  EXPECT_EQ(report, full + full + "\n" + "kept\n");
}

}  // namespace
}  // namespace unitscope::logging
