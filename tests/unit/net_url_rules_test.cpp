#include "net/url_rules.h"

#include <string>

#include <gtest/gtest.h>

namespace zentavo::net {
namespace {

TEST(RedactUrl, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@host/x", "http://user:***@host/x"},
      {"http://user:@host", "http://user:***@host"},
      {"https://a:b:c@host:8443/p?q#f", "https://a:***@host:8443/p?q#f"},
      {"http://u:p@q@host/", "http://u:***@host/"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"http://host?x=u:p@y", "http://host?x=u:p@y"},
      {"no scheme u:p@h", "no scheme u:p@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactUrl(c.in), c.want);
  }
}

TEST(ResolveLocation, Table) {
  const char* base = "http://h:8080/a/b?q=1";
  struct Case {
    const char* location;
    const char* want;
  } cases[] = {
      {"/x", "http://h:8080/x"},
      {"c", "http://h:8080/a/c"},
      {"../c", "http://h:8080/c"},
      {"?y=2", "http://h:8080/a/b?y=2"},
      {"//other:81/p", "http://other:81/p"},
      {"https://o/p?z", "https://o/p?z"},
      {"/a b", "http://h:8080/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = resolveLocation(base, c.location);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = resolveLocation(base, "http://[x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("failed to parse Location header \"http://[x\": ", 0), 0u)
      << bad.error().message();
}

}  // namespace
}  // namespace zentavo::net
