#include <gtest/gtest.h>

#include "commands/service_address.h"

namespace zentavo::commands {
namespace {

TEST(ServiceAddress, AcceptedForms) {
  struct Case {
    std::string_view value, api, ws;
  } cases[] = {
      {"", "https://api.example/api/v1", "wss://api.example/api/v1"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/api/v1", "ws://127.0.0.1:8080/api/v1"},
      // A trailing slash or a path prefix is kept as it stands.
      {"host/prefix/", "http://host/prefix//api/v1", "ws://host/prefix//api/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/v1", "ws://127.0.0.1:8080/api/v1"},
      {"HTTPS://svc.example:8443/p", "https://svc.example:8443/p/api/v1", "wss://svc.example:8443/p/api/v1"},
      {"   ", "http://   /api/v1", "ws://   /api/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = resolveServiceAddress(c.value, "api.example");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->apiBase, c.api);
    EXPECT_EQ(got->webSocketBase, c.ws);
  }
}

TEST(ServiceAddress, RefusedForms) {
  for (std::string_view value : {"ws://127.0.0.1:8080", "ftp://host", "http://ws://host", "user@host",
                                 "https://user:pw@host/x", "host?x=1", "host/#frag"}) {
    SCOPED_TRACE(value);
    auto got = resolveServiceAddress(value, "api.example");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().message().starts_with("unusable ZENTAVO_SERVICE_URL \"")) << got.error().message();
    EXPECT_NE(got.error().message().find("https://HOST[:PORT][/PATH]"), std::string::npos);
  }
  // A password in user info is not repeated.
  EXPECT_EQ(resolveServiceAddress("https://u:s3cret@host/x", "x").error().message().substr(0, 49),
            "unusable ZENTAVO_SERVICE_URL \"https://***@host/x\"");
  // An "@" after the host is part of the path, not user info.
  EXPECT_TRUE(resolveServiceAddress("host/a@b", "x").ok());
}

// Forms that parse but are never a service's address: each is refused, of the kind that gives
// exit status 2, and a port alone is answered with the address it likely meant.
TEST(ServiceAddress, MistakenForms) {
  constexpr std::string_view kForms =
      ": use HOST[:PORT][/PATH], http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH]";
  struct Case {
    std::string_view value, shown, hint;
  } cases[] = {
      {"8080", R"("8080")", "; did you mean localhost:8080?"},
      {"http://8080/p", R"("http://8080/p")", "; did you mean localhost:8080?"},
      {"8080:90", R"("8080:90")", ""},
      {"123456", R"("123456")", ""},
      {"0", R"("0")", ""},
      {"localhost:", R"("localhost:")", ""},
      {"https://host:/x", R"("https://host:/x")", ""},
      {"[::1]:", R"("[::1]:")", ""},
      {"host:0", R"("host:0")", ""},
      {"host:65536", R"("host:65536")", ""},
      {"[::1]:99999", R"("[::1]:99999")", ""},
      {"host:0000080000", R"("host:0000080000")", ""},
      {" localhost:8080", R"(" localhost:8080")", ""},
      {"localhost:8080\t", R"("localhost:8080\t")", ""},
      {"localhost\n", R"("localhost\n")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = resolveServiceAddress(c.value, "api.example");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "unusable ZENTAVO_SERVICE_URL " + std::string(c.shown) + std::string(kForms) + std::string(c.hint));
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidRequest);
  }
  // Near misses that are addresses all the same.
  for (std::string_view value : {"host:65535", "host:1", "127.0.0.1", "[::1]:8080", "8080.example", "h0st:80/8080"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(resolveServiceAddress(value, "api.example").ok());
  }
}

}  // namespace
}  // namespace zentavo::commands
