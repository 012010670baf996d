#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/paths.h"

namespace zentavo::support {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(BaseName, Posix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},        {"a.cu", "a.cu"},          {"dir/a.cu", "a.cu"},
      {"/x/y/", "y"},   {"x//", "x"},              {"/", "/"},
      {"///", "/"},     {"dir\\a.cu", "dir\\a.cu"}, {"C:/src/a.cu", "a.cu"},
      {"C:", "C:"},     {".", "."},                {"..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseNamePosix(c.in), c.want);
  }
}

TEST(BaseName, Windows) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"a.cu", "a.cu"},
      {"C:/src/kernels/a.cu", "a.cu"},
      {"C:\\src\\a.cu", "a.cu"},
      {"src\\sub/a.cu", "a.cu"},
      {"C:a.cu", "a.cu"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\a.cu", "a.cu"},
      {"//host/share/dir/", "dir"},
      {"dir\\\\", "dir"},
      // Not a volume: a digit before the colon, or "\\." device prefixes.
      {"1:x", "1:x"},
      {"\\\\.\\pipe", "pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseNameWindows(c.in), c.want);
  }
}

TEST(CleanPath, PosixAndWindows) {
  struct Case {
    std::string in, posix, windows;
  } cases[] = {
      {"", ".", "."},
      {"a/b", "a/b", "a\\b"},
      {"a//b/./c/", "a/b/c", "a\\b\\c"},
      {"./dir", "dir", "dir"},
      {"a/../b", "b", "b"},
      {"a/..", ".", "."},
      {"../../a", "../../a", "..\\..\\a"},
      {"a/../../b", "../b", "..\\b"},
      {"/../a", "/a", "\\a"},
      {"/", "/", "\\"},
      {"a\\b", "a\\b", "a\\b"},
      {"C:/x/../y", "C:/y", "C:\\y"},
      {"C:", "C:", "C:."},
      {"\\\\host\\share\\.\\a", "\\\\host\\share\\.\\a", "\\\\host\\share\\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPathPosix(c.in), c.posix);
    EXPECT_EQ(cleanPathWindows(c.in), c.windows);
  }
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zentavo-paths-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  void file(const std::string& rel, const std::string& content = "x") const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { fs::create_directories(*this / rel); }

 private:
  std::string path_;
};

TEST(ExpandPaths, WalkOrderIsDepthFirstByteOrder) {
  TempDir t;
  t.file("p/c.cu");
  t.file("p/b.cu");
  t.file("p/a/z.cu");
  t.file("p/a/y/x.cu");
  t.file("p/A.cu");
  t.file("p/.hidden");
  t.file("p/B.txt");
  t.dir("p/empty/deeper");
  t.dir("p/a/y/empty");

  auto files = expandPaths({t / "p"});
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(*files, (Paths{t / "p/.hidden", t / "p/A.cu", t / "p/B.txt", t / "p/a/y/x.cu",
                           t / "p/a/z.cu", t / "p/b.cu", t / "p/c.cu"}));
}

TEST(ExpandPaths, ArgumentsKeepTheirTextOrderAndDuplicates) {
  TempDir t;
  t.file("one/k.cu");
  t.file("two/k.cu");
  t.file("f.cu");
  // Walked paths are cleaned; a named file stays exactly as typed.
  std::string messy = t.path() + "//./one/";
  std::string typed = t.path() + "/./f.cu";
  auto files = expandPaths({typed, messy, t / "two", typed});
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(*files, (Paths{typed, t / "one/k.cu", t / "two/k.cu", typed}));

  t.dir("hollow/a/b");
  auto none = expandPaths({t / "hollow"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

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
  auto read = readFile(t / "named");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "not a regular file");
  auto viaLink = readFile(t / "w/filelink");
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(*viaLink, "x");
}

TEST(ExpandPaths, Failures) {
  TempDir t;
  t.file("ok.cu");
  fs::create_symlink(t / "nowhere", t / "dangling");
  struct Case {
    Paths in;
    std::string error;
  } cases[] = {
      {{t / "ok.cu", t / "missing"}, "path not found: " + (t / "missing")},
      {{t / "dangling"}, "path not found: " + (t / "dangling")},
      {{""}, "path not found: "},
      {{t / "ok.cu/x"}, "path not found: " + (t / "ok.cu/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto files = expandPaths(c.in);
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error().message(), c.error);
    EXPECT_EQ(files.error().cause(), nullptr);
  }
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
  ASSERT_NE(files.error().cause(), nullptr);

  // Too deep for remove_all: take the chain apart from the bottom.
  for (size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], segment.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

TEST(ReadFile, BytesUnchanged) {
  TempDir t;
  std::string binary("a\r\n\0\xff\x80z", 7);
  std::string large(3 * 1024 * 1024 + 17, 'q');
  large[12345] = '\0';
  t.file("bin", binary);
  t.file("large", large);
  t.file("empty", "");
  for (const auto& [name, content] :
       {std::pair{"bin", binary}, std::pair{"large", large}, std::pair{"empty", std::string()}}) {
    SCOPED_TRACE(name);
    auto read = readFile(t / name);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->size(), content.size());
    EXPECT_TRUE(*read == content);
  }

  auto missing = readFile(t / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (t / "nope") + ": no such file or directory");
}

TEST(ReadFile, OnlyRegularFilesAsTheyWereWhenOpened) {
  // Devices and FIFOs are refused at once: /dev/zero never ends, a FIFO without a writer
  // would block the open.
  TempDir t;
  std::string fifo = t / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    auto read = readFile(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "not a regular file");
  }
  // A pseudo-file reports size 0 when opened, so none of what it would stream is read.
  auto proc = readFile("/proc/self/status");
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  EXPECT_EQ(*proc, "");
}

}  // namespace
}  // namespace zentavo::support
