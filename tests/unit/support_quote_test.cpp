/*
 * Checks how text is made fit to show in messages. quote and quoteRune enclose it and escape what
 * is unprintable or would end the quotes. escapeControls adds no quotes and leaves tabs, newlines
 * and backslashes alone, and clipServiceText escapes in that manner while limiting the length.
 */
#include <gtest/gtest.h>

#include "support/quote.h"

namespace zentavo::support {
namespace {

TEST(Quote, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"Functional", "\"Functional\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe9", "\"\\xe9\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"'", "\"'\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Here the single quote is escaped and the double quote is not, the reverse of quote. The argument
// is a code point, so 0xE9 comes out as the bytes c3 a9.
TEST(Quote, Runes) {
  EXPECT_EQ(quoteRune('x'), "'x'");
  EXPECT_EQ(quoteRune('\''), "'\\''");
  EXPECT_EQ(quoteRune('"'), "'\"'");
  EXPECT_EQ(quoteRune('\t'), "'\\t'");
  EXPECT_EQ(quoteRune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(quoteRune(0x01), "'\\x01'");
}

}  // namespace
}  // namespace zentavo::support

namespace zentavo::support {
namespace {

// The C1 literal is split after \x9b because the digits of "31m" would otherwise be read as part
// of the hex escape.
TEST(EscapeControls, ShowsControlsKeepsText) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain GV100\ttab\nline", "plain GV100\ttab\nline"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"cr\rback\\slash", "cr\\x0dback\\slash"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},    // C1 CSI
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},  // UTF-8 kept, a stray byte shown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeControls(c.in), c.want);
  }
}

// The note counts input bytes. In the last case a limit of 4 falls inside c3 a9, so the cut moves
// back to 3 and 5 of the 8 bytes are left out.
TEST(EscapeControls, ClipNotesWhatWasLeftOut) {
  EXPECT_EQ(clipServiceText("short\x1b", 10), "short\\x1b");
  EXPECT_EQ(clipServiceText("0123456789abc", 10), "0123456789 ... (3 more bytes not shown)");
  // Never cut inside a UTF-8 sequence.
  EXPECT_EQ(clipServiceText("abc\xc3\xa9xyz", 4), "abc ... (5 more bytes not shown)");
}

}  // namespace
}  // namespace zentavo::support
