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
