#include "net/http_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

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

TEST(RedactURL, Table) {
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
    EXPECT_EQ(redactURL(c.in), c.want);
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

// Accepts one connection on 127.0.0.1, records the request head and sends a canned answer.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request head as received, after the server's thread is done.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return;  // no client: the test checks that nothing came
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) != 1) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    (void)!write(c, answer_.data(), answer_.size());
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

bool hasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(HttpGet, SendsEachNameWithItsLastValueAndNothingForAnEmptyList) {
  OneShotServer server(kOk);
  HeaderSet headers;
  headers.setValues("X-Two", {"first", "second"});
  headers.setValues("X-None", {});
  headers.setValues("X-Empty", {""});
  headers.set("Accept", "text/plain");
  FetchOutcome out = httpGet(server.url("/p?q=1"), headers);
  ASSERT_EQ(out.failure, FetchFailure::None) << out.error->message();
  EXPECT_EQ(out.response.status, 200);
  EXPECT_EQ(out.response.body, "ok");

  const std::string& head = server.request();
  EXPECT_EQ(head.rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_TRUE(hasLine(head, "X-Two: second")) << head;
  EXPECT_EQ(head.find("first"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-None"), std::string::npos) << head;
  EXPECT_TRUE(hasLine(head, "X-Empty:")) << head;
  EXPECT_TRUE(hasLine(head, "Accept: text/plain")) << head;
  EXPECT_TRUE(hasLine(head, "Accept-Encoding: gzip")) << head;
  EXPECT_EQ(head.find("*/*"), std::string::npos) << head;
}

TEST(HttpGet, NoAcceptOfItsOwnWhenTheCallerGivesNone) {
  OneShotServer server(kOk);
  FetchOutcome out = httpGet(server.url(), HeaderSet{});
  ASSERT_EQ(out.failure, FetchFailure::None);
  EXPECT_EQ(server.request().find("Accept:"), std::string::npos) << server.request();
}

TEST(HttpGet, CredentialsDoNotFollowARedirectToAnotherHost) {
  OneShotServer second(kOk);
  // Another host name for the same machine.
  std::string target = "http://localhost:" + second.url().substr(std::strlen("http://127.0.0.1:"));
  OneShotServer first("HTTP/1.1 302 Found\r\nLocation: " + target +
                      "\r\nContent-Length: 0\r\n\r\n");
  HeaderSet headers;
  headers.set("Authorization", "Bearer secret");
  headers.set("X-Keep", "1");
  FetchOutcome out = httpGet(first.url("/start"), headers);
  ASSERT_EQ(out.failure, FetchFailure::None) << out.error->message();
  EXPECT_EQ(out.response.body, "ok");
  EXPECT_TRUE(hasLine(first.request(), "Authorization: Bearer secret")) << first.request();
  EXPECT_TRUE(hasLine(second.request(), "X-Keep: 1")) << second.request();
  EXPECT_TRUE(hasLine(second.request(), "Referer: " + first.url("/start"))) << second.request();
  EXPECT_EQ(second.request().find("secret"), std::string::npos) << second.request();
}

TEST(HttpGet, RefusesHeaderValuesThatWouldSplitTheRequest) {
  OneShotServer server(kOk);
  HeaderSet headers;
  headers.set("X-Bad", "a\r\nInjected: 1");
  FetchOutcome out = httpGet(server.url(), headers);
  EXPECT_EQ(out.failure, FetchFailure::NoAnswer);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(),
            "Get \"" + server.url() + "\": invalid header field value for \"X-Bad\"");
  EXPECT_EQ(server.request(), "");
}

TEST(HttpGet, KeepsTheStatusWhenTheBodyFails) {
  OneShotServer server("HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc");
  FetchOutcome out = httpGet(server.url(), HeaderSet{});
  EXPECT_EQ(out.failure, FetchFailure::ReadBody);
  EXPECT_EQ(out.response.status, 503);
  EXPECT_EQ(out.response.body, "");
}

TEST(HttpGet, RequestErrorsNameTheURL) {
  struct Case {
    const char* url;
    FetchFailure failure;
    const char* prefix;
  } cases[] = {
      {"http://a b/x", FetchFailure::InvalidRequest, "parse \"http://a b/x\": "},
      {"http://u:pw@[x/", FetchFailure::InvalidRequest, "parse \"http://u:***@[x/\": "},
      {"ftp://127.0.0.1/x", FetchFailure::NoAnswer,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", FetchFailure::NoAnswer, "Get \"file:///etc/passwd\": unsupported"},
      {"http://u:pw@127.0.0.1:1/x", FetchFailure::NoAnswer, "Get \"http://u:***@127.0.0.1:1/x\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FetchOutcome out = httpGet(c.url, HeaderSet{});
    EXPECT_EQ(out.failure, c.failure);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message().rfind(c.prefix, 0), 0u) << out.error->message();
    EXPECT_EQ(out.error->message().find("pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace zentavo::net
