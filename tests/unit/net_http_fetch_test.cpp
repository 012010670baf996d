#include "net/http_fetch.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "net/http_answer.h"
#include "loopback_peer.h"
#include "scoped_env.h"
#include "test_certificate.h"

namespace zentavo::net {
namespace {

// The shared loopback peer with a canned answer (over TLS when given a context): records the
// request head and sends the answer. With holdMs, it then keeps the connection open that long
// or until the client leaves, as a server that stalls would.
class AnsweringPeer {
 public:
  explicit AnsweringPeer(std::string answer, int holdMs = 0, SSL_CTX* tls = nullptr)
      : answer_(std::move(answer)), holdMs_(holdMs), scheme_(tls != nullptr ? "https" : "http"),
        peer_([this](testing::LoopbackSocket conn, const std::string& request) {
          request_ = request;
          peer_.send(conn, answer_);
          if (holdMs_ > 0) (void)testing::waitReadable(conn, holdMs_);
        }, 0, tls) {}

  std::string url(std::string_view path = "/") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(peer_.port()) + std::string(path);
  }
  // The request head as received ("" when no client came), once the client is done.
  const std::string& request() {
    peer_.join();
    return request_;
  }

 private:
  std::string answer_;
  int holdMs_ = 0;
  std::string scheme_;
  std::string request_;
  testing::LoopbackPeer peer_;  // last: its thread uses the members above
};

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

bool hasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(HttpGet, SendsEachNameWithItsLastValueAndNothingForAnEmptyList) {
  AnsweringPeer server(kOk);
  HeaderSet headers;
  headers.setValues("X-Two", {"first", "second"});
  headers.setValues("X-None", {});
  headers.setValues("X-Empty", {""});
  headers.set("Accept", "text/plain");
  Result<HttpResponse> out = httpGet(server.url("/p?q=1"), headers);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "ok");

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
  AnsweringPeer server(kOk);
  Result<HttpResponse> out = httpGet(server.url(), HeaderSet{});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(server.request().find("Accept:"), std::string::npos) << server.request();
}

TEST(HttpGet, CredentialsDoNotFollowARedirectToAnotherHost) {
  AnsweringPeer second(kOk);
  // Another host name for the same machine.
  std::string target = "http://localhost:" + second.url().substr(std::strlen("http://127.0.0.1:"));
  AnsweringPeer first("HTTP/1.1 302 Found\r\nLocation: " + target +
                      "\r\nContent-Length: 0\r\n\r\n");
  HeaderSet headers;
  headers.set("Authorization", "Bearer secret");
  headers.set("X-Keep", "1");
  Result<HttpResponse> out = httpGet(first.url("/start"), headers);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->body, "ok");
  EXPECT_TRUE(hasLine(first.request(), "Authorization: Bearer secret")) << first.request();
  EXPECT_TRUE(hasLine(second.request(), "X-Keep: 1")) << second.request();
  EXPECT_TRUE(hasLine(second.request(), "Referer: " + first.url("/start"))) << second.request();
  EXPECT_EQ(second.request().find("secret"), std::string::npos) << second.request();
}

TEST(HttpGet, RefusesHeaderValuesThatWouldSplitTheRequest) {
  AnsweringPeer server(kOk);
  HeaderSet headers;
  headers.set("X-Bad", "a\r\nInjected: 1");
  Result<HttpResponse> out = httpGet(server.url(), headers);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::kNoAnswer);
  EXPECT_EQ(out.error().message(),
            "Get \"" + server.url() + "\": invalid header field value for \"X-Bad\"");
  EXPECT_EQ(server.request(), "");
}

TEST(StatusLine, CodeOfEachForm) {
  struct Case {
    const char* line;
    std::optional<int> code;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},      {"HTTP/2 404\r\n", 404},
      {"HTTP/1.0 100 Continue\r\n", 100}, {"HTTP/1.1 2000 Odd\r\n", 200},
      {"HTTP/1.1 20\r\n", std::nullopt},  {"HTTP/1.1 2x0 OK\r\n", std::nullopt},
      {"HTTP/1.1\r\n", std::nullopt},     {"Location: HTTP/1.1 200\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(statusCodeOf(c.line), c.code);
  }
}

