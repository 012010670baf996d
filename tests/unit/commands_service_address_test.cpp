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

}  // namespace
}  // namespace zentavo::commands
