/*
 * Turns text and single characters into forms fit for display, in two styles. The quoting style
 * decodes the input one character at a time and passes each through a shared escaper, which
 * differs between strings and single characters only in the delimiter it escapes. The display
 * style adds no quotes and rewrites just control characters and undecodable bytes; clipping
 * shortens the text first, then hands the kept part to it. Both loops treat a decoded length of 0
 * as one bad byte, so they advance on every pass.
 */
#include "support/quote.h"

#include <cstdint>
#include <string>

#include "support/ascii.h"
#include "support/utf8.h"

namespace zentavo::support {
namespace {


// Printable: graphic characters and the ASCII space. Other spaces, controls, format
// characters and non-characters are escaped.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  // The mask ignores the lowest bit, so the last two code points of every plane match: 0x1FFFE and
  // 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xF0000) return false;                     // private use planes
  if (r >= 0xE0000 && r <= 0xE007F) return false;     // tags
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(v >> (4 * i)) & 0xF]);
}

void appendEscaped(std::string& out, char32_t r, char quoteChar) {
  // Tested before isPrint, which accepts both the delimiter and the backslash and would let them
  // through bare.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    utf8::append(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r;
    size_t n = utf8::decode(reinterpret_cast<const unsigned char*>(s.data()), s.size(), r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    appendEscaped(out, r, '"');
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

std::string quoteRune(char32_t r) {
  std::string out = "'";
  appendEscaped(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t r;
    size_t n = utf8::decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), r);
    // n == 0 is tested first, so r counts only after a successful decode. The controls matched
    // here take one byte in UTF-8, so text[0] is the whole character and one byte is removed in
    // either case.
    if (n == 0 || r < 0x20 || r == 0x7F) {
      if (n == 0 || (r != '\t' && r != '\n')) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(text[0]), 2);
      } else {
        out.push_back(static_cast<char>(r));
      }
      text.remove_prefix(1);
      continue;
    }
    if (r >= 0x80 && r <= 0x9F) {
      out += "\\u00";
      appendHex(out, r, 2);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string clipServiceText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return escapeControls(text);
  // Cut at a character boundary so the kept part does not end in a broken sequence.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // With a limit of 4, "abc€d" (7 bytes) has a continuation byte at index 4, so cut steps back to
  // 3 and the note reports 4 bytes. The limit counts input bytes; escaping can make the result
  // longer.
  std::string out = escapeControls(text.substr(0, cut));
  out += " ... (" + std::to_string(text.size() - cut) + " more bytes not shown)";
  return out;
}

}  // namespace zentavo::support
