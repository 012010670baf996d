#include "commands/service_address.h"

#include <string>

#include "support/ascii.h"
#include "support/quote.h"

namespace zentavo::commands {
namespace {

ServiceAddress addressesFor(bool secure, std::string_view rest) {
  std::string base = std::string(rest) + "/api/v1";
  return {(secure ? "https://" : "http://") + base, (secure ? "wss://" : "ws://") + base};
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && support::asciiEqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<ServiceAddress> resolveServiceAddress(std::string_view value, std::string_view defaultHost) {
  if (value.empty()) return addressesFor(true, defaultHost);

  bool secure = false;
  std::string_view rest = value;
  if (startsWithNoCase(rest, "https://")) {
    secure = true;
    rest.remove_prefix(8);
  } else if (startsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  if (rest.find("://") != std::string_view::npos || at != std::string_view::npos ||
      rest.find_first_of("?#") != std::string_view::npos) {
    // User info may hold a password: it is not repeated.
    std::string shown(value);
    if (at != std::string_view::npos) {
      size_t userStart = static_cast<size_t>(rest.data() - value.data());
      shown.replace(userStart, at, "***");
    }
    return Error("unusable ZENTAVO_SERVICE_URL " + support::quote(shown) +
                 ": use HOST[:PORT][/PATH], http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH]");
  }
  return addressesFor(secure, rest);
}

}  // namespace zentavo::commands
