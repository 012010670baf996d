/*
 * Decides, for one request at a time, whether it goes direct or through a proxy taken from the
 * environment. ProxyEnvironment::fromProcess copies the variables into strings, and chooseProxy
 * then works from that copy alone; httpGet asks it again for each redirect, so one GET can change
 * between proxied and direct. Addresses on both sides are parsed into the same 16-byte form, so
 * different spellings of one address compare equal. A NO_PROXY entry that cannot be parsed matches
 * nothing, and the entries after it still count.
 */
#include "net/proxy_rule.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "support/ascii.h"

namespace zentavo::net {
namespace {

// The result is never null, so a std::string can be built from it directly; a variable that is
// unset under both names reads as "".
const char* envValue(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lowerName);
  return v != nullptr ? v : "";
}

// An IP address as 16 bytes; IPv4 is held in its IPv4-mapped IPv6 form.
using IpBytes = std::array<unsigned char, 16>;

// Dotted-quad IPv4 as inet_pton reads it: four decimal parts of at most 255, no leading zero.
bool parseIpv4(std::string_view s, unsigned char* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && support::isAsciiDigit(s[digits])) {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      // Checked after each digit, so value cannot overflow however long the run of digits is.
      if (++digits > 3 || value > 255) return false;
    }
    if (digits == 0 || (digits > 1 && s.front() == '0')) return false;
    out[part] = static_cast<unsigned char>(value);
    s.remove_prefix(digits);
  }
  return s.empty();
}

// IPv6 text as inet_pton reads it: groups of 1-4 hex digits, one "::" at most, a dotted-quad
// tail in place of the last two groups; no zone.
bool parseIpv6(std::string_view s, IpBytes& out) {
  IpBytes bytes{};
  size_t used = 0;
  std::optional<size_t> gap;
  if (s.rfind("::", 0) == 0) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      // A dotted tail needs four free bytes, hence used of at most 12; a plain group needs two,
      // hence 14 below.
      if (used > 12 || !parseIpv4(group, bytes.data() + used)) return false;
      used += 4;
      break;
    }
    if (group.empty() || group.size() > 4 || used > 14) return false;
    unsigned value = 0;
    for (char c : group) {
      int h = support::hexValue(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    bytes[used++] = static_cast<unsigned char>(value >> 8);
    bytes[used++] = static_cast<unsigned char>(value & 0xff);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (!s.empty() && s.front() == ':') {
      if (gap) return false;
      // Remembers the byte offset where the zeros belong. For "1::2" gap is 2 and used ends at 4,
      // so the last two bytes move to offsets 14 and 15 and offsets 2 to 13 become zero.
      gap = used;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing colon
    }
  }
  if (gap) {
    // With all 16 bytes given there is nothing left for "::" to stand for.
    if (used == 16) return false;
    // The groups after "::" move to the end; the gap between fills with zeros.
    size_t tail = used - *gap;
    // Copies from the back because source and destination can overlap; the fill must come after
    // it, as it overwrites the old place of the moved groups.
    std::copy_backward(bytes.begin() + *gap, bytes.begin() + used, bytes.end());
    std::fill(bytes.begin() + *gap, bytes.end() - tail, 0);
  } else if (used != 16) {
    return false;
  }
  out = bytes;
  return true;
}

// IPv4 is tried first and may leave some bytes written when it fails; that does no harm, since
// parseIpv6 replaces the whole array on success and nothing is returned otherwise.
std::optional<IpBytes> parseIp(std::string_view text) {
  IpBytes ip{};
  if (parseIpv4(text, ip.data() + 12)) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    return ip;
  }
  if (parseIpv6(text, ip)) return ip;
  return std::nullopt;
}

bool isV4(const IpBytes& ip) {
  static constexpr IpBytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.begin(), ip.begin() + 12, kMapped.begin());
}

bool isLoopback(const IpBytes& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IpBytes one{};
  one[15] = 1;
  return ip == one;
}

bool prefixMatches(const IpBytes& a, const IpBytes& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // A full byte while 8 or more bits remain, then only the top bits: with 4 left the mask is
    // 0xf0.
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port" -> host and port; false for a text without exactly one port part.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  // More than one colon without brackets is refused, so the caller takes a bare IPv6 address such
  // as "::1" whole, as a host without a port.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Whether one NO_PROXY entry (already trimmed and lower-cased) exempts host:port.
bool noProxyEntryMatches(std::string_view entry, const std::string& host,
                         const std::optional<IpBytes>& hostIp, const std::string& port) {
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIp(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    if (!net || bitsText.empty() || bitsText.size() > 3) return false;
    int bits = 0;
    for (char c : bitsText) {
      if (!support::isAsciiDigit(c)) return false;
      bits = bits * 10 + (c - '0');
    }
    int maxBits = isV4(*net) ? 32 : 128;
    if (bits > maxBits) return false;
    if (!hostIp || isV4(*net) != isV4(*hostIp)) return false;
    return prefixMatches(*net, *hostIp, bits + (128 - maxBits));
  }
  std::string entryHost, entryPort;
  if (!splitHostPort(entry, entryHost, entryPort)) {
    entryHost = std::string(entry);
    entryPort.clear();
  } else if (entryHost.empty()) {
    return false;
  }
  // An entry without a port, or with nothing after its colon, covers every port.
  bool portOk = entryPort.empty() || entryPort == port;
  if (auto entryIp = parseIp(entryHost)) {
    // An address entry is settled here and never reaches the suffix match meant for names.
    return hostIp && *entryIp == *hostIp && portOk;
  }
  if (entryHost.empty()) return false;
  // "*.example.com" and ".example.com" match subdomains only; "example.com" matches itself
  // and its subdomains.
  if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
  bool matchSelf = entryHost.front() != '.';
  if (matchSelf) entryHost = "." + entryHost;
  // The leading dot keeps the match on a label boundary: "example.com" covers "api.example.com"
  // but not "badexample.com". The size test must come first, or the subtraction would wrap around
  // for a shorter host.
  bool hostOk = (host.size() >= entryHost.size() &&
                 host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) ||
                (matchSelf && host == std::string_view(entryHost).substr(1));
  return hostOk && portOk;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return {envValue("HTTP_PROXY", "http_proxy"), envValue("HTTPS_PROXY", "https_proxy"),
          envValue("NO_PROXY", "no_proxy")};
}

std::string chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                        std::string_view host, std::string_view port) {
  std::string s = support::asciiLower(scheme);
  // Because one branch is a literal, the whole expression yields a temporary string, which the
  // reference keeps alive until the function returns. Any other scheme gets "" and so goes direct.
  const std::string& proxy = s == "https" ? env.httpsProxy : s == "http" ? env.httpProxy : "";
  if (proxy.empty()) return "";
  std::string h = support::asciiLower(host);
  if (h == "localhost") return "";
  auto ip = parseIp(h);
  if (ip && isLoopback(*ip)) return "";
  std::string p(port);
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = support::asciiLower(support::trimHeaderSpace(list.substr(0, comma)));
    // Moves past the entry before it is examined, so the continue below cannot loop forever on an
    // empty one, as in "a,,b".
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (noProxyEntryMatches(entry, h, ip, p)) return "";
  }
  return proxy;
}

}  // namespace zentavo::net
