#include "protocol/json_reader.h"

// The parser's template definitions; the library's compiled part is boost_json_impl.cpp.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <optional>
#include <string>

#include "support/utf8.h"
#include "protocol/uuid.h"

namespace zentavo::protocol {
namespace {

namespace json = boost::json;

enum class FieldId { None, SubmissionId, Status, Type, Output, Accelerators, Version };

struct FieldName {
  std::string_view key;
  FieldId id;
};

constexpr FieldName kResponseFields[] = {{"submissionId", FieldId::SubmissionId},
                                         {"status", FieldId::Status},
                                         {"type", FieldId::Type},
                                         {"output", FieldId::Output}};
constexpr FieldName kAcceleratorFields[] = {{"accelerators", FieldId::Accelerators}};
constexpr FieldName kVersionFields[] = {{"version", FieldId::Version}};

// Case-insensitive key comparison with simple Unicode case folding: besides ASCII, the long
// s (U+017F) folds to 's' and the Kelvin sign (U+212A) to 'k'. No other character folds
// onto an ASCII letter. name is ASCII.
bool keyEqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (i >= key.size()) return false;
    char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

template <size_t N>
FieldId matchKey(std::string_view key, const FieldName (&fields)[N]) {
  for (const FieldName& f : fields) {
    if (f.key == key) return f.id;
  }
  for (const FieldName& f : fields) {
    if (keyEqualFold(key, f.key)) return f.id;
  }
  return FieldId::None;
}

std::string_view fieldKey(FieldId id) {
  switch (id) {
    case FieldId::SubmissionId: return "submissionId";
    case FieldId::Status: return "status";
    case FieldId::Type: return "type";
    case FieldId::Output: return "output";
    case FieldId::Accelerators: return "accelerators";
    case FieldId::Version: return "version";
    case FieldId::None: break;
  }
  return "";
}

// Events of the SAX parser, applied to one record. Semantic faults (a wrong type, a bad
// UUID) are recorded and parsing goes on, so that a syntax error anywhere in the value
// still takes precedence.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Response* response = nullptr;
  AcceleratorListResponse* accelerators = nullptr;
  GetLanguageVersionResponse* version = nullptr;

