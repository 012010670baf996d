/*
 * Checks UUID parsing, printing and random generation against one another. parseUuid brings
 * several spellings to one value and toString prints that value in a single lower-case dashed
 * form, so most checks compare texts. Failures are matched by their exact message, which makes the
 * wording part of what these tests hold fixed.
 */
#include "protocol/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zentavo::protocol {
namespace {

// The length is judged first: the accepted spellings have 36, 38, 45 or 32 characters, and another
// length is reported as such. Among texts of 45, a wrong prefix has its own message; a misplaced
// dash or a non-hex digit in a text of valid length is a format error.
TEST(Uuid, ParseForms) {
  const std::string canonical = "9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48";
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses to canonical
  } cases[] = {
      {canonical, nullptr},
      {"9F1C2B7E-4A3D-4E8B-B2C6-7D5E0A1F3C48", nullptr},
      {"{" + canonical + "}", nullptr},
      {"x" + canonical + "y", nullptr},  // enclosing characters are not examined
      {"urn:uuid:" + canonical, nullptr},
      {"URN:UuId:" + canonical, nullptr},
      {"9f1c2b7e4a3d4e8bb2c67d5e0a1f3c48", nullptr},
      {"", "invalid UUID length: 0"},
      {"9f1c2b7e", "invalid UUID length: 8"},
      {canonical + "0", "invalid UUID length: 37"},
      {"urn:uuid:" + canonical + "}", "invalid UUID length: 46"},
      {"urn:uuix:" + canonical, "invalid urn prefix: \"urn:uuix:\""},
      {"urn\tuuid:" + canonical, "invalid urn prefix: \"urn\\tuuid:\""},
      {"\xE9rn:uuid:" + canonical, "invalid urn prefix: \"\\xe9rn:uuid:\""},
      {"9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c4g", "invalid UUID format"},
      {"9f1c2b7e_4a3d-4e8b-b2c6-7d5e0a1f3c48", "invalid UUID format"},
      {"9f1c2b7e-4a3d-4e8b-b2c67-d5e0a1f3c48", "invalid UUID format"},
      {"{9f1c2b7e-4a3d-4e8b-b2c6+7d5e0a1f3c48}", "invalid UUID format"},
      {"9f1c2b7e4a3d4e8bb2c67d5e0a1f3c4-", "invalid UUID format"},
      {" f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Uuid> r = parseUuid(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(toString(*r), canonical);
    }
  }
}

TEST(Uuid, NilRoundTrip) {
  Result<Uuid> nil = parseUuid("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.ok());
  EXPECT_TRUE(nil->isNil());
  EXPECT_EQ(*nil, Uuid{});
  EXPECT_EQ(toString(Uuid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RandomAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<Uuid> id = newRandomUuid();
    ASSERT_TRUE(id.ok()) << id.error().message();
    std::string text = toString(*id);
    // Index 14 opens the third group (8+1+4+1) and holds the version digit; index 19 opens the
    // fourth, where the variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    Result<Uuid> back = parseUuid(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *id);
    seen.insert(text);
  }
  // A repeated UUID would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zentavo::protocol
