#pragma once

#include <string>
#include <string_view>

// ASCII letter case, as protocols define it (header names, schemes, hosts, URN prefixes):
// bytes outside A-Z and a-z are compared and copied unchanged.
namespace zentavo::support {

inline char asciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