  // The first UUID fault ends decoding; a type fault is kept but decoding goes on.
  std::optional<Error> uuidError;
  std::optional<Error> typeError;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) {
      topObject_ = true;
    } else {
      unexpected("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_array_begin(json::error_code&) {
    if (topObject_ && depth_ == 1 && current_ == FieldId::Accelerators && accelerators) {
      // A later duplicate replaces the earlier list.
      accelerators->Accelerators.clear();
      inList_ = true;
    } else {
      unexpected("array");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    if (depth_ == 2) inList_ = false;  // an array nested in the list does not end it
    return close();
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (topObject_ && depth_ == 1) {
      std::string_view key(s.data(), s.size());
      if (!key_.empty()) {
        key_.append(key);
        key = key_;
      }
      current_ = matchFields(key);
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!str_.empty()) {
      str_.append(text);
      text = str_;
    }
    string(text);
    str_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_bool(bool, json::error_code&) { return scalar("boolean"); }

  bool on_null(json::error_code&) {
    if (inList_ && depth_ == 2) {
      accelerators->Accelerators.emplace_back();  // a null entry is an empty name
    } else if (memberValue() && current_ == FieldId::Accelerators) {
      accelerators->Accelerators.clear();
    }
    // A null string or UUID leaves the member as it is.
    if (depth_ == 1) current_ = FieldId::None;
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  FieldId matchFields(std::string_view key) const {
    if (response) return matchKey(key, kResponseFields);
    if (accelerators) return matchKey(key, kAcceleratorFields);
    return matchKey(key, kVersionFields);
  }

  // Whether the value now starting is the value of a member of the top object.
  bool memberValue() const { return topObject_ && depth_ == 1 && current_ != FieldId::None; }

  bool close() {
    --depth_;
    if (depth_ == 1) current_ = FieldId::None;
    return true;
  }

  void unexpected(std::string_view kind) {
    if (depth_ == 0) {
      recordType("cannot read a JSON " + std::string(kind) + " as an object");
    } else if (inList_ && depth_ == 2) {
      recordType("cannot read a JSON " + std::string(kind) + " as an element of \"accelerators\"");
    } else if (memberValue()) {
      const char* want = current_ == FieldId::Accelerators ? "an array" : "a string";
      recordType("cannot read a JSON " + std::string(kind) + " as the value of \"" +
                 std::string(fieldKey(current_)) + "\", which must be " + want);
    }
  }

  bool scalar(std::string_view kind) {
    unexpected(kind);
    if (depth_ == 1) current_ = FieldId::None;
    return true;
  }

  void recordType(std::string message) {
    if (!typeError) typeError.emplace(std::move(message));
  }

  void string(std::string_view raw) {
    if (inList_ && depth_ == 2) {
      accelerators->Accelerators.push_back(text(raw));
      return;
    }
    if (!memberValue()) {
      if (depth_ == 0) unexpected("string");
      return;
    }
    switch (current_) {
      case FieldId::SubmissionId:
        if (!uuidError) {
          Result<Uuid> id = parseUuid(text(raw));
          if (id) {
            response->SubmissionID = *id;
          } else {
            uuidError = id.error();
          }
        }
        break;
      case FieldId::Status: response->Status = text(raw); break;
      case FieldId::Type: response->Type = text(raw); break;
      case FieldId::Output: response->Output = text(raw); break;
      case FieldId::Version: version->Version = text(raw); break;
      case FieldId::Accelerators: unexpected("string"); break;
      case FieldId::None: break;
    }
    current_ = FieldId::None;
  }

  // Decoded string text with each byte that is not valid UTF-8 replaced by U+FFFD.
  static std::string text(std::string_view raw) {
    if (support::utf8::valid(raw)) return std::string(raw);
    return support::utf8::sanitize(raw);
  }

  size_t depth_ = 0;  // arrays and objects open
  bool topObject_ = false;
  bool inList_ = false;  // directly inside the "accelerators" array
  FieldId current_ = FieldId::None;
  std::string key_;
  std::string str_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Boost.JSON rejects an escaped surrogate without its partner; the service's reading rule
// makes it U+FFFD. Rewrites each such escape as \ufffd (the same length). Backslashes are
// taken in pairs with the character after them, so an escaped backslash is never mistaken
// for the start of an escape. Returns nothing when the text needs no change.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  auto hex4 = [&](size_t at, unsigned& v) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      char c = text[k];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      v = v << 4 | d;
    }
    return true;
  };
  size_t i = 0;
  while (i < text.size()) {  // an escape at the very end moves i one past the end
    const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
    if (!hit) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    unsigned v;
    if (!hex4(i, v) || v < 0xD800 || v > 0xDFFF) {
      i += 2;
      continue;
    }
    unsigned low;
    if (v <= 0xDBFF && hex4(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
      i += 12;
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

enum class Strictness { FirstValue, WholeBody };

// Reads input into the one target that is set.
Status parse(std::string_view input, Strictness strictness, Response* response,
             AcceleratorListResponse* accelerators, GetLanguageVersionResponse* version) {
  std::optional<std::string> fixed = replaceLoneSurrogates(input);
  std::string_view text = fixed ? std::string_view(*fixed) : input;

  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // replaced per byte by the handler
  opt.max_depth = 10000;
  json::basic_parser<Handler> parser(opt);
  Handler& h = parser.handler();
  h.response = response;
  h.accelerators = accelerators;
  h.version = version;
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);

  if (ec == json::error::incomplete) {
    return Error(strictness == Strictness::FirstValue ? "unexpected EOF"
                                                      : "unexpected end of JSON input");
  }
  if (ec) return Error("invalid JSON: " + ec.message());
  if (strictness == Strictness::WholeBody) {
    for (size_t i = used; i < text.size(); ++i) {
      if (!isJsonSpace(text[i])) {
        return Error("invalid JSON: unexpected data after the value at offset " +
                     std::to_string(i));
      }
    }
  }
  if (h.uuidError) return *h.uuidError;
  if (h.typeError) return *h.typeError;
  return {};
}

// The fast path's pieces. Bytes a string can hold as they are: printable ASCII other than the
// quote and the backslash. Control characters, escapes and non-ASCII need a look.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Whether any of the eight bytes in w might not be plain. It may say yes for a plain byte
// above one that is not (a borrow), never no for a word holding one.
inline bool mayNeedLook(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | control | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'))) != 0;
}

const char* skipPlain(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (mayNeedLook(w)) break;
    p += 8;
  }
  while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isJsonSpace(*p)) ++p;
  return p;
}

bool hex4(const char* p, unsigned& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  return true;
}

// Writes cp as UTF-8 at w (room for 4 bytes); returns the end.
char* putCodePoint(char* w, char32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | cp >> 6);
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | cp >> 12);
    *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | cp >> 18);
    *w++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

char* putReplacement(char* w) {
  std::memcpy(w, "\xEF\xBF\xBD", 3);
  return w + 3;
}

// One escape at p (a backslash), decoded at w (room for 4 bytes). Moves both past it; false
// when it is not an escape JSON allows. A lone surrogate becomes U+FFFD, as in the general path.
bool unescape(const char*& p, const char* end, char*& w) {
  if (end - p < 2) return false;
  char c;
  switch (p[1]) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case '/': c = '/'; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      unsigned v;
      if (end - p < 6 || !hex4(p + 2, v)) return false;
      if (v < 0xD800 || v > 0xDFFF) {
        w = putCodePoint(w, v);
        p += 6;
        return true;
      }
      unsigned low;
      if (v <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u' && hex4(p + 8, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        w = putCodePoint(w, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
        p += 12;
        return true;
      }
      w = putReplacement(w);
      p += 6;
      return true;
    }
    default: return false;
  }
  *w++ = c;
  p += 2;
  return true;
}

