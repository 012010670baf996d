#include "protocol/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/uuid.h"

namespace zentavo::protocol {
namespace {

constexpr const char* kId = "9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48";

struct ResponseCase {
  const char* name;
  std::string message;
  // Expected on success; error text when the message must fail ("*" = any message).
  std::string submissionId;
  std::string status, type, output;
  const char* error = nullptr;
};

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
    Response r;
    Status st = readResponse(c.message, r);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      if (std::string(c.error) != "*") {
        EXPECT_EQ(st.error().message(), c.error);
      } else {
        EXPECT_NE(st.error().message(), "");
        EXPECT_EQ(st.error().message().find("UUID"), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(toString(r.SubmissionID), c.submissionId);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Output, c.output);
  }
}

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
    if (!c.list) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Accelerators, *c.list);
  }
}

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

}  // namespace
}  // namespace zentavo::protocol
