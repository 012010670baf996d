/*
 * Checks that a comma-separated string of name=milliseconds pairs overrides the timing fields of a
 * WebSocketLimits, that a bad value or an unknown name gives an error quoting the offending part,
 * and that a default-constructed object holds the product's timings.
 */
#include "net/websocket_limits.h"

#include <gtest/gtest.h>

namespace zentavo::net {
namespace {

using std::chrono::milliseconds;

TEST(ApplyTestTiming, SetsWhatItNamesAndRefusesTheRest) {
  WebSocketLimits limits;
  ASSERT_TRUE(applyTestTiming("ping=500,noanswer=2000,stall=1500,attempt=100,connect=900", limits));
  EXPECT_EQ(limits.connect, milliseconds(900));
  EXPECT_EQ(limits.pingInterval, milliseconds(500));
  EXPECT_EQ(limits.noAnswer, milliseconds(2000));
  EXPECT_EQ(limits.sendStall, milliseconds(1500));
  EXPECT_EQ(limits.connectAttemptDelay, milliseconds(100));
  // No pair in the string names the message size, so it must still hold its default.
  EXPECT_EQ(limits.maxMessageSize, kMaxMessageSize);

  struct Case {
    const char* settings;
    const char* error;
  } cases[] = {
      {"ping=0", "ZENTAVO_TEST_TIMING: bad value in \"ping=0\""},
      {"ping=5x", "ZENTAVO_TEST_TIMING: bad value in \"ping=5x\""},
      {"ping", "ZENTAVO_TEST_TIMING: bad value in \"ping\""},
      {"pong=5", "ZENTAVO_TEST_TIMING: unknown name \"pong\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The failing calls share one limits object; the error alone is checked, so what a refused
    // string leaves in limits is not pinned down here.
    Status st = applyTestTiming(c.settings, limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The product's defaults are the stated ones.
  WebSocketLimits product;
  EXPECT_EQ(product.pingInterval, std::chrono::seconds(30));
  EXPECT_EQ(product.noAnswer, std::chrono::seconds(120));
  EXPECT_EQ(product.sendStall, std::chrono::seconds(60));
  EXPECT_EQ(product.connectAttemptDelay, milliseconds(250));
  EXPECT_EQ(product.connect, std::chrono::seconds(30));
}

}  // namespace
}  // namespace zentavo::net
