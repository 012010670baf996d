/*
 * Checks how JSON text becomes response, accelerator-list and language-version records, largely
 * through tables of input and expected result. readResponse is held to fixed values first,
 * including which fault is reported when a message has several. The two settings readers follow;
 * they refuse text after the value, which readResponse ignores. ResponseReader is then compared
 * with itself: readFast with readGeneral, and readInPlace with read. Its views may point into the
 * message or into the reader's own storage, so the tests finish with one message's views before
 * the same reader takes the next.
 */
#include "protocol/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/uuid.h"

namespace zentavo::protocol {
namespace {

// Lower case without braces, the form toString gives back. Tests below also rely on its first
// digit being 9 and on its length of 36.
constexpr const char* kId = "9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48";

// One row of the response table. A null error means the read must succeed; rows that must fail
// leave the four expected fields empty, since those are not compared.
struct ResponseCase {
  const char* name;
  std::string message;
  // Expected on success; error text when the message must fail ("*" = any message).
  std::string submissionId;
  std::string status, type, output;
  const char* error = nullptr;
};

// Pins down the lenient side of the reader as well as its errors. A repeated member takes the
// later string, but a later null leaves the earlier one standing: status "a" then null stays "a".
// Keys match in any case, so OUTPUT after output replaces it. Each byte that is not valid UTF-8
// becomes its own U+FFFD: the bytes E9 E2 82 between a and z give three. Reading stops after the
// first value, so junk behind it does no harm.
TEST(JsonReader, ResponseRules) {
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string id = kId;
  const ResponseCase cases[] = {
      {"example", R"({"submissionId":")" + id + R"(","status":"running","type":"stdout","output":"hi\n"})",
       id, "running", "stdout", "hi\n"},
      {"missing id", R"({"status":"done"})", nil, "done", "", ""},
      {"null id", R"({"submissionId":null,"output":null})", nil, "", "", ""},
      {"nil id text", R"({"submissionId":")" + nil + R"("})", nil, "", "", ""},
      {"upper-case id", R"({"submissionId":"9F1C2B7E-4A3D-4E8B-B2C6-7D5E0A1F3C48"})", id, "", "", ""},
      {"braced id", R"({"submissionId":"{)" + id + R"(}"})", id, "", "", ""},
      {"null message", "null", nil, "", "", ""},
      {"blank around", " \t\r\n{\"type\":\"stderr\"} \n", nil, "", "stderr", ""},
      {"keys any case", R"({"Output":"a","STATUS":"s","tYpE":"t","SUBMISSIONID":")" + id + "\"}", id, "s", "t", "a"},
      {"long s folds to s", "{\"\xC5\xBFtatus\":\"x\"}", nil, "x", "", ""},
      {"exact key beats folded", R"({"output":"exact","OUTPUT":"folded"})", nil, "", "", "folded"},
      {"later duplicate wins", R"({"status":"a","status":"b"})", nil, "b", "", ""},
      {"later null keeps value", R"({"status":"a","status":null})", nil, "a", "", ""},
      {"unknown members skipped", R"({"x":{"status":1,"y":[1,{"z":null}]},"output":"o","n":[[]],"b":true,"f":-1.5e300})",
       nil, "", "", "o"},
      {"deep unknown member", R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"output":"o"})",
       nil, "", "", "o"},
      {"first value only", R"({"output":"one"}{"output":"two"})", nil, "", "", "one"},
      {"garbage after value", R"({"output":"one"} trailing junk)", nil, "", "", "one"},
      {"escapes decoded", R"({"output":"\u00e9\t\"\/\ud83d\ude00"})", nil, "", "", "\xC3\xA9\t\"/\xF0\x9F\x98\x80"},
      {"escaped key", R"({"st\u0061tus":"k"})", nil, "k", "", ""},
      {"invalid UTF-8 per byte", "{\"output\":\"a\xE9\xE2\x82z\"}", nil, "", "",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"lone high surrogate", R"({"output":"a\ud800b"})", nil, "", "", "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", R"({"output":"\udc00"})", nil, "", "", "\xEF\xBF\xBD"},
      {"high then non-low", R"({"output":"\uD800\u0041"})", nil, "", "", "\xEF\xBF\xBD" "A"},
      {"high then pair", R"({"output":"\ud800\ud83d\ude00"})", nil, "", "", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"({"output":"\\ud800"})", nil, "", "", "\\ud800"},
      {"empty", "", "", "", "", "", "unexpected EOF"},
      {"blank", " \n\t ", "", "", "", "", "unexpected EOF"},
      {"truncated", R"({"status":"run)", "", "", "", "", "unexpected EOF"},
      {"ends in a backslash", R"({"status":"run\)", "", "", "", "", "unexpected EOF"},
      {"empty id", R"({"submissionId":""})", "", "", "", "", "invalid UUID length: 0"},
      {"id with g", R"({"submissionId":"9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c4g"})", "", "", "", "", "invalid UUID format"},
      {"uuid fault beats earlier type fault", R"({"status":1,"submissionId":"x"})", "", "", "", "", "invalid UUID length: 1"},
      {"status number", R"({"status":1})", "", "", "", "", "*"},
      {"output object", R"({"output":{}})", "", "", "", "", "*"},
      {"type array", R"({"type":["a"]})", "", "", "", "", "*"},
      {"id bool", R"({"submissionId":true})", "", "", "", "", "*"},
      {"array message", R"([{"status":"x"}])", "", "", "", "", "*"},
      {"string message", R"("status")", "", "", "", "", "*"},
      {"number message", "42", "", "", "", "", "*"},
      {"syntax error", R"({"status" "x"})", "", "", "", "", "*"},
      {"trailing comma", R"({"status":"x",})", "", "", "", "", "*"},
      {"syntax error beats uuid fault", R"({"submissionId":"","x":tru})", "", "", "", "", "*"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so a nil id or an empty field in the result cannot be left over
    // from the row before.
    Response r;
    Status st = readResponse(c.message, r);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      // With "*" the exact words are left open, but there must be some, and they must not speak of
      // a UUID. That is what proves the order of faults in the last row: the empty id comes first
      // in the text, yet the broken literal tru is what gets reported.
      if (std::string(c.error) != "*") {
        EXPECT_EQ(st.error().message(), c.error);
      } else {
        EXPECT_NE(st.error().message(), "");
        EXPECT_EQ(st.error().message().find("UUID"), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Compared as text, so the upper-case and braced spellings must come out in the one lower-case
    // form.
    EXPECT_EQ(toString(r.SubmissionID), c.submissionId);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Output, c.output);
  }
}

