// A random request is written and read back with Boost.JSON: the text is strict JSON that
// ends in one line feed, holds no raw byte that must be escaped, keeps the member rules,
// and every string comes back equal to its input with invalid UTF-8 replaced. A long line
// built from the input is also compared byte for byte with a plain one-byte-at-a-time
// escaper, which crosses the writer's buffer edges at many offsets.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "protocol/json_writer.h"
#include "support/utf8.h"
#include "protocol/uuid.h"

using namespace zentavo::protocol;
namespace json = boost::json;

namespace {

std::string str(const json::value& v) {
  FUZZ_CHECK(v.is_string());
  return std::string(v.as_string().data(), v.as_string().size());
}

void checkString(const json::object& o, const char* key, const std::string& in) {
  FUZZ_CHECK(o.contains(key));
  FUZZ_CHECK(str(o.at(key)) == zentavo::support::utf8::sanitize(in));
}

void checkOptionalString(const json::object& o, const char* key, const std::string& in) {
  if (in.empty()) {
    FUZZ_CHECK(!o.contains(key));
  } else {
    checkString(o, key, in);
  }
}

std::string referenceEscape(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t len = zentavo::support::utf8::decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out += cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : std::string(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

void checkLongLine(const std::string& piece) {
  if (piece.empty()) return;
  Request req;
  req.Action = "stdin";
  std::string head = encodeRequest(req);
  size_t cut = head.find("\"stdin\":\"") + 9;
  std::string tail = head.substr(cut);
  head.resize(cut);
  while (req.Stdin.size() < 9000) req.Stdin += piece;
  FUZZ_CHECK(encodeRequest(req) == head + referenceEscape(req.Stdin) + tail);
}

Uuid randomUuid(FuzzedDataProvider& fdp) {
  Uuid id;
  if (fdp.ConsumeBool()) {
    for (auto& b : id.bytes) b = fdp.ConsumeIntegral<uint8_t>();
  }
  return id;
}

std::optional<double> metric(FuzzedDataProvider& fdp) {
  if (!fdp.ConsumeBool()) return std::nullopt;
  double v = fdp.ConsumeFloatingPoint<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  Request req;
  req.SubmissionID = randomUuid(fdp);
  req.Action = fdp.ConsumeRandomLengthString(16);
  req.Stdin = fdp.ConsumeRandomLengthString(256);
  req.Token = fdp.ConsumeRandomLengthString(8);
  Submission& s = req.Submission;
  s.ID = randomUuid(fdp);
  if (fdp.ConsumeBool()) {
    s.Files.emplace();
    size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < n; ++i) {
      File f;
      f.Name = fdp.ConsumeRandomLengthString(32);
      f.Content = fdp.ConsumeRandomLengthString(4096);
      s.Files->push_back(std::move(f));
    }
  }
  s.Language = fdp.ConsumeRandomLengthString(8);
  s.Action = fdp.ConsumeRandomLengthString(8);
  s.Accelerator = fdp.ConsumeRandomLengthString(16);
  if (fdp.ConsumeBool()) s.ChallengeID = fdp.ConsumeIntegral<int32_t>();
  s.ChallengeCode = fdp.ConsumeRandomLengthString(8);
  s.Mode = fdp.ConsumeRandomLengthString(16);
  s.UserID = randomUuid(fdp);
  s.Public = fdp.ConsumeBool();
  s.Output = fdp.ConsumeRandomLengthString(64);
  s.Status = fdp.ConsumeRandomLengthString(16);
  s.Metrics.ExecutionTime = metric(fdp);
  s.Metrics.Registers = metric(fdp);
  s.Metrics.SpillStores = metric(fdp);
  s.Metrics.SpillLoads = metric(fdp);
  s.Metrics.SharedMemory = metric(fdp);
  s.Metrics.StackFrame = metric(fdp);
  s.Metrics.ConstantMemory = metric(fdp);

  std::string text = encodeRequest(req);
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  std::string_view body(text.data(), text.size() - 1);
  for (unsigned char c : body) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(body.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(body.find("\xE2\x80\xA9") == std::string_view::npos);
  FUZZ_CHECK(zentavo::support::utf8::valid(body));

  json::error_code ec;
  json::value v = json::parse(body, ec);  // strict: valid UTF-8, no trailing data
  FUZZ_CHECK(!ec);
  const json::object& o = v.as_object();
  FUZZ_CHECK(str(o.at("submissionId")) == toString(req.SubmissionID));
  checkString(o, "action", req.Action);
  checkString(o, "stdin", req.Stdin);
  checkOptionalString(o, "token", req.Token);

  const json::object& so = o.at("submission").as_object();
  FUZZ_CHECK(str(so.at("id")) == toString(s.ID));
  if (!s.Files) {
    FUZZ_CHECK(so.at("files").is_null());
  } else {
    const json::array& files = so.at("files").as_array();
    FUZZ_CHECK(files.size() == s.Files->size());
    for (size_t i = 0; i < files.size(); ++i) {
      const json::object& fo = files[i].as_object();
      FUZZ_CHECK(fo.size() == 2);
      checkString(fo, "name", (*s.Files)[i].Name);
      checkString(fo, "content", (*s.Files)[i].Content);
    }
  }
  checkString(so, "language", s.Language);
  checkString(so, "action", s.Action);
  checkOptionalString(so, "accelerator", s.Accelerator);
  FUZZ_CHECK(so.contains("challengeId") == s.ChallengeID.has_value());
  if (s.ChallengeID) FUZZ_CHECK(so.at("challengeId").as_int64() == *s.ChallengeID);
  checkOptionalString(so, "challengeCode", s.ChallengeCode);
  checkOptionalString(so, "mode", s.Mode);
  FUZZ_CHECK(str(so.at("userId")) == toString(s.UserID));
  FUZZ_CHECK(so.at("public").as_bool() == s.Public);
  checkString(so, "output", s.Output);
  checkString(so, "status", s.Status);

  const json::object& mo = so.at("metrics").as_object();
  const std::pair<const char*, std::optional<double>> metrics[] = {
      {"executionTime", s.Metrics.ExecutionTime}, {"registers", s.Metrics.Registers},
      {"spillStores", s.Metrics.SpillStores},     {"spillLoads", s.Metrics.SpillLoads},
      {"sharedMemory", s.Metrics.SharedMemory},   {"stackFrame", s.Metrics.StackFrame},
      {"constantMemory", s.Metrics.ConstantMemory}};
  size_t present = 0;
  for (const auto& [key, value] : metrics) {
    FUZZ_CHECK(mo.contains(key) == value.has_value());
    if (!value) continue;
    ++present;
    const json::value& m = mo.at(key);
    double got = m.is_double() ? m.as_double() : m.is_int64() ? static_cast<double>(m.as_int64())
                                                             : static_cast<double>(m.as_uint64());
    // Boost.JSON 1.81 does not promise correctly rounded parsing; allow a few ulps.
    FUZZ_CHECK(std::fabs(got - *value) <= 1e-14 * std::fabs(*value));
  }
  FUZZ_CHECK(mo.size() == present);

  checkLongLine(req.Stdin);
  if (s.Files && !s.Files->empty()) checkLongLine(s.Files->front().Content);

  // The same request with its files' contents read in pieces of a random size: byte for byte
  // the same text, wherever a piece cuts a UTF-8 sequence.
  if (s.Files) {
    struct Pieces : FileContents {
      const std::vector<File>& files;
      size_t piece;
      std::vector<size_t> at;
      Pieces(const std::vector<File>& f, size_t p) : files(f), piece(p), at(f.size()) {}
      zentavo::Result<size_t> read(size_t index, char* buffer, size_t n) override {
        const std::string& content = files.at(index).Content;
        size_t k = std::min({n, piece, content.size() - at[index]});
        content.copy(buffer, k, at[index]);
        at[index] += k;
        return k;
      }
    } pieces(*s.Files, fdp.ConsumeIntegralInRange<size_t>(1, 64));
    Request names = req;
    for (File& f : *names.Submission.Files) f.Content.clear();
    struct TextSink : JsonSink {
      std::string text;
      void append(std::string_view bytes) override { text.append(bytes); }
    } streamed;
    FUZZ_CHECK(writeRequest(names, streamed, pieces).ok());
    FUZZ_CHECK(streamed.text == text);
  }
  return 0;
}
