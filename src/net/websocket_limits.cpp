/*
 * Turns a comma-separated list of name=milliseconds items into changes to a caller's limits, one
 * item at a time from the left.
 */
#include "net/websocket_limits.h"

#include <charconv>
#include <string>

namespace zentavo::net {

Status applyTestTiming(std::string_view settings, WebSocketLimits& limits) {
  // Items take effect as they are read, so after a failure the earlier ones stay set:
  // "ping=500,stall=x" changes pingInterval and then fails. A trailing comma is accepted.
  while (!settings.empty()) {
    std::size_t comma = settings.find(',');
    std::string_view item = settings.substr(0, comma);
    settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    std::size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value has to be a number, so "500ms", "0" and a name without '=' fail. This comes
    // before the name check.
    if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) {
      return Error("ZENTAVO_TEST_TIMING: bad value in \"" + std::string(item) + "\"");
    }
    std::chrono::milliseconds d(ms);
    if (name == "ping") {
      limits.pingInterval = d;
    } else if (name == "noanswer") {
      limits.noAnswer = d;
    } else if (name == "stall") {
      limits.sendStall = d;
    } else if (name == "attempt") {
      limits.connectAttemptDelay = d;
    } else if (name == "connect") {
      limits.connect = d;
    } else {
      return Error("ZENTAVO_TEST_TIMING: unknown name \"" + std::string(name) + "\"");
    }
  }
  return {};
}

}  // namespace zentavo::net