// A body cut short fails the request, unless only a 200 answer's body matters: then any
// other status is the answer.
TEST(HttpGet, StatusDecidesWhenOnlyTheBodyOf200Matters) {
  struct Case {
    const char* answer;
    bool onlyBodyOf200;
    int status;  // 0: fails as kUnreadBody
  } cases[] = {
      {"HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc", false, 0},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc", true, 503},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.onlyBodyOf200 ? " (200 only)" : ""));
    AnsweringPeer server(c.answer);
    FetchOptions options;
    options.onlyBodyOf200 = c.onlyBodyOf200;
    Result<HttpResponse> out = httpGet(server.url(), HeaderSet{}, options);
    if (c.status == 0) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), ErrorKind::kUnreadBody);
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->status, c.status);
      EXPECT_EQ(out->body, "");
    }
  }
}

TEST(HttpGet, RequestErrorsNameTheURL) {
  struct Case {
    const char* url;
    ErrorKind kind;
    const char* prefix;
  } cases[] = {
      {"http://a b/x", ErrorKind::kInvalidRequest, "parse \"http://a b/x\": "},
      {"http://u:pw@[x/", ErrorKind::kInvalidRequest, "parse \"http://u:***@[x/\": "},
      {"ftp://127.0.0.1/x", ErrorKind::kNoAnswer,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", ErrorKind::kNoAnswer, "Get \"file:///etc/passwd\": unsupported"},
      {"http://u:pw@127.0.0.1:1/x", ErrorKind::kNoAnswer, "Get \"http://u:***@127.0.0.1:1/x\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<HttpResponse> out = httpGet(c.url, HeaderSet{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message().rfind(c.prefix, 0), 0u) << out.error().message();
    EXPECT_EQ(out.error().message().find("pw"), std::string::npos);
  }
}

TEST(HttpGet, BodyLimitCountsDecodedBytes) {
  // 100 bytes of "a", gzip-compressed to 24.
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\xa4\x3d\x00\x00"
                            "\x64\x7a\x70\xaf\x64\x00\x00\x00",
                            24);
  const std::string gzipHead =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 24\r\nConnection: close\r\n\r\n";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n6\r\nfghijk\r\n0\r\n\r\n";
  const std::string large = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n" +
                            std::string(3000, 'x');
  struct Case {
    const char* name;
    std::string answer;
    std::size_t limit;
    std::string want;  // the body, or the error when it is over the limit
  } cases[] = {
      {"plain, at the limit", kOk, 2, "ok"},
      {"plain, one byte over", kOk, 1, "response body exceeds 1 bytes"},
      {"gzip, decoded size at the limit", gzipHead + gzipped, 100, std::string(100, 'a')},
      {"gzip, small on the wire but over once decoded", gzipHead + gzipped, 99,
       "response body exceeds 99 bytes"},
      {"chunked, over in the second chunk", chunked, 10, "response body exceeds 10 bytes"},
      {"a limit in KiB", large, 2048, "response body exceeds 2 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringPeer server(c.answer);
    FetchOptions options;
    options.maxBodyBytes = c.limit;
    Result<HttpResponse> out = httpGet(server.url(), HeaderSet{}, options);
    if (c.want.rfind("response body exceeds", 0) != 0) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->body, c.want);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), ErrorKind::kUnreadBody);
      EXPECT_EQ(out.error().message(), c.want);
    }
  }
}

