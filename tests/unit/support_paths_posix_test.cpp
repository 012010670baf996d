#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"
#include "read_whole.h"
#include "temp_dir.h"

// The walk and file reading where POSIX file systems have more to show: symbolic links,
// FIFOs, devices, paths longer than the system allows.
namespace zentavo::support {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using testing::readWhole;
using testing::TempDir;

TEST(ExpandPaths, SymbolicLinksAreNotFollowedByTheWalk) {
  TempDir t;
  t.file("real/inner.cu");
  t.file("target.cu");
  t.dir("w");
  fs::create_directory_symlink(t / "real", t / "w/dirlink");
  fs::create_symlink(t / "target.cu", t / "w/filelink");
  fs::create_symlink(t / "nowhere", t / "w/dangling");
  fs::create_directory_symlink(t / "real", t / "named");

  auto files = expandPaths({t / "w", t / "named"});
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(*files, (Paths{t / "w/dangling", t / "w/dirlink", t / "w/filelink", t / "named"}));

  // A link to a directory is one entry that cannot be read as a file.
  auto read = readWhole(t / "named");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "not a regular file");
  auto viaLink = readWhole(t / "w/filelink");
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(*viaLink, "x");
}

TEST(ExpandPaths, DanglingLinkNamedOnTheCommandLineIsNotFound) {
  TempDir t;
  fs::create_symlink(t / "nowhere", t / "dangling");
  auto files = expandPaths({t / "dangling"});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "path not found: " + (t / "dangling"));
}

// A chain of directories whose full path is longer than the system allows, so the walk fails
// part way down even for root (who can open any directory).
TEST(ExpandPaths, WalkFailureNamesTheDirectoryAndTheEntry) {
  TempDir t;
  const std::string segment(200, 'd');
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<int> fds{fd};
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fds.back(), segment.c_str(), 0755), 0);
    int next = ::openat(fds.back(), segment.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    fds.push_back(next);
  }

  auto files = expandPaths({t.path()});
  ASSERT_FALSE(files.ok());
  const std::string prefix = "failed to read directory " + t.path() + ": ";
  EXPECT_EQ(files.error().message().substr(0, prefix.size()), prefix);
  EXPECT_NE(files.error().message().find("name too long"), std::string::npos)
      << files.error().message();

  // Too deep for remove_all: take the chain apart from the bottom.
  for (size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], segment.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

TEST(OpenFile, OnlyRegularFilesAsTheyWereWhenOpened) {
  // Devices and FIFOs are refused at once: /dev/zero never ends, a FIFO without a writer
  // would block the open.
  TempDir t;
  std::string fifo = t / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    auto read = readWhole(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "not a regular file");
  }
  // Pseudo-files report size 0 but have content: they are read to their end.
  auto proc = readWhole("/proc/self/maps");
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  EXPECT_GT(proc->size(), 0u);
  EXPECT_EQ(proc->back(), '\n');
  auto status = readWhole("/proc/self/status", 7);  // in pieces smaller than a line
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

}  // namespace
}  // namespace zentavo::support
