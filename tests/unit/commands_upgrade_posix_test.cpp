// Replacing the executable as the POSIX build does it: mode bits and the umask, stale new
// files told apart by flock, FIFOs and folders left alone, and the system's own error words.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "commands/upgrade_platform.h"
#include "temp_dir.h"

namespace zentavo::commands {
namespace {

class AtomicReplace : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  static void writeFile(const std::string& p, const std::string& data, mode_t mode) {
    std::ofstream(p, std::ios::binary) << data;
    chmod(p.c_str(), mode);
  }
  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
  }

  zentavo::testing::TempDir dir_;
};

TEST_F(AtomicReplace, ReplacesContentKeepsModeAndLeavesNothingElse) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  // The umask must change neither result; set-user-ID does not carry over to new content.
  struct {
    mode_t before, umask, after;
  } cases[] = {{0700, 022, 0700}, {0755, 077, 0755}, {0750, 0, 0750}, {04755, 022, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.before << " umask " << c.umask);
    writeFile(path("zentavo"), "old", c.before);
    mode_t old = umask(c.umask);
    Status s = platform::replaceFileAtomically(path("zentavo"), data);
    umask(old);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(readFile(path("zentavo")), data);
    struct stat st {};
    ASSERT_EQ(stat(path("zentavo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(entries(), std::set<std::string>{"zentavo"});
  }
}

TEST_F(AtomicReplace, SweepsStaleNewFilesButNotOnesInUseOrOthers) {
  writeFile(path("zentavo"), "old", 0755);
  const std::string stale = ".zentavo.new-0123456789abcdef";
  const std::string inUse = ".zentavo.new-fedcba9876543210";
  const std::set<std::string> kept = {
      ".zentavo.new-0123", ".zentavo.new-0123456789ABCDEF", ".other.new-0123456789abcdef",
      "zentavo.new-0123456789abcdef", "notes.txt"};
  writeFile(path(stale), "partial", 0600);
  writeFile(path(inUse), "being written", 0600);
  for (const std::string& name : kept) writeFile(path(name), "x", 0600);
  ASSERT_EQ(mkdir(path(".zentavo.new-00000000000000aa").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path(".zentavo.new-00000000000000bb").c_str(), 0600), 0);
  int writer = open(path(inUse).c_str(), O_RDONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);

  platform::removeStaleNewFiles(path("zentavo"));
  close(writer);
  std::set<std::string> want = kept;
  want.insert({"zentavo", inUse, ".zentavo.new-00000000000000aa", ".zentavo.new-00000000000000bb"});
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(readFile(path("zentavo")), "old");
}

TEST_F(AtomicReplace, OpenReaderKeepsTheOldContent) {
  // A rename, not a rewrite in place: whoever had the old file open (the running process)
  // still reads the old bytes.
  writeFile(path("zentavo"), "old bytes", 0755);
  std::ifstream reader(path("zentavo"), std::ios::binary);
  ASSERT_TRUE(platform::replaceFileAtomically(path("zentavo"), "new").ok());
  std::stringstream ss;
  ss << reader.rdbuf();
  EXPECT_EQ(ss.str(), "old bytes");
  EXPECT_EQ(readFile(path("zentavo")), "new");
}

TEST_F(AtomicReplace, FailedRenameRemovesTheTemporaryFile) {
  // A folder in the target's place makes the rename fail after the new file was written.
  ASSERT_EQ(mkdir(path("zentavo").c_str(), 0755), 0);
  writeFile(path("zentavo/inside"), "keep", 0644);
  Status s = platform::replaceFileAtomically(path("zentavo"), "new");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("rename \"" + dir_.path() + "/.zentavo.new-"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(entries(), std::set<std::string>{"zentavo"});
  EXPECT_EQ(readFile(path("zentavo/inside")), "keep");
}

TEST_F(AtomicReplace, MissingTargetIsReported) {
  Status s = platform::replaceFileAtomically(path("gone/zentavo"), "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "stat \"" + path("gone/zentavo") + "\": no such file or directory");
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace zentavo::commands
