#include "common/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/child_process.h"

namespace unitscope {
namespace {

TEST(BoundedFileTest, ReadsRegularFilesUpToTheLimitAndNamesEveryRefusal) {
  test::TempDir dir;
  const std::string exact = dir.path() + "/exact";
  const std::string over = dir.path() + "/over";
  const std::string fifo = dir.path() + "/fifo";
  std::ofstream(exact) << std::string(16, 'a');
  std::ofstream(over) << std::string(17, 'a');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(ReadBoundedFile(exact, 16).value(), std::string(16, 'a'));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {over, "read " + over + ": larger than the limit of 16 bytes"},
      {dir.path() + "/none", "open " + dir.path() + "/none: no such file or directory"},
      {dir.path(), "read " + dir.path() + ": not a regular file"},
      // A FIFO without a writer would hold a blocking open for ever.
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    auto content = ReadBoundedFile(c.path, 16);
    ASSERT_FALSE(content) << c.path;
    EXPECT_EQ(content.error().text, c.error);
  }
}

TEST(UniqueFdTest, ClosesOnceWhicheverOwnerHoldsItLast) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  {
    UniqueFd writer(fds[1]);
    UniqueFd moved = std::move(writer);
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(moved.get(), fds[1]);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(::write(assigned.get(), "x", 1), 1);
  }
  // The write end is closed: the reader sees the byte, then the end.
  char bytes[2];
  EXPECT_EQ(::read(reader.get(), bytes, sizeof bytes), 1);
  EXPECT_EQ(::read(reader.get(), bytes, sizeof bytes), 0);
  EXPECT_EQ(reader.Close(), 0);
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.Close(), 0);
}

}  // namespace
}  // namespace unitscope
