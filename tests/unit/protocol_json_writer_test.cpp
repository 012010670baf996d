#include "protocol/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/uuid.h"

namespace zentavo::protocol {
namespace {

Request runRequest(std::vector<File> files) {
  Request req;
  req.Action = "run";
  req.Submission.Files = std::move(files);
  req.Submission.Language = "cuda";
  req.Submission.Accelerator = "GTX TITAN X";
  req.Submission.Mode = "functional";
  return req;
}

Request stdinRequest(std::string line) {
  Request req;
  req.SubmissionID = *parseUuid("9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48");
  req.Action = "stdin";
  req.Stdin = std::move(line);
  return req;
}

// The content of a string member as written: the bytes between "stdin":" and the closing quote.
std::string encodedStdin(std::string line) {
  std::string text = encodeRequest(stdinRequest(std::move(line)));
  const std::string start = "\"stdin\":\"";
  size_t from = text.find(start) + start.size();
  return text.substr(from, text.size() - from - 3);  // drop "}\n
}

TEST(JsonWriter, RunRequestForHelloIsByteExact) {
  std::string text = encodeRequest(runRequest(
      {{"hello.cu", "#include <stdio.h>\nint main() { printf(\"hi\\n\"); return 0; }\n"}}));
  EXPECT_EQ(text,
            R"({"submissionId":"00000000-0000-0000-0000-000000000000","action":"run","submission":{"id":"00000000-0000-0000-0000-000000000000","files":[{"name":"hello.cu","content":"#include \u003cstdio.h\u003e\nint main() { printf(\"hi\\n\"); return 0; }\n"}],"language":"cuda","action":"","accelerator":"GTX TITAN X","mode":"functional","userId":"00000000-0000-0000-0000-000000000000","public":false,"output":"","status":"","metrics":{}},"stdin":""})"
            "\n");
}

TEST(JsonWriter, StdinRequestIsByteExact) {
  EXPECT_EQ(encodeRequest(stdinRequest("42")),
            R"({"submissionId":"9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48","action":"stdin","submission":{"id":"00000000-0000-0000-0000-000000000000","files":null,"language":"","action":"","userId":"00000000-0000-0000-0000-000000000000","public":false,"output":"","status":"","metrics":{}},"stdin":"42"})"
            "\n");
  EXPECT_NE(encodeRequest(stdinRequest("")).find(R"("stdin":"")"), std::string::npos);
}

TEST(JsonWriter, OptionalMembersAppearOnlyWhenSet) {
  Request req = runRequest({});
  req.Token = std::string(3, 't');
  req.Submission.ChallengeID = -7;
  req.Submission.ChallengeCode = std::string(2, 'c');
  req.Submission.Public = true;
  req.Submission.Metrics.ExecutionTime = 1.5;
  req.Submission.Metrics.Registers = 32;
  req.Submission.Metrics.ConstantMemory = 1e-7;
  req.Submission.Metrics.StackFrame = 1e21;
  EXPECT_EQ(encodeRequest(req),
            R"({"submissionId":"00000000-0000-0000-0000-000000000000","action":"run","submission":{"id":"00000000-0000-0000-0000-000000000000","files":[],"language":"cuda","action":"","accelerator":"GTX TITAN X","challengeId":-7,"challengeCode":"cc","mode":"functional","userId":"00000000-0000-0000-0000-000000000000","public":true,"output":"","status":"","metrics":{"executionTime":1.5,"registers":32,"stackFrame":1e+21,"constantMemory":1e-7}},"stdin":"","token":"ttt"})"
            "\n");

  std::string plain = encodeRequest(stdinRequest("x"));
  for (const char* key : {"token", "challengeId", "challengeCode", "accelerator", "mode"}) {
    EXPECT_EQ(plain.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain / text \x7f", "plain / text \x7f"},
      {"\"\\", R"(\"\\)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x0b\x1b", R"(\u000b\u001b)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a valid U+FFFD goes out as itself
      {"caf\xE9", R"(caf\ufffd)"},                        // Latin-1 byte alone
      {"\xE2\x82" "A", R"(\ufffd\ufffdA)"},               // truncated sequence: one per byte
      {"\xC0\xAF", R"(\ufffd\ufffd)"},                    // overlong
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},          // encoded surrogate
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)"},          // truncated at the end
      {"\x80\xBF\xFE\xFF", R"(\ufffd\ufffd\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(encodedStdin(c.in), c.out);
  }
}

// Specials at every offset of a long run: the vector scan and its scalar tail must agree.
TEST(JsonWriter, EscapesAtEveryPositionOfLongRuns) {
  for (size_t len : {15u, 16u, 17u, 33u, 600u, 5000u}) {
    for (size_t pos = 0; pos < len; pos += (len > 100 ? 97 : 1)) {
      for (const char* special : {"<", "\n", "\xE9", "\xC3\xA9", "\xE2\x80\xA8"}) {
        std::string in(len, 'a');
        in.replace(pos, 1, special);
        std::string expected = encodedStdin(std::string(pos, 'a'));
        expected += encodedStdin(special);
        expected += std::string(in.size() - pos - std::string(special).size(), 'a');
        ASSERT_EQ(encodedStdin(in), expected) << "len " << len << " pos " << pos;
      }
    }
  }
}

// An escape at the end of every 16-byte block, from every start offset: each block puts
// 15 clean bytes and an escape into the staging buffer, so its edge is reached at every
// alignment (under a sanitizer build this catches writes past it).
TEST(JsonWriter, EscapeAfterEveryFifteenBytes) {
  struct Pattern {
    const char* in;
    const char* out;
  } patterns[] = {{"aaaaaaaaaaaaaaa<", "aaaaaaaaaaaaaaa\\u003c"},
                  {"aaaaaaaaaaaaaa\xE9\n", "aaaaaaaaaaaaaa\\ufffd\\n"}};
  for (const Pattern& p : patterns) {
    for (size_t prefix = 0; prefix < 24; ++prefix) {
      std::string in(prefix, 'p'), expected(prefix, 'p');
      for (int k = 0; k < 700; ++k) {
        in += p.in;
        expected += p.out;
      }
      ASSERT_EQ(encodedStdin(in), expected) << p.out << " prefix " << prefix;
    }
  }
}

// Pieces must be consumed before append returns; long clean runs arrive as views into the
// request's own string, and the concatenation equals the one-string form.
TEST(JsonWriter, SinkReceivesViewsOfLongRuns) {
  struct Pieces : JsonSink {
    std::vector<std::string_view> views;
    std::string text;
    void append(std::string_view bytes) override {
      views.push_back(bytes);
      text.append(bytes);
    }
  } sink;
  std::string content(1 << 20, 'x');
  content[1000] = '<';
  Request req = runRequest({{"big.cu", content}});
  writeRequest(req, sink);
  EXPECT_EQ(sink.text, encodeRequest(req));
  const std::string& stored = (*req.Submission.Files)[0].Content;
  size_t zeroCopy = 0;
  for (std::string_view v : sink.views) {
    if (v.data() >= stored.data() && v.data() < stored.data() + stored.size()) zeroCopy += v.size();
  }
  EXPECT_GE(zeroCopy, content.size() - 1000);

  Pieces small;
  writeRequest(stdinRequest("42"), small);
  EXPECT_EQ(small.views.size(), 1u);  // a small request is one piece
}

// Contents served from strings, at most `piece` bytes per read; optionally failing once file
// `failAt` has given `failAfter` bytes.
class PiecewiseContents : public FileContents {
 public:
  PiecewiseContents(std::vector<std::string> contents, size_t piece)
      : contents_(std::move(contents)), piece_(piece), at_(contents_.size()) {}
  void failAfter(size_t index, size_t bytes) {
    failAt_ = index;
    failAfter_ = bytes;
  }
  Result<size_t> read(size_t index, char* buffer, size_t n) override {
    EXPECT_GT(n, 0u);
    EXPECT_FALSE(failed_) << "read after a failure";
    lastIndex_ = index;
    const std::string& content = contents_.at(index);
    size_t& at = at_[index];
    if (index == failAt_ && at >= failAfter_) {
      failed_ = true;
      return Error("read f: input/output error");
    }
    size_t k = std::min({n, piece_, content.size() - at});
    content.copy(buffer, k, at);
    at += k;
    return k;
  }
  size_t lastIndex() const { return lastIndex_; }

 private:
  std::vector<std::string> contents_;
  size_t piece_;
  std::vector<size_t> at_;
  size_t failAt_ = SIZE_MAX, failAfter_ = 0;
  size_t lastIndex_ = 0;
  bool failed_ = false;
};

struct TextSink : JsonSink {
  std::string text;
  void append(std::string_view bytes) override { text.append(bytes); }
};

// Contents read in pieces give the very bytes of the request that holds them, whatever the
// pieces cut: UTF-8 sequences (valid, invalid, cut at the very end), escapes, long clean runs.
TEST(JsonWriter, ContentsReadInPiecesGiveTheSameText) {
  std::string mixed;
  for (int k = 0; k < 300; ++k) {
    mixed +=
        "caf\xC3\xA9 <a & b> \xE2\x80\xA8 \xF0\x9F\x98\x80 \xE2\x82"
        "x \xED\xA0\x80 \xC0\xAF \"q\" \t\x01";
    mixed += std::string(static_cast<size_t>(k % 40), 'r');
  }
  const std::vector<std::string> contents = {
      mixed,
      "",
      std::string(5000, 'x') + "\xE2\x80",  // a sequence cut by the end of the file
      "\xF0\x9F\x98\x80",
      "\xF0",
      // more than one read buffer
      std::string(700000, 'y') + "\xC3\xA9" + std::string(300000, 'z'),
  };
  std::vector<File> files;
  for (size_t i = 0; i < contents.size(); ++i) {
    files.push_back({"f" + std::to_string(i), contents[i]});
  }
  const std::string expected = encodeRequest(runRequest(files));

  std::vector<File> names;
  names.reserve(files.size());
  for (const File& f : files) names.push_back({f.Name, {}});
  const Request req = runRequest(names);
  for (size_t piece : {1u, 2u, 3u, 5u, 16u, 17u, 4097u, 1u << 30}) {
    SCOPED_TRACE(piece);
    PiecewiseContents source(contents, piece);
    TextSink sink;
    Status written = writeRequest(req, sink, source);
    ASSERT_TRUE(written.ok()) << written.error().message();
    ASSERT_EQ(sink.text, expected);
  }
}

// A failed read ends the text where it is: no more reads, no closing bytes, the failure
// returned as it is.
TEST(JsonWriter, FailedContentsLeaveTheTextUnfinished) {
  const std::vector<std::string> contents = {"first", std::string(100000, 'c'), "third"};
  Request req = runRequest({{"a", {}}, {"b", {}}, {"c", {}}});
  PiecewiseContents source(contents, 4096);
  source.failAfter(1, 50000);
  TextSink sink;
  Status written = writeRequest(req, sink, source);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "read f: input/output error");
  EXPECT_EQ(source.lastIndex(), 1u);  // the third file is never read
  std::vector<File> whole;
  for (size_t i = 0; i < contents.size(); ++i) {
    whole.push_back({req.Submission.Files->at(i).Name, contents[i]});
  }
  const std::string full = encodeRequest(runRequest(whole));
  ASSERT_LT(sink.text.size(), full.size());
  EXPECT_EQ(full.compare(0, sink.text.size(), sink.text), 0);  // a prefix, nothing of its end
  EXPECT_EQ(sink.text.find("\"third\""), std::string::npos);
}

}  // namespace
}  // namespace zentavo::protocol
