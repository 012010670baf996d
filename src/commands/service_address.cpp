/*
 * Turns the value of ZENTAVO_SERVICE_URL into the HTTP and WebSocket base addresses. An empty
 * value takes the default host at once; otherwise the scheme is split off, forms that cannot be a
 * plain host and path are refused, and likely slips are looked for last. The views taken along the
 * way all point into the caller's value, which the masking of user info relies on.
 */
#include "commands/service_address.h"

#include <optional>
#include <string>

#include "support/ascii.h"
#include "support/quote.h"

namespace zentavo::commands {
namespace {

ServiceAddress addressesFor(bool secure, std::string_view rest) {
  std::string base = std::string(rest) + "/api/v1";
  return {(secure ? "https://" : "http://") + base, (secure ? "wss://" : "ws://") + base};
}

constexpr std::string_view kBlanks = " \t\n\r\v\f";

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Error unusable(std::string_view shown, std::string_view hint = {}) {
  std::string message = "unusable ZENTAVO_SERVICE_URL " + support::quote(shown) +
                        ": use HOST[:PORT][/PATH], http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH]";
  if (!hint.empty()) message.append("; ").append(hint);
  return Error(std::move(message), ErrorKind::kInvalidRequest);
}

// Forms that parse but are never a service's address, each a likely slip: blanks around the
// value, a host of digits only (a port alone: "8080" would dial 0.0.31.144), an empty port, a
// port out of range. Returns the hint to add ("" for none), or nothing for a usable form.
std::optional<std::string> mistakenForm(std::string_view value, std::string_view authority) {
  if (value.find_first_not_of(kBlanks) == std::string_view::npos) return std::nullopt;  // fails later
  if (kBlanks.find(value.front()) != std::string_view::npos ||
      kBlanks.find(value.back()) != std::string_view::npos) {
    // An empty string still means a mistake, only without a hint; nullopt alone lets the value
    // through.
    return std::string();
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    // "[::1]:8080" splits into host "[::1]" and port "8080"; the colons inside the brackets are
    // not separators.
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos &&
                                                 authority.find(':', colon + 1) == std::string_view::npos) {
    // Reached only with exactly one colon, so an IPv6 address without brackets is not cut into
    // host and port.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (allDigits(host)) {
    // The length is tested first, which keeps std::stoul from throwing on a long run of digits.
    // "8080" earns the localhost hint; "70000" and "8080:90" are refused without one.
    if (port || host.size() > 5 || std::stoul(std::string(host)) == 0 || std::stoul(std::string(host)) > 65535) {
      return std::string();
    }
    return "did you mean localhost:" + std::string(host) + "?";
  }
  if (port && port->empty()) return std::string();
  if (port && allDigits(*port) &&
      (port->size() > 5 || std::stoul(std::string(*port)) == 0 || std::stoul(std::string(*port)) > 65535)) {
    return std::string();
  }
  return std::nullopt;
}

}  // namespace

Result<ServiceAddress> resolveServiceAddress(std::string_view value, std::string_view defaultHost) {
  if (value.empty()) return addressesFor(true, defaultHost);

  bool secure = false;
  std::string_view rest = value;
  if (support::asciiStartsWithFold(rest, "https://")) {
    secure = true;
    rest.remove_prefix(8);
  } else if (support::asciiStartsWithFold(rest, "http://")) {
    rest.remove_prefix(7);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last @ is taken, so one inside the user info is masked along with it.
  size_t at = authority.rfind('@');
  if (rest.find("://") != std::string_view::npos || at != std::string_view::npos ||
      rest.find_first_of("?#") != std::string_view::npos) {
    // User info may hold a password: it is not repeated.
    std::string shown(value);
    if (at != std::string_view::npos) {
      size_t userStart = static_cast<size_t>(rest.data() - value.data());
      shown.replace(userStart, at, "***");
    }
    return unusable(shown);
  }
  if (std::optional<std::string> hint = mistakenForm(value, authority); hint) {
    return unusable(value, *hint);
  }
  return addressesFor(secure, rest);
}

}  // namespace zentavo::commands
