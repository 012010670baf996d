#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/upgrade_steps.h"

namespace zentavo::commands {
namespace {

TEST(Upgrade, VersionsEqual) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      // clang-format off
      {"v1.2.0\n", "1.2.0", true},
      {" \t1.2.0\r\n ", "1.2.0", true},
      {"\xC2\xA0" "1.2.0\xE3\x80\x80", "1.2.0", true},       // no-break space, ideographic space
      {"\xC2\x85v1.2.0\xE2\x80\xA8\v\f", "1.2.0", true},      // NEL, line separator
      {"\xE2\x80\x8A\xE2\x81\x9F" "1.2.0", "v1.2.0", true},   // hair space, math space
      {"V1.2.0", "1.2.0", false},
      {"vv1.2.0", "1.2.0", false},
      {"vv1.2.0", "v1.2.0", false},
      {"v1.2.0", "vv1.2.0", false},
      {"1.1.0", "1.2.0", false},
      {"1.2", "1.2.0", false},
      {"\xE2\x80\x8B" "1.2.0", "1.2.0", false},  // zero-width space is not white space
      {"\xEF\xBB\xBF" "1.2.0", "1.2.0", false},  // nor is a byte-order mark
      {"1.2.0\xC2", "1.2.0", false},             // a broken UTF-8 tail is kept
      {"1.2.0\xA0", "1.2.0", false},             // a lone continuation byte is not NBSP
      {"1. 2.0", "1.2.0", false},
      {"", "", true},
      {" v ", "", true},
      {"", "1.2.0", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(versionsEqual(c.a, c.b), c.want);
    EXPECT_EQ(versionsEqual(c.b, c.a), c.want);
  }
}

TEST(Upgrade, TrimKeepsInnerTextAndLeadingV) {
  EXPECT_EQ(trimSpace(" \xC2\xA0v1.3.0 beta\n\xE2\x80\x80"), "v1.3.0 beta");
  EXPECT_EQ(trimSpace("\n\t \xE2\x80\xA9"), "");
  EXPECT_EQ(trimSpace("\xE2\x80"), "\xE2\x80");  // a truncated space stays
}

TEST(Upgrade, AssetNamesAndAddresses) {
  EXPECT_EQ(assetName("windows", "amd64", ".exe"), "zentavo-windows-amd64.exe");
  EXPECT_EQ(assetName("darwin", "arm64", ""), "zentavo-darwin-arm64");
  EXPECT_EQ(assetAddress("127.0.0.1:29612", "", "zentavo-linux-amd64"),
            "https://127.0.0.1:29612/dist//zentavo-linux-amd64");
  EXPECT_EQ(assetAddress("get.example", "V1.3.0", "zentavo-linux-amd64"),
            "https://get.example/dist/V1.3.0/zentavo-linux-amd64");
  EXPECT_EQ(versionAddress("get.example:8443"), "https://get.example:8443/latest");
}

TEST(Upgrade, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string("\0\xff", 2)),
            "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(Upgrade, ChecksumFiles) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {abc, true},
      {abc + "  zentavo-linux-amd64\n", true},
      {abc + "\tzentavo-linux-amd64", true},
      {"\n  " + abc + "\n", true},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
      {abc.substr(1), false},
      {abc + "0", false},
      {abc + "*zentavo-linux-amd64", false},
      {"zentavo-linux-amd64 " + abc, false},
      {"", false},
      {"   \n", false},
      {"<html>Not Found</html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    Result<std::string> sum = parseChecksum(c.body);
    ASSERT_EQ(sum.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*sum, abc);
      EXPECT_TRUE(verifyChecksum("abc", c.body).ok());
    } else {
      EXPECT_EQ(sum.error().message(),
                "malformed checksum file: the first word is not a lower-case hex SHA-256");
    }
  }
}

TEST(Upgrade, ChecksumMismatchNamesBoth) {
  Status s =
      verifyChecksum("abd", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "checksum mismatch: the release states "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad, the download has " +
                sha256Hex("abd"));
}

class AtomicReplace : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zentavo-upgrade-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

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
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
  }

  std::string dir_;
};

TEST_F(AtomicReplace, ReplacesContentWithExecutableModeAndLeavesNothingElse) {
  writeFile(path("zentavo"), "old", 0700);
  mode_t old = umask(077);  // the new file must be executable for all the same
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  Status s = replaceFileAtomically(path("zentavo"), data);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(readFile(path("zentavo")), data);
  struct stat st {};
  ASSERT_EQ(stat(path("zentavo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(entries(), std::set<std::string>{"zentavo"});
}

TEST_F(AtomicReplace, OpenReaderKeepsTheOldContent) {
  // A rename, not a rewrite in place: whoever had the old file open (the running process)
  // still reads the old bytes.
  writeFile(path("zentavo"), "old bytes", 0755);
  std::ifstream reader(path("zentavo"), std::ios::binary);
  ASSERT_TRUE(replaceFileAtomically(path("zentavo"), "new").ok());
  std::stringstream ss;
  ss << reader.rdbuf();
  EXPECT_EQ(ss.str(), "old bytes");
  EXPECT_EQ(readFile(path("zentavo")), "new");
}

TEST_F(AtomicReplace, FailedRenameRemovesTheTemporaryFile) {
  // A folder in the target's place makes the rename fail after the new file was written.
  ASSERT_EQ(mkdir(path("zentavo").c_str(), 0755), 0);
  writeFile(path("zentavo/inside"), "keep", 0644);
  Status s = replaceFileAtomically(path("zentavo"), "new");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("rename \"" + dir_ + "/.zentavo.new-"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(entries(), std::set<std::string>{"zentavo"});
  EXPECT_EQ(readFile(path("zentavo/inside")), "keep");
}

TEST_F(AtomicReplace, MissingFolderIsReported) {
  Status s = replaceFileAtomically(path("gone/zentavo"), "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "create temporary file in \"" + path("gone") + "\": No such file or directory");
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace zentavo::commands
