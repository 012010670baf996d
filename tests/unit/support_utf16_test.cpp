/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, the replacement of malformed
 * input by U+FFFD, and the prefix length that avoids cutting a surrogate pair in two.
 */
#include "support/utf16.h"

#include <gtest/gtest.h>

namespace zentavo::support::utf16 {
namespace {

struct Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf16, RoundTripsEveryEncodingLength) {
  // The row with a NUL gives its length, since a string built from the bare literal would stop
  // there.
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii with line feed", "a\nb", u"a\nb"},
      {"two bytes", "\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20ac"},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(toUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf16, ReplacesWhatIsNotUnicode) {
  // Each undecodable byte here yields its own U+FFFD: E2 82 gives two, ED A0 80 gives three.
  const Case toWide[] = {
      {"lone continuation byte", "a\x80z", u"a\ufffdz"},
      {"truncated sequence at the end", "a\xE2\x82", u"a\ufffd\ufffd"},
      {"overlong slash", "\xC0\xAF", u"\ufffd\ufffd"},
      {"encoded surrogate", "\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : toWide) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromUtf8(c.utf8), c.utf16);
  }
  // A lone surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(toUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(toUtf8(u"\xDC00"), "\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(u"\xD83D"), "\xEF\xBF\xBD");
}

TEST(Utf16, WholePrefixHoldsBackOnlyAnOpenPair) {
  EXPECT_EQ(wholeUtf16Prefix(u""), 0u);
  EXPECT_EQ(wholeUtf16Prefix(u"ab"), 2u);
  // A trailing high surrogate may be completed by the next unit, so it is held back: 1 of 2 units.
  EXPECT_EQ(wholeUtf16Prefix(u"a\xD83D"), 1u);
  EXPECT_EQ(wholeUtf16Prefix(u"\U0001F600"), 2u);
  // Nothing that follows can complete a lone low surrogate, so it is counted.
  EXPECT_EQ(wholeUtf16Prefix(u"a\xDE00"), 2u);
}

}  // namespace
}  // namespace zentavo::support::utf16