// The string that starts after the opening quote at p, up to and past its closing quote.
// value views the message when the string holds only plain bytes and valid UTF-8, and scratch
// otherwise. Validating UTF-8 here, in the same pass, is the only check the text gets.
// scratch's size is its room, not the text's length: it is never cut back, so growing is rare
// and no byte is filled twice.
bool scanString(const char*& p, const char* end, std::string& scratch, std::string_view& value) {
  const char* start = p;
  for (;;) {
    p = skipPlain(p, end);
    if (p == end) return false;
    if (*p == '"') {
      value = std::string_view(start, static_cast<size_t>(p - start));
      ++p;
      return true;
    }
    if (static_cast<unsigned char>(*p) < 0x80) break;  // an escape or a control character
    char32_t cp;
    size_t len = support::utf8::decode(reinterpret_cast<const unsigned char*>(p),
                                       static_cast<size_t>(end - p), cp);
    if (len == 0) break;
    p += len;
  }
  // Each step below writes at most 4 bytes.
  constexpr size_t kStep = 4;
  size_t kept = static_cast<size_t>(p - start);
  if (scratch.size() < kept + 64) scratch.resize(std::max(kept + 64, scratch.size() * 2));
  std::memcpy(scratch.data(), start, kept);
  char* w = scratch.data() + kept;
  for (;;) {
    if (static_cast<size_t>(scratch.data() + scratch.size() - w) < kStep + 8) {
      size_t used = static_cast<size_t>(w - scratch.data());
      scratch.resize(scratch.size() * 2);
      w = scratch.data() + used;
    }
    // Plain bytes, as many as there is room for.
    const char* stop = p + std::min(static_cast<size_t>(end - p),
                                    static_cast<size_t>(scratch.data() + scratch.size() - w) - kStep);
    while (p < stop && kPlain.plain[static_cast<unsigned char>(*p)]) *w++ = *p++;
    if (p == end) return false;
    if (p == stop) continue;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      value = std::string_view(scratch.data(), static_cast<size_t>(w - scratch.data()));
      ++p;
      return true;
    }
    if (c == '\\') {
      if (!unescape(p, end, w)) return false;
    } else if (c < 0x20) {
      return false;  // JSON allows no raw control character in a string
    } else {
      // A continuation byte is never a quote or a backslash, so the sequence ends within the
      // string exactly when it would in the decoded text.
      char32_t cp;
      size_t len = support::utf8::decode(reinterpret_cast<const unsigned char*>(p),
                                         static_cast<size_t>(end - p), cp);
      if (len == 0) {
        w = putReplacement(w);
        ++p;
      } else {
        std::memcpy(w, p, len);
        w += len;
        p += len;
      }
    }
  }
}

}  // namespace

