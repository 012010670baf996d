#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/error_text.h"

namespace zentavo::support {
namespace {

template <typename Code>
struct Case {
  Code code;
  std::string want;
};

// The texts of the cases, then the first letter of every text for the codes below upTo,
// known or not: lower case, as a reason reads after a colon.
template <typename Code>
void expectTexts(std::string (*textOf)(Code), std::initializer_list<Case<Code>> cases, Code upTo) {
  for (const Case<Code>& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(textOf(c.code), c.want);
  }
  for (Code code = 0; code < upTo; ++code) {
    std::string text = textOf(code);
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << code << ": " << text;
  }
}

TEST(SystemErrorText, LowerCaseCLibraryWords) {
  expectTexts<int>(systemErrorText,
                   {
                       {ENOENT, "no such file or directory"},
                       {EACCES, "permission denied"},
                       {ENOTDIR, "not a directory"},
                       {ENOSPC, "no space left on device"},
                   },
                   200);
}

TEST(WindowsErrorText, KnownCodesAndFallback) {
  expectTexts<uint32_t>(windowsErrorText,
                        {
                            {2, "no such file or directory"},           // ERROR_FILE_NOT_FOUND
                            {3, "no such file or directory"},           // ERROR_PATH_NOT_FOUND
                            {5, "permission denied"},                   // ERROR_ACCESS_DENIED
                            {21, "the device is not ready"},            // ERROR_NOT_READY
                            {32, "the file is in use by another program"},  // ERROR_SHARING_VIOLATION
                            {33, "part of the file is locked by another program"},  // ERROR_LOCK_VIOLATION
                            {53, "the network path was not found"},     // ERROR_BAD_NETPATH
                            {112, "no space left on device"},           // ERROR_DISK_FULL, as ENOSPC reads
                            {123, "invalid file name"},                 // ERROR_INVALID_NAME
                            {206, "file name too long"},                // ERROR_FILENAME_EXCED_RANGE
                            {267, "not a directory"},                   // ERROR_DIRECTORY
                            {0, "system error 0"},
                            {999999, "system error 999999"},
                            {0xFFFFFFFF, "system error 4294967295"},
                        },
                        5000);
}

// The one form of an OS failure: the object after the operation when there is one.
TEST(OsFailure, OperationObjectAndReason) {
  EXPECT_EQ(systemFailure("stat", "/tmp/x", ENOENT).message(),
            "stat /tmp/x: no such file or directory");
  EXPECT_EQ(systemFailure("random source", {}, EACCES).message(),
            "random source: permission denied");
  EXPECT_EQ(windowsFailure("open", "C:\\a b", 5).message(), "open C:\\a b: permission denied");
  EXPECT_EQ(windowsFailure("GetModuleFileName", {}, 2).message(),
            "GetModuleFileName: no such file or directory");
}

}  // namespace
}  // namespace zentavo::support
