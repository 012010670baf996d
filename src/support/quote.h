#pragma once

#include <string>
#include <string_view>

namespace zentavo {

// s between double quotes with quotes, backslashes, control and non-printing characters
// escaped (\a \b \f \n \r \t \v, \xHH for other control bytes and bytes that are not UTF-8,
// \uHHHH / \UHHHHHHHH for other non-printing characters). Printable UTF-8 passes unchanged.
std::string quote(std::string_view s);

// One character between single quotes, escaped by the same rules.
std::string quoteRune(char32_t r);

}  // namespace zentavo