// A missing member, a null member and a whole body of null all read as an empty list. A null
// element keeps its place as an empty string, so ["a",null,"b"] has three entries. A second list
// replaces the first instead of adding to it, and a later null empties it, unlike the string
// members of a response. One element of a wrong type fails the whole body.
TEST(JsonReader, AcceleratorListBodies) {
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> list;  // nullopt: must fail
  } cases[] = {
      {R"({"accelerators":["GTX TITAN X","GV100"]})", std::vector<std::string>{"GTX TITAN X", "GV100"}},
      {" {\"accelerators\":[\"A\"]}\r\n\t ", std::vector<std::string>{"A"}},
      {R"({"accelerators":null})", std::vector<std::string>{}},
      {R"({})", std::vector<std::string>{}},
      {"null", std::vector<std::string>{}},
      {R"({"accelerators":[]})", std::vector<std::string>{}},
      {R"({"accelerators":["a",null,"b"]})", std::vector<std::string>{"a", "", "b"}},
      {R"({"ACCELERATORS":["x"],"other":[1,2]})", std::vector<std::string>{"x"}},
      {R"({"accelerators":["a","b"],"accelerators":["c"]})", std::vector<std::string>{"c"}},
      {R"({"accelerators":["a"],"accelerators":null})", std::vector<std::string>{}},
      {"{\"accelerators\":[\"\\u00e9\xE9\"]}", std::vector<std::string>{"\xC3\xA9\xEF\xBF\xBD"}},
      {R"({"accelerators":["a",1]})", std::nullopt},
      {R"({"accelerators":["a",["b"]]})", std::nullopt},
      {R"({"accelerators":"a"})", std::nullopt},
      {R"({"accelerators":{}})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"({"accelerators":[]} x)", std::nullopt},
      {R"({"accelerators":[]}{})", std::nullopt},
      {R"({"accelerators":[})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<AcceleratorListResponse> r = readAcceleratorList(c.body);
    // For a body that must fail, the failure itself is enough here; the wording is checked in the
    // tests further down.
    if (!c.list) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Accelerators, *c.list);
  }
}

