#include "net/proxy_rule.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.h"

// Reading the proxy variables from the process. POSIX only: Windows names environment
// variables without regard to letter case, so HTTP_PROXY and http_proxy are one variable there.
namespace zentavo::net {
namespace {

using testing::ScopedEnv;

TEST(ProxyEnvironment, UpperCaseFirstThenLowerCaseWhenUnsetOrEmpty) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* want;
  } cases[] = {
      {"http://up:1", "http://low:2", "http://up:1"},
      {nullptr, "http://low:2", "http://low:2"},
      {"", "http://low:2", "http://low:2"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upper ? c.upper : "(unset)") + " / " + (c.lower ? c.lower : "(unset)"));
    ScopedEnv a("HTTP_PROXY", c.upper), b("http_proxy", c.lower);
    ScopedEnv d("HTTPS_PROXY", c.upper), e("https_proxy", c.lower);
    ScopedEnv f("NO_PROXY", c.upper), g("no_proxy", c.lower);
    ProxyEnvironment env = ProxyEnvironment::fromProcess();
    EXPECT_EQ(env.httpProxy, c.want);
    EXPECT_EQ(env.httpsProxy, c.want);
    EXPECT_EQ(env.noProxy, c.want);
  }
}

}  // namespace
}  // namespace zentavo::net
