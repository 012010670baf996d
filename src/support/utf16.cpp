/*
 * Converts between UTF-8 and UTF-16 by way of code points, putting U+FFFD in place of malformed
 * input so that a conversion never fails. A caller reading UTF-16 in pieces trims each with the
 * prefix function first, and carries the remainder over.
 */
#include "support/utf16.h"

#include "support/utf8.h"

namespace zentavo::support::utf16 {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string fromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    char32_t cp;
    size_t len = utf8::decode(p + i, n - i, cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    i += len;
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D and the lower ten bits 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (isHigh(u) && i + 1 < s.size() && isLow(s[i + 1])) {
      utf8::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      utf8::append(out, kReplacement);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

size_t wholeUtf16Prefix(std::u16string_view s) {
  // At most one unit is held back, so a lone high surrogate yields 0.
  return !s.empty() && isHigh(s.back()) ? s.size() - 1 : s.size();
}

}  // namespace zentavo::support::utf16