// What libcurl 7.88 lets through and the fetch refuses: framing that disagrees with itself and
// gzip bodies that are not whole. Well-formed neighbours of each fault still pass.
TEST(HttpGet, AnswersThatDisagreeWithTheirFramingFail) {
  // 100 bytes of "a": gzip header (10 bytes), deflate data (6), CRC-32 and size (8).
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\xa4\x3d\x00\x00"
                            "\x64\x7a\x70\xaf\x64\x00\x00\x00",
                            24);
  auto withBody = [](const std::string& head, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string gzip = "Content-Encoding: gzip\r\n";
  // libcurl refuses one long trailer line itself; many short ones it keeps, every one.
  std::string manyTrailers;
  while (manyTrailers.size() <= kHeaderBytesLimit) manyTrailers += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<ErrorKind> failure;  // none: the answer is read
    std::string want;  // the body, or the end of the error
  } cases[] = {
      {"Content-Length twice, the same value", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt, "ok"},
      {"Content-Length as a list of one value", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok",
       std::nullopt, "ok"},
      {"two different Content-Length values", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nokabc",
       ErrorKind::kNoAnswer, "response has conflicting Content-Length values \"2\" and \"5\""},
      {"a list of two different values", "HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\r\nokabc",
       ErrorKind::kNoAnswer, "response has conflicting Content-Length values \"2\" and \"5\""},
      {"gzip, whole", withBody(gzip, gzipped), std::nullopt, std::string(100, 'a')},
      {"x-gzip, whole", withBody("Content-Encoding: x-gzip\r\n", gzipped), std::nullopt,
       std::string(100, 'a')},
      {"gzip, cut inside the deflate data", withBody(gzip, gzipped.substr(0, 13)), ErrorKind::kUnreadBody,
       "truncated gzip data: the stream ends early"},
      {"gzip, without its trailer", withBody(gzip, gzipped.substr(0, 16)), ErrorKind::kUnreadBody,
       "truncated gzip data: the stream ends early"},
      {"gzip, cut by the server closing", "HTTP/1.1 200 OK\r\n" + gzip + "Connection: close\r\n\r\n" +
       gzipped.substr(0, 20), ErrorKind::kUnreadBody, "truncated gzip data: the stream ends early"},
      {"gzip, bytes after its end", withBody(gzip, gzipped + "xyz"), ErrorKind::kUnreadBody,
       "invalid gzip data: bytes after the end of the stream"},
      {"gzip, not gzip at all", withBody(gzip, "plain text"), ErrorKind::kUnreadBody,
       "invalid gzip data: incorrect header check"},
      {"gzip, empty body", withBody(gzip, ""), std::nullopt, ""},
      {"identity", withBody("Content-Encoding: identity\r\n", "ok"), std::nullopt, "ok"},
      {"an encoding not asked for", withBody("Content-Encoding: br\r\n", "ok"), ErrorKind::kUnreadBody,
       "unsupported Content-Encoding \"br\""},
      {"trailers under the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
       "X-Checksum: 1\r\nX-Other: 2\r\n\r\n", std::nullopt, "ok"},
      {"trailers over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
       manyTrailers + "\r\n", ErrorKind::kUnreadBody,
       "response headers and trailers exceed 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringPeer server(c.answer);
    Result<HttpResponse> out = httpGet(server.url(), HeaderSet{});
    if (!c.failure) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->body, c.want);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), *c.failure);
    const std::string& message = out.error().message();
    EXPECT_TRUE(message.size() >= c.want.size() &&
                message.compare(message.size() - c.want.size(), c.want.size(), c.want) == 0)
        << message;
  }
}

TEST(HttpGet, ASilentServerFailsAfterTheIdleLimit) {
  struct Case {
    const char* name;
    const char* answer;
    ErrorKind kind;
  } cases[] = {
      {"accepts and never answers", "", ErrorKind::kNoAnswer},
      {"stalls after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       ErrorKind::kUnreadBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server would hold on far longer than the limit.
    AnsweringPeer server(c.answer, 20'000);
    FetchOptions options;
    options.idleLimit = std::chrono::seconds(1);
    Result<HttpResponse> out = httpGet(server.url(), HeaderSet{}, options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    std::string want = "nothing received for 1 s";
    if (c.kind == ErrorKind::kNoAnswer) want = "Get \"" + server.url() + "\": " + want;
    EXPECT_EQ(out.error().message(), want);
  }
}

TEST(HttpGet, HttpsToHttpRedirectRefusedOnlyWhenAsked) {
  testing::TestCertificate cert;
  testing::ScopedEnv certFile("SSL_CERT_FILE", cert.pemFile());
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "followed");
    AnsweringPeer plain(kOk);
    AnsweringPeer secure("HTTP/1.1 302 Found\r\nLocation: " + plain.url("/asset") +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         0, cert.context());
    FetchOptions options;
    options.refuseHttpsToHttpRedirect = refuse;
    Result<HttpResponse> out = httpGet(secure.url("/release"), HeaderSet{}, options);
    if (refuse) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), ErrorKind::kRefused);
      EXPECT_EQ(out.error().message(), "Get \"" + secure.url("/release") + "\": redirect to \"" +
                                          plain.url("/asset") +
                                          "\" refused: it leaves https for plain http");
      EXPECT_EQ(plain.request(), "");
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->body, "ok");
      EXPECT_EQ(plain.request().rfind("GET /asset ", 0), 0u) << plain.request();
    }
  }
}

}  // namespace
}  // namespace zentavo::net
