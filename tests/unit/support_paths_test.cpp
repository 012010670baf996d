/*
 * Exercises path texts, the expansion of arguments into a file list, the reading of opened files
 * and the sorting of Windows directory entries into kinds. The functions with Posix or Windows in
 * their names work on plain values, so the rules of both systems are checked in one binary. The
 * expansion and reading tests use real files below a TempDir of their own. Reads go through
 * readWhole or readRest, which ask for pieces until one comes back empty or fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "read_whole.h"
#include "temp_dir.h"

namespace zentavo::support {
namespace {

using Paths = std::vector<std::string>;
using testing::readRest;
using testing::readWhole;
using testing::TempDir;

// Trailing slashes go before the last part is taken, so "/x/y/" gives y; an empty path gives "."
// and one made of slashes gives "/". A backslash or a drive colon is an ordinary character here.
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

// The slash before the last part is dropped too, unless it is the root: "/zentavo" gives "/". A
// bare name lies in ".".
TEST(FolderName, Posix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/usr/local/bin/zentavo", "/usr/local/bin"}, {"/zentavo", "/"},
      {"bin/zentavo", "bin"},                       {"zentavo", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(folderNamePosix(c.in), c.want);
  }
}

// The volume, a drive letter with its colon or a \\host\share pair, comes off before the name is
// looked for, and both slashes separate. "C:a.cu" therefore gives a.cu, and where only the volume
// is there, as in "C:", the result is a single backslash.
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

// A ".." removes the part before it, if there is one: in "a/../../b" the first takes away a and
// the second stays, giving "../b". At a root a surplus ".." vanishes. On Windows "C:" becomes
// "C:.", the current directory of that drive, since "C:\" would mean its root.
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

// Names are compared as bytes within each directory: '.' (0x2e), then 'A' (0x41), then 'a' (0x61).
// The directory a is entered at its sorted place, so its files come before b.cu. Hidden files and
// other extensions are listed; empty directories add nothing.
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

// The lists follow one another in argument order with no sorting across them, and an argument
// given twice is listed twice.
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

  // A tree without files is a success with an empty list, not an error.
  t.dir("hollow/a/b");
  auto none = expandPaths({t / "hollow"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// One bad argument fails the whole call, even after a good one, and the message repeats it as
// given. An empty argument is not taken for the current directory.
TEST(ExpandPaths, Failures) {
  TempDir t;
  t.file("ok.cu");
  struct Case {
    Paths in;
    std::string error;
  } cases[] = {
      {{t / "ok.cu", t / "missing"}, "path not found: " + (t / "missing")},
      {{""}, "path not found: "},
      {{t / "ok.cu/x"}, "path not found: " + (t / "ok.cu/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto files = expandPaths(c.in);
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error().message(), c.error);
  }
}

TEST(OpenFile, BytesUnchanged) {
  TempDir t;
  // The explicit length keeps the bytes after the embedded zero; built from the literal alone, the
  // string would end before it.
  std::string binary("a\r\n\0\xff\x80z", 7);
  // At the default piece of 64 KiB this takes at least 49 reads: 48 full pieces make 3 MiB, and 17
  // bytes remain.
  std::string large(3 * 1024 * 1024 + 17, 'q');
  large[12345] = '\0';
  t.file("bin", binary);
  t.file("large", large);
  t.file("empty", "");
  for (const auto& [name, content] :
       {std::pair{"bin", binary}, std::pair{"large", large}, std::pair{"empty", std::string()}}) {
    SCOPED_TRACE(name);
    auto read = readWhole(t / name);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->size(), content.size());
    // Compared as a bool, so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(*read == content);
  }

  auto missing = readWhole(t / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (t / "nope") + ": no such file or directory");
}

// A file changed between its opening (before the connection) and its read (while the request
// is sent): growth is not read, a cut is a failure, never a shorter content.
TEST(OpenFile, ReadsTheSizeItHadWhenOpened) {
  TempDir t;
  t.file("grows", "0123456789");
  t.file("shrinks", std::string(100, 's'));
  auto grows = openFile(t / "grows");
  auto shrinks = openFile(t / "shrinks");
  ASSERT_TRUE(grows.ok() && shrinks.ok());
  // The temporary stream is closed at the end of this statement, so the added bytes are in the
  // file before it is read.
  std::ofstream(t / "grows", std::ios::binary | std::ios::app) << "more";
  std::filesystem::resize_file(t / "shrinks", 40);

  // Pieces of 3 put the old end inside a piece: after nine bytes one is left, and a read that
  // filled its buffer would also bring in "mo".
  auto grown = readRest(*grows, 3);
  ASSERT_TRUE(grown.ok()) << grown.error().message();
  EXPECT_EQ(*grown, "0123456789");

  // Bytes that were read before the failure are dropped by readRest, which returns the error
  // alone.
  auto cut = readRest(*shrinks, 16);
  ASSERT_FALSE(cut.ok());
  const std::string message =
      "read " + (t / "shrinks") + ": the file ended after 40 of the 100 bytes it had when opened";
  EXPECT_EQ(cut.error().message(), message);
  char byte;
  // Reading on after the failure gives the same failure, not zero bytes, which would look like a
  // normal end.
  auto again = shrinks->read(&byte, 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), message);
}

// A file set aside (closed after its check, so that a run of thousands of files holds few
// open) is opened again for its read, and must still be the file that was checked.
TEST(OpenFile, SetAsideIsOpenedAgainAndMustBeTheSameFile) {
  TempDir t;
  for (const char* name : {"kept", "grows", "gone", "replaced"}) t.file(name, "checked");
  // Filled in the order of the names, so the indexes below mean 0 kept, 1 grows, 2 gone and 3
  // replaced.
  std::vector<OpenedFile> files;
  for (const char* name : {"kept", "grows", "gone", "replaced"}) {
    auto file = openFile(t / name);
    ASSERT_TRUE(file.ok()) << file.error().message();
    file->setAside();
    files.push_back(std::move(file).value());
  }
  std::ofstream(t / "grows", std::ios::binary | std::ios::app) << " and grown";
  std::filesystem::remove(t / "gone");
  t.file("new", "another file");  // made while the old one exists: never the same file
  std::filesystem::rename(t / "new", t / "replaced");

  // Growth does not make it another file, but the read still ends at the old size: " and grown" is
  // left out.
  for (int i : {0, 1}) {
    auto read = readRest(files[i]);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, "checked");
  }
  auto gone = readRest(files[2]);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "open " + (t / "gone") + ": no such file or directory");
  auto replaced = readRest(files[3]);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(),
            "read " + (t / "replaced") + ": the file was replaced after it was opened");
}

// The reparse attribute decides whether the tag counts at all; then a symbolic link or junction
// tag makes a link, and otherwise the directory bit decides. Attributes 0x410 with the symlink tag
// give kLink, while 0x10 with the same tag gives kDirectory.
TEST(WindowsEntryKind, FromAttributesAndReparseTag) {
  constexpr uint32_t kDir = 0x10, kReparse = 0x400, kArchive = 0x20, kReadOnly = 0x1;
  constexpr uint32_t kSymlink = 0xA000000C, kJunction = 0xA0000003;
  constexpr uint32_t kCloud = 0x9000001A, kDedup = 0x80000013, kAppExecLink = 0x8000001B,
                     kOneDrive = 0x9000601A;
  using K = WindowsEntryKind;
  struct Case {
    uint32_t attributes, tag;
    K want;
  } cases[] = {
      {0, 0, K::kFile},
      {kArchive, 0, K::kFile},
      {kReadOnly | kArchive, 0, K::kFile},
      {kDir, 0, K::kDirectory},
      {kDir | kReadOnly, 0, K::kDirectory},
      // Links and junctions, whatever the directory bit says.
      {kDir | kReparse, kSymlink, K::kLink},
      {kReparse, kSymlink, K::kLink},
      {kArchive | kReparse, kSymlink, K::kLink},
      {kDir | kReparse, kJunction, K::kLink},
      {kReparse, kJunction, K::kLink},
      // Other reparse points are what their directory bit says.
      {kReparse, kCloud, K::kFile},
      {kDir | kReparse, kCloud, K::kDirectory},
      {kDir | kReparse, kOneDrive, K::kDirectory},
      {kArchive | kReparse, kDedup, K::kFile},
      {kReparse, kAppExecLink, K::kFile},
      {kDir | kReparse, 0, K::kDirectory},
      // A tag without the reparse attribute is no tag (dwReserved0 is then meaningless).
      {kDir, kSymlink, K::kDirectory},
      {0, kJunction, K::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.attributes << " " << c.tag);
    EXPECT_EQ(windowsEntryKind(c.attributes, c.tag), c.want);
  }
  // The table uses its own numbers, so these checks tie the constants declared by the library to
  // the same values.
  EXPECT_EQ(kWindowsAttributeDirectory, kDir);
  EXPECT_EQ(kWindowsAttributeReparsePoint, kReparse);
  EXPECT_EQ(kWindowsReparseTagSymlink, kSymlink);
  EXPECT_EQ(kWindowsReparseTagMountPoint, kJunction);
}

}  // namespace
}  // namespace zentavo::support
