#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 <-> UTF-16 for the Windows console, which takes and gives UTF-16 whatever its code
// page. Plain functions so that every platform's tests cover them.
namespace zentavo::support::utf16 {

// s as UTF-16; each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::u16string fromUtf8(std::string_view s);

// s as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string toUtf8(std::u16string_view s);

// How much of s ends on a whole character: a high surrogate at the end is left out, so that
// text read in pieces is not broken between the two halves of a pair.
size_t wholeUtf16Prefix(std::u16string_view s);

}  // namespace zentavo::support::utf16
