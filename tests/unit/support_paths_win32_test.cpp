// The Windows walk and file reading against the real system: causes named by the system,
// links told apart by their reparse tag.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/utf16.h"
#include "read_whole.h"
#include "temp_dir.h"

namespace zentavo::support {
namespace {

using Paths = std::vector<std::string>;
using testing::readWhole;
using testing::TempDir;

// Copying unit by unit loses nothing: wchar_t on Windows has 16 bits like char16_t, and a
// surrogate pair passes as two units.
std::wstring wide(const std::string& utf8) {
  std::u16string s = utf16::fromUtf8(utf8);
  return std::wstring(s.begin(), s.end());
}

TEST(OpenFile, WindowsSharingViolationNamesTheCause) {
  TempDir t;
  t.file("held.cu", "x");
  // Another holder that shares nothing.
  HANDLE held = CreateFileW(wide(t / "held.cu").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  auto read = readWhole(t / "held.cu");
  // Closed ahead of the assertions, because a failing ASSERT returns from the test and would leave
  // the file held.
  CloseHandle(held);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(),
            "open " + (t / "held.cu") + ": the file is in use by another program");
  // The same path reads normally once the handle is closed, so the holder was the cause.
  auto again = readWhole(t / "held.cu");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, "x");

  // A folder and a device are refused for their kind, with a message that has no operation or path
  // in front, unlike a failure reported by the system.
  auto folder = readWhole(t.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "not a regular file");
  auto device = readWhole("NUL");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "not a regular file");
}

TEST(ExpandPaths, WindowsDirectoryLinkIsNotFollowed) {
  TempDir t;
  t.file("real/a.cu");
  t.file("p/b.cu");
  // The target is relative to the folder that holds the link: from p, "..\real" is the real folder
  // beside it. The system may refuse to create links, hence a skip and not a failure.
  if (!CreateSymbolicLinkW(wide(t / "p/zlink").c_str(), L"..\\real",
                           SYMBOLIC_LINK_FLAG_DIRECTORY |
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no directory symbolic links here: " << GetLastError();
  }
  // This call describes the link itself and not its target, so the reparse bit shows whether the
  // walk will meet a link.
  DWORD attributes = GetFileAttributesW(wide(t / "p/zlink").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the link does not show as a reparse point here (Wine): " << attributes;
  }
  auto files = expandPaths({t / "p"});
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(*files, (Paths{t / "p/b.cu", t / "p/zlink"}));
  // Named, the link passes the first test as a directory and is appended as one path.
  auto named = expandPaths({t / "p/zlink"});
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(*named, (Paths{t / "p/zlink"}));
}

}  // namespace
}  // namespace zentavo::support