Status ResponseReader::read(std::string_view message, ResponseView& out) {
  if (readFast(message, out)) return {};
  return readGeneral(message, out);
}

Status ResponseReader::readGeneral(std::string_view message, ResponseView& out) {
  general_ = Response();
  Status st = parse(message, Strictness::FirstValue, &general_, nullptr, nullptr);
  out.SubmissionID = general_.SubmissionID;
  out.Status = general_.Status;
  out.Type = general_.Type;
  out.Output = general_.Output;
  return st;
}

void ResponseReader::release(std::size_t keep) {
  // lastIdText_ is not among them: only an ID's few bytes ever get there.
  for (std::string* s : {&status_, &type_, &output_, &idText_, &skipped_, &general_.Status,
                         &general_.Type, &general_.Output}) {
    if (s->capacity() > keep) std::string().swap(*s);
  }
}

bool ResponseReader::readFast(std::string_view message, ResponseView& out) {
  const char* p = message.data();
  const char* end = p + message.size();
  p = skipSpace(p, end);
  if (p == end || *p != '{') return false;
  out = ResponseView();
  p = skipSpace(p + 1, end);
  if (p < end && *p == '}') return true;
  for (;;) {
    if (p == end || *p != '"') return false;
    const char* key = ++p;
    p = skipPlain(p, end);
    // Escaped keys are rare: the general parser takes them. Non-ASCII bytes are compared as
    // they are, as the general parser does.
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) p = skipPlain(p + 1, end);
    if (p == end || *p != '"') return false;
    FieldId field = matchKey(std::string_view(key, static_cast<size_t>(p - key)), kResponseFields);
    p = skipSpace(p + 1, end);
    if (p == end || *p != ':') return false;
    p = skipSpace(p + 1, end);
    if (p == end) return false;
    if (*p == '"') {
      ++p;
      std::string_view value;
      switch (field) {
        case FieldId::SubmissionId: {
          if (!scanString(p, end, idText_, value)) return false;
          if (!haveLastId_ || value != lastIdText_) {
            Result<Uuid> id = parseUuid(value);
            if (!id) return false;  // the general parser reports it, after any syntax error
            lastIdText_.assign(value);
            lastId_ = *id;
            haveLastId_ = true;
          }
          out.SubmissionID = lastId_;
          break;
        }
        case FieldId::Status:
          if (!scanString(p, end, status_, out.Status)) return false;
          break;
        case FieldId::Type:
          if (!scanString(p, end, type_, out.Type)) return false;
          break;
        case FieldId::Output:
          if (!scanString(p, end, output_, out.Output)) return false;
          break;
        default:
          if (!scanString(p, end, skipped_, value)) return false;
          break;
      }
    } else if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
      p += 4;  // leaves the member as it is
    } else {
      return false;
    }
    p = skipSpace(p, end);
    if (p == end) return false;
    if (*p == '}') return true;  // what follows the first value is not read
    if (*p != ',') return false;
    p = skipSpace(p + 1, end);
  }
}

Status readResponse(std::string_view message, Response& out) {
  ResponseReader reader;
  ResponseView view;
  Status st = reader.read(message, view);
  // members the message leaves out are empty, whatever out held before
  out.SubmissionID = view.SubmissionID;
  out.Status.assign(view.Status);
  out.Type.assign(view.Type);
  out.Output.assign(view.Output);
  return st;
}

Result<AcceleratorListResponse> readAcceleratorList(std::string_view body) {
  AcceleratorListResponse out;
  if (Status st = parse(body, Strictness::WholeBody, nullptr, &out, nullptr); !st) {
    return st.error();
  }
  return out;
}

Result<GetLanguageVersionResponse> readLanguageVersion(std::string_view body) {
  GetLanguageVersionResponse out;
  if (Status st = parse(body, Strictness::WholeBody, nullptr, nullptr, &out); !st) {
    return st.error();
  }
  return out;
}

}  // namespace zentavo::protocol
