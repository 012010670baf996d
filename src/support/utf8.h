#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 encoding, decoding and repair, shared by quoting, the JSON writer and reader and the WebSocket.
namespace zentavo::support::utf8 {

// Length of the valid UTF-8 sequence that starts at p (n bytes available), storing its code
// point in cp; 0 when the byte at p does not start one (overlong forms, surrogates, values
// above U+10FFFF and truncated sequences included). Matches a decoder that takes one byte
// at a time as invalid, so the caller replaces each such byte by itself.
inline size_t decode(const unsigned char* p, size_t n, char32_t& cp) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = p[i];
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Writes cp (at most U+10FFFF) as UTF-8 at out, which has room for 4 bytes; returns the end.
inline char* encode(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | cp >> 6);
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | cp >> 12);
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | cp >> 18);
    *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

inline void append(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(encode(bytes, cp) - bytes));
}

// Whether s is entirely valid UTF-8.
bool valid(std::string_view s);

// s with each byte that is not part of a valid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

}  // namespace zentavo::support::utf8
