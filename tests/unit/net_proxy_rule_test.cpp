#include "net/proxy_rule.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zentavo::net {
namespace {

TEST(ChooseProxy, Table) {
  const ProxyEnvironment both{"http://hp:1", "http://sp:2", ""};
  struct Case {
    const char* noProxy;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"", "http", "service.invalid", "80", "http://hp:1"},
      {"", "https", "service.invalid", "443", "http://sp:2"},
      {"", "HTTP", "service.invalid", "80", "http://hp:1"},
      {"", "ftp", "service.invalid", "21", ""},
      // Loopback is never proxied, whatever NO_PROXY says.
      {"", "http", "localhost", "80", ""},
      {"", "http", "LocalHost", "80", ""},
      {"", "http", "127.0.0.1", "80", ""},
      {"", "http", "127.9.8.7", "80", ""},
      {"", "http", "::1", "80", ""},
      {"", "http", "::ffff:127.0.0.1", "80", ""},
      {"", "http", "10.0.0.1", "80", "http://hp:1"},
      {"", "http", "::2", "80", "http://hp:1"},
      // Host names match themselves and their subdomains, on label boundaries.
      {"service.invalid", "http", "service.invalid", "80", ""},
      {"service.invalid", "http", "api.service.invalid", "80", ""},
      {"service.invalid", "http", "xservice.invalid", "80", "http://hp:1"},
      {" Other.Example , SERVICE.invalid ", "http", "Service.Invalid", "80", ""},
      {".invalid", "http", "a.invalid", "80", ""},
      {".invalid", "http", "invalid", "80", "http://hp:1"},
      {"*.example.com", "http", "a.example.com", "80", ""},
      {"*.example.com", "http", "example.com", "80", "http://hp:1"},
      {"*", "https", "anything", "443", ""},
      {",,", "http", "service.invalid", "80", "http://hp:1"},
      // Ports restrict an entry to that port.
      {"service.invalid:8080", "http", "service.invalid", "8080", ""},
      {"service.invalid:8080", "http", "service.invalid", "80", "http://hp:1"},
      // Addresses and ranges.
      {"10.1.2.3", "http", "10.1.2.3", "80", ""},
      {"10.1.2.3:81", "http", "10.1.2.3", "80", "http://hp:1"},
      {"10.0.0.0/8", "http", "10.200.0.1", "80", ""},
      {"10.0.0.0/8", "http", "11.0.0.1", "80", "http://hp:1"},
      {"10.0.0.0/8", "http", "service.invalid", "80", "http://hp:1"},
      {"10.0.0.0/33", "http", "10.0.0.1", "80", "http://hp:1"},
      {"2001:db8::/32", "http", "2001:db8:1::5", "80", ""},
      {"2001:db8::/32", "http", "2001:db9::5", "80", "http://hp:1"},
      {"[2001:db8::7]:80", "http", "2001:db8::7", "80", ""},
      {"2001:db8::7", "http", "2001:db8::7", "443", ""},
      // Address texts in their other spellings; what does not parse as one is a host name.
      {"2001:db8:0:0:0:0:0:7", "http", "2001:DB8::7", "80", ""},
      {"::ffff:10.0.0.1", "http", "10.0.0.1", "80", ""},
      {"", "http", "0:0:0:0:0:0:0:1", "80", ""},
      {"", "http", "::1::", "80", "http://hp:1"},
      {"", "http", "127.0.0.1.5", "80", "http://hp:1"},
      {"10.0.0.0/8", "http", "010.0.0.1", "80", "http://hp:1"},
      {"10.0.0.0/8", "http", "10.0.0.256", "80", "http://hp:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " | " + c.scheme + "://" + c.host + ":" + c.port);
    ProxyEnvironment env = both;
    env.noProxy = c.noProxy;
    EXPECT_EQ(chooseProxy(env, c.scheme, c.host, c.port), c.want);
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
