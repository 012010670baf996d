/*
 * Checks header names and values byte by byte, and builds the canonical key that lets HeaderSet
 * find a valid name whatever its case.
 */
#include "net/header_set.h"

#include "support/ascii.h"

namespace zentavo::net {

bool isTokenChar(unsigned char c) {
  if (support::isAsciiAlnum(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    // Bytes from 0x80 up pass, and so does an empty value.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? support::asciiToUpper(c) : support::asciiToLower(c);
    // For "x-cli", x becomes X, the hyphen sets upper again, c becomes C, and "li" stays lower.
    upper = c == '-';
  }
  return out;
}

}  // namespace zentavo::net