// Same rules for a single string: null or no member gives an empty version, unknown members are
// skipped, and a number is refused even though it looks like a version. A second value after the
// object fails the body.
TEST(JsonReader, LanguageVersionBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"version":"12.4"})", "12.4"},
      {R"({"Version":"11.0","extra":{"a":[]}})", "11.0"},
      {R"({"version":null})", ""},
      {R"({})", ""},
      {"null", ""},
      {R"({"version":12.4})", std::nullopt},
      {R"({"version":"1"} 2)", std::nullopt},
      {"12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<GetLanguageVersionResponse> r = readLanguageVersion(c.body);
    if (!c.version) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Version, *c.version);
  }
}

TEST(JsonReader, EmptyOrTruncatedSettingsBody) {
  // Nothing at all, blanks only, and a text cut off after the colon must be told apart from bad
  // syntax by one shared message. readResponse words the same condition as "unexpected EOF".
  for (const char* body : {"", "  \n", R"({"version":)"}) {
    SCOPED_TRACE(body);
    Result<GetLanguageVersionResponse> v = readLanguageVersion(body);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "unexpected end of JSON input");
    Result<AcceleratorListResponse> a = readAcceleratorList(body);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), "unexpected end of JSON input");
  }
}

// The words of a wrong JSON type name the member and what it must hold, whichever record.
TEST(JsonReader, WrongTypeNamesTheMember) {
  // These helpers take the error without testing for one, so pass them only bodies that must fail.
  auto list = [](std::string_view body) { return readAcceleratorList(body).error().message(); };
  auto version = [](std::string_view body) { return readLanguageVersion(body).error().message(); };
  auto response = [](std::string_view body) {
    Response r;
    return readResponse(body, r).error().message();
  };
  EXPECT_EQ(list(R"({"accelerators":["a",1]})"),
            R"(cannot read a JSON number as an element of "accelerators")");
  // The body spells the key with a capital A; the message shows the record's own spelling, not the
  // one that was sent.
  EXPECT_EQ(list(R"({"Accelerators":"a"})"),
            R"(cannot read a JSON string as the value of "accelerators", which must be an array)");
  EXPECT_EQ(list(R"(["a"])"), "cannot read a JSON array as an object");
  EXPECT_EQ(version(R"({"version":12.4})"),
            R"(cannot read a JSON number as the value of "version", which must be a string)");
  EXPECT_EQ(response(R"({"output":["x"]})"),
            R"(cannot read a JSON array as the value of "output", which must be a string)");
  // A value the field cannot hold (a malformed ID) is reported before a wrong type.
  EXPECT_EQ(response(R"({"status":true,"submissionId":"nope"})"), response(R"({"submissionId":"nope"})"));
}

}  // namespace
}  // namespace zentavo::protocol

namespace zentavo::protocol {
namespace {

// The id goes in as it is, with no check or escaping, so callers can pass braced or malformed ids
// but must not pass a quote or a backslash that would break the JSON.
std::string idMessage(const std::string& id) {
  return R"({"submissionId":")" + id + R"(","status":"running","type":"stdout","output":"x"})";
}

// The fast path must take the messages a stream is made of, and read them exactly as the
// general parser does; everything else it leaves to the general parser.
TEST(ResponseReader, FastPathAgreesWithTheGeneralParser) {
  const std::string id = kId;
  const std::string taken[] = {
      idMessage(id),
      R"({"status":"completed"})",
      "{}",
      " \r\n{ \"output\" : \"a\" , \"type\" : null }\t",
      R"({"output":"tab\there \"q\" \\ \/ \b\f\n\r \u003c\u003e\u0026 \u00e9\u20ac"})",
      R"({"output":"\ud83d\ude00 \ud800 \udc00x \uD800\uD83D\uDE00 \ud800\\ud800"})",
      R"({"output":"\u0000"})",
      // Decoded text outgrowing the reader's first buffer, which starts near the string's size.
      R"({"output":"\n)" + std::string(300, 'x') + "\xC3\\u00e9" + std::string(100, '\xFF') + R"("})",
      R"({"output":"\udbff\udfff \udbff\udc00 \ud7ff\ue000 \udfff\udbff"})",
      "{\"output\":\"ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
      "{\"output\":\"bad \xC3\x28 \xE2\x82 \xED\xA0\x80 \xC0\xAF \xF5\x80\x80\x80 \xC3\"}",
      "{\"output\":\"\xE2\x82\\u0041\"}",
      R"({"output":"a","OUTPUT":"b","output":null,"Status":"s"})",
      // Split after \xAA, which would otherwise take the 'e' into its escape.
      "{\"\xC5\xBFtatus\":\"long s\",\"\xE2\x84\xAA"  // NOLINT(bugprone-suspicious-missing-comma)
      "ey\":\"kelvin, unknown\"}",
      "{\"unknown\":\"\\u00e9\",\"x\xFF\":null,\"status\":\"s\"}",
      R"({"submissionId":null,"submissionId":")" + id + R"("})",
      R"({"submissionId":"\u0039)" + id.substr(1) + R"("})",
      R"({"output":"one"} {"output":"two")",
      R"({"output":"one"}])",
  };
  for (const std::string& message : taken) {
    SCOPED_TRACE(message);
    // Two readers, because a view may point into its reader's storage: with a single one, the
    // second read could overwrite what f still shows.
    ResponseReader fast, general;
    ResponseView f, g;
    // True means the fast path took the message. Without this assertion a fast path that declined
    // everything would go unnoticed.
    ASSERT_TRUE(fast.readFast(message, f));
    Status st = general.readGeneral(message, g);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(f.SubmissionID, g.SubmissionID);
    EXPECT_EQ(f.Status, g.Status);
    EXPECT_EQ(f.Type, g.Type);
    EXPECT_EQ(f.Output, g.Output);
  }

