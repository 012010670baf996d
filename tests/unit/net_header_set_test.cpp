#include "net/header_set.h"

#include <gtest/gtest.h>

namespace zentavo::net {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"X-CLI-Version", "X-Cli-Version"},
      {"x-user-id", "X-User-Id"},
      {"X-User-ID", "X-User-Id"},
      {"accept", "Accept"},
      {"ACCEPT-ENCODING", "Accept-Encoding"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x1-2y", "X1-2y"},
      {"foo_bar", "Foo_bar"},  // "_" is a token character but not a word break
      {"", ""},
      // Names with characters header names do not allow are left alone.
      {"x cli", "x cli"},
      {"x-cli:", "x-cli:"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalHeaderKey(c.in), c.want);
  }
}

TEST(HeaderSet, SetReplacesEveryValueUnderTheCanonicalName) {
  HeaderSet h;
  h.setValues("x-two", {"a", "b"});
  h.set("X-TWO", "c");
  ASSERT_NE(h.get("X-Two"), nullptr);
  EXPECT_EQ(*h.get("x-two"), std::vector<std::string>{"c"});
  EXPECT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.entries().begin()->first, "X-Two");
  EXPECT_EQ(h.get("missing"), nullptr);
}

TEST(IsValidHeaderName, RejectsEmptyAndNonTokenNames) {
  EXPECT_TRUE(isValidHeaderName("X-Cli-Version"));
  EXPECT_TRUE(isValidHeaderName("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(isValidHeaderName(""));
  EXPECT_FALSE(isValidHeaderName("X Y"));
  EXPECT_FALSE(isValidHeaderName("X:Y"));
  EXPECT_FALSE(isValidHeaderName("X\r\nY"));
}

}  // namespace
}  // namespace zentavo::net
