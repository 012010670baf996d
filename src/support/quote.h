#pragma once

#include <string>
#include <string_view>

namespace zentavo::support {

// s between double quotes with quotes, backslashes, control and non-printing characters
// escaped (\a \b \f \n \r \t \v, \xHH for other control bytes and bytes that are not UTF-8,
// \uHHHH / \UHHHHHHHH for other non-printing characters). Printable UTF-8 passes unchanged.
std::string quote(std::string_view s);

// One character between single quotes, escaped by the same rules.
std::string quoteRune(char32_t r);

// Text from a peer made safe to show in a terminal: control characters other than tab and
// line feed (C0, DEL, C1) become \xHH / \u00HH and bytes that are not UTF-8 become \xHH, so no
// escape sequence reaches the terminal. Everything else, backslashes included, is unchanged.
std::string escapeControls(std::string_view text);

// escapeControls of at most the first limit bytes of text; when text is longer, a note of how
// many bytes were left out follows: " ... (N more bytes not shown)".
std::string clipServiceText(std::string_view text, size_t limit);

}  // namespace zentavo::support