  const std::string left[] = {
      "null", "", " ", "[]", R"("x")",
      R"({"st\u0061tus":"k"})",                     // escaped key
      R"({"status":1})", R"({"output":{}})",         // wrong types fail in the general parser
      R"({"x":1,"status":"s"})", R"({"x":[],"status":"s"})", R"({"x":true})",
      R"({"status":"run)", R"({"status":"s")", R"({"status":"s",)", R"({"status":"s",})",
      R"({"status" "s"})", R"({"status":nul})", R"({"status":nullx})", R"({,})",
      "{\"output\":\"a\tb\"}",                        // raw control character
      R"({"output":"\x"})", R"({"output":"\u12g4"})", R"({"output":"\ud800\u12g4"})",
      R"({"output":"\u12)",
      R"({"submissionId":""})", R"({"submissionId":"x","status":"s"})",
  };
  for (const std::string& message : left) {
    SCOPED_TRACE(message);
    ResponseReader reader;
    ResponseView v;
    // False says that the message is left to the general parser, not that it is invalid: null and
    // {"x":1,"status":"s"} are good messages, listed beside broken ones.
    EXPECT_FALSE(reader.readFast(message, v));
  }
}

// Runs repeated, changed, missing, malformed and respelled ids through one reader. Whatever it
// remembers of an earlier id must not show in a later result, and a failed read must not spoil the
// next: after the id ending in g, the plain one has to read correctly again. Cutting that id to 35
// characters before adding the g keeps the length at 36, so the format is at fault and not the
// length.
TEST(ResponseReader, SubmissionIdFollowsItsTextFromMessageToMessage) {
  const std::string a = kId;
  const std::string b = "0f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48";  // differs in one digit
  struct Step {
    std::string message;
    std::string id;  // expected; empty: the read fails with error
    const char* error = nullptr;
  } steps[] = {
      {idMessage(a), a},
      {idMessage(a), a},
      {idMessage(b), b},
      {R"({"status":"running"})", "00000000-0000-0000-0000-000000000000"},
      {idMessage("{" + b + "}"), b},
      {idMessage(a.substr(0, 35) + "g"), "", "invalid UUID format"},
      {idMessage(a), a},
      {R"({"submissionId":"9F1C2B7E-4A3D-4E8B-B2C6-7D5E0A1F3C48"})", a},
      {R"({"submissionId":null})", "00000000-0000-0000-0000-000000000000"},
  };
  // Made outside the loop on purpose; a new reader for each step would have nothing to carry over
  // and the test would prove nothing. The view is new each time, so the reader is all that links
  // the steps.
  ResponseReader reader;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.message);
    ResponseView v;
    Status st = reader.read(s.message, v);
    if (s.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), s.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(toString(v.SubmissionID), s.id);
  }
}

