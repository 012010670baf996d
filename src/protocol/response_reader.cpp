#include "protocol/json_reader.h"

// The response reader's fast path: the common shape of a response read in one pass. Anything
// else goes to the general parser (json_reader.cpp).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "protocol/json_fields.h"
#include "protocol/uuid.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace zentavo::protocol {
namespace {

using namespace json_fields;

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
  while (p < end && support::isAsciiSpace(*p)) ++p;
  return p;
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
      if (end - p < 6 || !support::hexValue4(p + 2, v)) return false;
      if (v < 0xD800 || v > 0xDFFF) {
        w = support::utf8::encode(w, v);
        p += 6;
        return true;
      }
      unsigned low;
      if (v <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u' && support::hexValue4(p + 8, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        w = support::utf8::encode(w, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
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
bool decodeRest(const char*& p, const char* end, const char* prefix, size_t kept, std::string& scratch,
                std::string_view& value);

// How the run of plain bytes and valid UTF-8 that opens a string ends: with the string (value
// views it, p is past the closing quote), at a byte that needs decoding (p is at it: an escape,
// a control character, a byte that is not UTF-8), or at the message's end.
enum class PlainRun { kWholeString, kNeedsDecoding, kCut };

PlainRun scanPlainRun(const char*& p, const char* end, std::string_view& value) {
  const char* start = p;
  for (;;) {
    p = skipPlain(p, end);
    if (p == end) return PlainRun::kCut;
    if (*p == '"') {
      value = std::string_view(start, static_cast<size_t>(p - start));
      ++p;
      return PlainRun::kWholeString;
    }
    if (static_cast<unsigned char>(*p) < 0x80) return PlainRun::kNeedsDecoding;
    char32_t cp;
    size_t len = support::utf8::decode(reinterpret_cast<const unsigned char*>(p),
                                       static_cast<size_t>(end - p), cp);
    if (len == 0) return PlainRun::kNeedsDecoding;
    p += len;
  }
}

bool scanString(const char*& p, const char* end, std::string& scratch, std::string_view& value) {
  const char* start = p;
  PlainRun run = scanPlainRun(p, end, value);
  if (run != PlainRun::kNeedsDecoding) return run == PlainRun::kWholeString;
  return decodeRest(p, end, start, static_cast<size_t>(p - start), scratch, value);
}

// The rest of a string from p (past its first kept bytes, already decoded at prefix) decoded
// into scratch, up to and past its closing quote.
bool decodeRest(const char*& p, const char* end, const char* prefix, size_t kept, std::string& scratch,
                std::string_view& value) {
  // Each step below writes at most 4 bytes.
  constexpr size_t kStep = 4;
  if (scratch.size() < kept + 64) scratch.resize(std::max(kept + 64, scratch.size() * 2));
  std::memmove(scratch.data(), prefix, kept);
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

// Like scanString, but a string that needs decoding is only checked here, to the rules decodeRest
// applies, and its place kept in pendingStart and pendingResume (null for a string that views
// the message as it is).
bool checkString(const char*& p, const char* end, std::string_view& value, char*& pendingStart,
                 const char*& pendingResume) {
  const char* start = p;
  pendingStart = nullptr;
  PlainRun run = scanPlainRun(p, end, value);
  if (run != PlainRun::kNeedsDecoding) return run == PlainRun::kWholeString;
  pendingStart = const_cast<char*>(start);
  pendingResume = p;
  value = {};
  for (;;) {
    p = skipPlain(p, end);
    if (p == end) return false;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      char decoded[4];
      char* w = decoded;
      if (!unescape(p, end, w)) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      ++p;  // not ASCII: decoded, or replaced, with the rest
    }
  }
}

// Decodes a string that checkString passed, in its own bytes: the decoded text is never longer
// than the escaped one, except where a byte that is not UTF-8 becomes U+FFFD (3 bytes); where
// there is no room for that, the rest goes to scratch. p is the first byte that needs a look.
bool decodeInPlace(char* start, const char* p, const char* end, std::string& scratch, std::string_view& value) {
  char* w = const_cast<char*>(p);
  for (;;) {
    const char* plain = skipPlain(p, end);
    if (w != p) std::memmove(w, p, static_cast<size_t>(plain - p));
    w += plain - p;
    p = plain;
    if (p == end) return false;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      value = std::string_view(start, static_cast<size_t>(w - start));
      return true;
    }
    if (c == '\\') {
      char decoded[4];
      char* d = decoded;
      if (!unescape(p, end, d)) return false;
      std::memcpy(w, decoded, static_cast<size_t>(d - decoded));
      w += d - decoded;
      continue;
    }
    if (c < 0x20) return false;
    char32_t cp;
    size_t len = support::utf8::decode(reinterpret_cast<const unsigned char*>(p),
                                       static_cast<size_t>(end - p), cp);
    if (len != 0) {
      std::memmove(w, p, len);
      w += len;
      p += len;
    } else if (p - w >= 2) {
      w = putReplacement(w);
      ++p;
    } else {
      return decodeRest(p, end, start, static_cast<size_t>(w - start), scratch, value);
    }
  }
}

}  // namespace

Status ResponseReader::readInPlace(std::span<char> message, ResponseView& out, std::size_t inPlaceFrom) {
  std::string_view text(message.data(), message.size());
  if (message.size() < inPlaceFrom) return read(text, out);
  inPlace_ = true;
  bool fast = readFast(text, out);
  inPlace_ = false;
  if (!fast) return readGeneral(text, out);
  if (pendingStart_ != nullptr) {
    const char* end = message.data() + message.size();
    if (!decodeInPlace(pendingStart_, pendingResume_, end, output_, out.Output)) {
      return Error("invalid character in string literal");  // checkString passed it: never
    }
  }
  return {};
}

Status ResponseReader::read(std::string_view message, ResponseView& out) {
  if (readFast(message, out)) return {};
  return readGeneral(message, out);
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
  pendingStart_ = nullptr;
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
        case FieldId::kSubmissionId: {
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
        case FieldId::kStatus:
          if (!scanString(p, end, status_, out.Status)) return false;
          break;
        case FieldId::kType:
          if (!scanString(p, end, type_, out.Type)) return false;
          break;
        case FieldId::kOutput:
          if (inPlace_) {
            if (!checkString(p, end, out.Output, pendingStart_, pendingResume_)) return false;
          } else if (!scanString(p, end, output_, out.Output)) {
            return false;
          }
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
  out = toResponse(view);
  return st;
}

Response toResponse(const ResponseView& view) {
  Response out;
  out.SubmissionID = view.SubmissionID;
  out.Status.assign(view.Status);
  out.Type.assign(view.Type);
  out.Output.assign(view.Output);
  return out;
}

}  // namespace zentavo::protocol
