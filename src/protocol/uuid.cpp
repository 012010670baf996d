/*
 * Converts UUIDs between text and 16 bytes and makes random ones. The parser picks the form from
 * the text's length alone, strips any wrapping down to the 36-character core and reads that at
 * fixed offsets; the 32-digit form is read in its own loop and returns early.
 */
#include "protocol/uuid.h"

#include <cstdint>

#include "support/ascii.h"
#include "support/quote.h"
#include "support/random_bytes.h"

namespace zentavo::protocol {
namespace {

// Leaves out untouched unless both characters are hex digits; 'A' and '7' give 10 << 4 | 7 = 0xA7.
bool hexByte(char hi, char lo, uint8_t& out) {
  int h = support::hexValue(hi), l = support::hexValue(lo);
  if (h < 0 || l < 0) return false;
  out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

}  // namespace

Result<Uuid> parseUuid(std::string_view s) {
  Uuid id;
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      // No letter of the prefix has a non-ASCII case partner, so ASCII folding is exact.
      if (!support::asciiEqualFold(s.substr(0, 9), "urn:uuid:")) {
        return Error("invalid urn prefix: " + support::quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      // The enclosing characters are braces in practice but are not examined.
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!hexByte(s[i * 2], s[i * 2 + 1], id.bytes[i])) return Error("invalid UUID format");
      }
      return id;
    default:
      return Error("invalid UUID length: " + std::to_string(s.size()));
  }
  // Whatever reaches this point is exactly 36 characters long, so these indexes and the offsets
  // below stay in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Error("invalid UUID format");
  }
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!hexByte(s[kOffsets[i]], s[kOffsets[i] + 1], id.bytes[i])) {
      return Error("invalid UUID format");
    }
  }
  return id;
}

std::string toString(const Uuid& id) {
  std::string out(36, '-');
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Byte 4 starts with pos at 8; stepping over it leaves the '-' that the string was filled
    // with.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = support::kHexDigits[id.bytes[i] >> 4];
    out[pos++] = support::kHexDigits[id.bytes[i] & 0x0F];
  }
  return out;
}

Result<Uuid> newRandomUuid() {
  Uuid id;
  if (Status st = support::fillRandom(id.bytes.data(), id.bytes.size()); !st) return st.error();
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace zentavo::protocol
