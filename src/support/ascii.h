#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The character and string helpers every layer shares. ASCII classes and letter case, as
// protocols define them (header names, schemes, hosts, URN prefixes, versions): bytes outside
// A-Z, a-z and 0-9 belong to no class and are compared and copied unchanged, whatever the locale.
namespace zentavo::support {

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isAsciiAlnum(char c) { return isAsciiDigit(c) || isAsciiLetter(c); }
// A hex digit as the project writes them: 0-9 and a-f only.
inline bool isLowerHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

inline char asciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiToLower(c);
  return out;
}

inline bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiToLower(a[i]) != asciiToLower(b[i])) return false;
  }
  return true;
}

inline bool asciiStartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiEqualFold(s.substr(0, prefix.size()), prefix);
}

// The pieces of s between each sep: n separators give n + 1 pieces, empty ones included.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Hex digits as the project writes them: lower case.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// bytes as lower-case hex, two digits each.
inline std::string hexText(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// The value of one hex digit, either case; -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at p (a JSON \u escape's); false when one is not a hex digit.
inline bool hexValue4(const char* p, unsigned& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hexValue(p[k]);
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// White space as JSON and base64 texts have it: blank, tab, line feed, carriage return.
inline bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// s without leading blanks and tabs and without trailing blanks, tabs, CR and LF: the white
// space around header values and environment lists.
inline std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace zentavo::support