TEST(ResponseReader, ViewsStayValidUntilTheNextRead) {
  ResponseReader reader;
  ResponseView v;
  // A string that needs no change is viewed in place; one with escapes is decoded once.
  std::string plain = R"({"type":"stdout","output":"as it is"})";
  ASSERT_TRUE(reader.read(plain, v).ok());
  // Equal addresses, not just equal text, show that nothing was copied. The view therefore depends
  // on the message staying alive.
  EXPECT_EQ(v.Output.data(), plain.data() + plain.find("as it is"));
  std::string escaped = R"({"type":"stderr","output":"line\n","status":"s\u00e9"})";
  // Two members need decoding in this message, so the second must not disturb the view already
  // handed out for the first.
  ASSERT_TRUE(reader.read(escaped, v).ok());
  EXPECT_EQ(v.Output, "line\n");
  EXPECT_EQ(v.Status, "s\xC3\xA9");
  EXPECT_EQ(v.Type, "stderr");
  // The general parser's record is the reader's too.
  std::string general = R"({"x":[1],"output":"via \"general\"","type":"stdout"})";
  ASSERT_TRUE(reader.read(general, v).ok());
  // Overwrites the message at the same length. A view still pointing into it would now show only #
  // signs, so the checks below prove that the text lives in the reader. The array under the
  // unknown key x is what sends this message to the general parser.
  general.assign(general.size(), '#');
  EXPECT_EQ(v.Output, "via \"general\"");
  EXPECT_EQ(v.Type, "stdout");
  // A huge decoded string goes back after release; the reader still works.
  std::string big = R"({"output":")" + std::string(3u << 20, 'a') + R"(\n"})";
  ASSERT_TRUE(reader.read(big, v).ok());
  // 3 MiB of letters plus one newline, decoded from the two-character escape.
  EXPECT_EQ(v.Output.size(), (3u << 20) + 1);
  // The 1 MiB passed here is below the 3 MiB just decoded. The view is not looked at again until
  // another read has filled it.
  reader.release(1u << 20);
  ASSERT_TRUE(reader.read(escaped, v).ok());
  EXPECT_EQ(v.Output, "line\n");
}

// Takes read on an untouched message as the reference and asks for the same outcome when the
// message's own bytes may be overwritten, including for the two broken messages at the end of the
// table.
TEST(ResponseReader, DecodingInPlaceAgreesWithTheCopy) {
  const std::string cases[] = {
      R"({"type":"stdout","output":"as it is"})",
      R"({"type":"stdout","output":"line\n\ttab \"q\" \\ \u00e9 \ud83d\ude00 \ud800 end"})",
      // Bytes that are not UTF-8 become U+FFFD, 3 bytes for 1: right behind an escape there is
      // room, right at the start of the decoding there is not.
      "{\"output\":\"\\n\xff\xfe\xfd tail\"}",
      "{\"output\":\"ab\xff\\n\xff\xff\xff\xff\"}",
      R"({"output":"first\n","output":"second","type":"t"})",
      R"({"output":"x\n","output":null})",
      R"({"output":"a\n","x":[1],"type":"general"})",
      R"({"output":"bad \q escape"})",
      R"({"output":"cut off\n)",
  };
  for (const std::string& message : cases) {
    SCOPED_TRACE(message);
    ResponseReader copying;
    ResponseView want;
    Status expected = copying.read(message, want);
    // Decoding in place changes the bytes it is given, so it gets a copy; the views in want may
    // still point into the original.
    std::string bytes = message;
    ResponseReader inPlace;
    ResponseView got;
    // These messages are short, so the last argument is given as 0; the 1 MiB message below leaves
    // it at its default.
    Status st = inPlace.readInPlace(std::span<char>(bytes.data(), bytes.size()), got, 0);
    // Both must succeed or both must fail. After a failure the messages are compared and the views
    // are left alone.
    ASSERT_EQ(st.ok(), expected.ok());
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), expected.error().message());
      continue;
    }
    EXPECT_EQ(got.Output, want.Output);
    EXPECT_EQ(got.Type, want.Type);
  }
  // A large output is decoded in the message's own bytes.
  std::string big = R"({"output":")" + std::string(1u << 20, 'a') + R"(\n"})";
  ResponseReader reader;
  ResponseView v;
  ASSERT_TRUE(reader.readInPlace(std::span<char>(big.data(), big.size()), v).ok());
  // The first a in the text is the first byte of the output, since no key or punctuation before it
  // contains one. The same address means no separate buffer was used.
  EXPECT_EQ(v.Output.data(), big.data() + big.find('a'));
  EXPECT_EQ(v.Output, std::string(1u << 20, 'a') + "\n");
}

}  // namespace
}  // namespace zentavo::protocol
