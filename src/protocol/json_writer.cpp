#include "protocol/json_writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

// ZENTAVO_JSON_NO_SIMD forces the portable byte loop (used to test it on x86).
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(ZENTAVO_JSON_NO_SIMD)
#include <emmintrin.h>
#define ZENTAVO_JSON_SSE2 1
#endif

#include "support/ascii.h"
#include "support/utf8.h"
#include "protocol/uuid.h"

namespace zentavo::protocol {
namespace {

// Bytes that end a clean run: those with an escape of their own and every byte >= 0x80,
// which needs a UTF-8 check.
constexpr bool needsAttention(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

struct AttentionTable {
  bool flags[256];
  constexpr AttentionTable() : flags() {
    for (int c = 0; c < 256; ++c) flags[c] = needsAttention(static_cast<unsigned char>(c));
  }
};
constexpr AttentionTable kAttention;

#ifdef ZENTAVO_JSON_SSE2
// One bit per byte of x that needs attention.
inline unsigned attentionMask(__m128i x) {
  // Signed compare: bytes >= 0x80 are negative, so this catches them with the controls.
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  // '<' | 2 == '>' and no other byte ORs to '>'.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Index of the first byte in p[0, n) that needs attention, or n.
size_t findAttention(const unsigned char* p, size_t n) {
  size_t i = 0;
#ifdef ZENTAVO_JSON_SSE2
  for (; i + 16 <= n; i += 16) {
    unsigned mask = attentionMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  for (; i < n; ++i) {
    if (kAttention.flags[p[i]]) return i;
  }
  return n;
}

// The escape of each ASCII byte that needs one; empty for the rest.
struct EscapeTable {
  char text[128][8];  // eight wide so a copy of eight bytes is always in bounds
  unsigned char len[128];
  constexpr EscapeTable() : text(), len() {
    for (int c = 0; c < 0x20; ++c) {
      const char u[] = {'\\', 'u', '0', '0', support::kHexDigits[c >> 4], support::kHexDigits[c & 15]};
      for (int k = 0; k < 6; ++k) text[c][k] = u[k];
      len[c] = 6;
    }
    auto shortEscape = [this](int c, char e) {
      text[c][0] = '\\';
      text[c][1] = e;
      len[c] = 2;
    };
    shortEscape('\n', 'n');
    shortEscape('\r', 'r');
    shortEscape('\t', 't');
    shortEscape('\b', 'b');
    shortEscape('\f', 'f');
    shortEscape('"', '"');
    shortEscape('\\', '\\');
    auto unicode = [this](int c, const char* u) {
      for (int k = 0; k < 6; ++k) text[c][k] = u[k];
      len[c] = 6;
    };
    unicode('<', "\\u003c");
    unicode('>', "\\u003e");
    unicode('&', "\\u0026");
  }
};
constexpr EscapeTable kEscapes;

// Gathers structural text, escapes and short runs so a small request reaches the sink in
// one piece, while long clean runs go to the sink as views into the request's own strings.
class Writer {
 public:
  explicit Writer(JsonSink& sink) : sink_(sink) {}

  void raw(std::string_view s) {
    if (s.size() > kCapacity - used_) {
      flush();
      if (s.size() >= kViewMin) {
        sink_.append(s);
        return;
      }
    }
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
  }

  void flush() {
    if (used_ != 0) {
      sink_.append(std::string_view(buf_, used_));
      used_ = 0;
    }
  }

  void string(std::string_view s) {
    raw("\"");
    body(s, true);
    raw("\"");
  }

  // Writes a string whose bytes come from contents in pieces, read into buf (cap bytes). A
  // UTF-8 sequence cut by the end of a piece is kept and written with the piece after it, so
  // the text is the same as for the whole content at once.
  Status streamed(FileContents& contents, size_t index, char* buf, size_t cap) {
    raw("\"");
    size_t kept = 0;  // the start of an unfinished sequence, moved to the front of buf
    for (;;) {
      Result<size_t> got = contents.read(index, buf + kept, cap - kept);
      if (!got) return got.error();
      if (*got == 0) break;
      size_t have = kept + *got;
      size_t used = body(std::string_view(buf, have), false);
      kept = have - used;
      std::memmove(buf, buf + used, kept);
    }
    body(std::string_view(buf, kept), true);
    raw("\"");
    return {};
  }

  // Copies the string's escaped bytes into the buffer while scanning it, sixteen bytes at a
  // time; a clean run that grows to kViewMin bytes is taken back out of the buffer and handed
  // to the sink as a view instead. Returns how many bytes of s were written: all of them when
  // last is set, else all but a possibly unfinished UTF-8 sequence at its end (at most three
  // bytes), which the caller hands in again at the front of the bytes that follow.
  size_t body(std::string_view s, bool last) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    size_t runStart = 0;     // source index where the clean run in the buffer begins
    size_t runBufStart = used_;  // and where it begins in the buffer
    while (i < n) {
      if (kCapacity - used_ < kSlack) {
        flush();
        runStart = i;
        runBufStart = 0;
      }
      size_t k = 0;  // clean bytes before the next byte that needs attention
      bool cleanBlock = false;
#ifdef ZENTAVO_JSON_SSE2
      if (n - i >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buf_ + used_), x);
        unsigned mask = attentionMask(x);
        if (mask == 0) {
          cleanBlock = true;
        } else {
          k = static_cast<size_t>(std::countr_zero(mask));
        }
      } else
#endif
      {
        while (k < 16 && i + k < n && !kAttention.flags[p[i + k]]) {
          buf_[used_ + k] = static_cast<char>(p[i + k]);
          ++k;
        }
        if (k == 16) {
          cleanBlock = true;
        } else if (i + k == n) {
          i += k;  // NOLINT(clang-analyzer-deadcode.DeadStores): i stays the read position
          used_ += k;
          break;
        }
      }
      if (cleanBlock) {
        i += 16;
        used_ += 16;
        if (i - runStart >= kViewMin) {
          used_ = runBufStart;
          size_t j = i + findAttention(p + i, n - i);
          flush();
          sink_.append(s.substr(runStart, j - runStart));
          i = runStart = j;
          runBufStart = used_;
        }
        continue;
      }
      i += k;
      used_ += k;
      // Decoding needs up to four bytes; with fewer left, the next piece may complete them.
      if (!last && p[i] >= 0x80 && n - i < 4) return i;
      i += special(p + i, n - i);
      runStart = i;
      runBufStart = used_;
    }
    return n;
  }

  // Writes the byte at p, which needs attention, and returns how many bytes it took. The
  // buffer has room for an 8-byte copy.
  size_t special(const unsigned char* p, size_t left) {
    unsigned char c = p[0];
    if (c < 0x80) {
      std::memcpy(buf_ + used_, kEscapes.text[c], 8);
      used_ += kEscapes.len[c];
      return 1;
    }
    char32_t cp;
    size_t len = support::utf8::decode(p, left, cp);
    if (len == 0) {
      std::memcpy(buf_ + used_, "\\ufffd", 6);  // one per byte that is not valid UTF-8
      used_ += 6;
      return 1;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      std::memcpy(buf_ + used_, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      used_ += 6;
    } else {
      std::memcpy(buf_ + used_, p, len);  // valid UTF-8 is written as itself
      used_ += len;
    }
    return len;
  }

  void uuid(const Uuid& id) {
    raw("\"");
    raw(toString(id));
    raw("\"");
  }

  void number(double v) {
    if (!std::isfinite(v)) {
      raw("null");  // JSON has no form for these; the client never fills metrics anyway
      return;
    }
    char text[64];
    double a = std::fabs(v);
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = std::to_chars(text, text + sizeof text, v,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    size_t n = static_cast<size_t>(res.ptr - text);
    // Exponents are written without a leading zero: 1e-7, not 1e-07.
    if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text[n - 2] = text[n - 1];
      --n;
    }
    raw(std::string_view(text, n));
  }

  void integer(int64_t v) {
    char text[24];
    auto res = std::to_chars(text, text + sizeof text, v);
    raw(std::string_view(text, static_cast<size_t>(res.ptr - text)));
  }

 private:
  static constexpr size_t kCapacity = 4096;
  // Shorter runs are copied: a sink call per short piece costs more than the copy.
  static constexpr size_t kViewMin = 512;
  // Room the string loop keeps free: up to 15 clean bytes of a block, then an 8-byte copy
  // of an escape or a UTF-8 sequence.
  static constexpr size_t kSlack = 24;

  JsonSink& sink_;
  size_t used_ = 0;
  char buf_[kCapacity];
};

void writeMetrics(const ExecutionMetrics& m, Writer& w) {
  w.raw("{");
  bool first = true;
  auto member = [&](std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    if (!first) w.raw(",");
    first = false;
    w.raw("\"");
    w.raw(key);
    w.raw("\":");
    w.number(*v);
  };
  member("executionTime", m.ExecutionTime);
  member("registers", m.Registers);
  member("spillStores", m.SpillStores);
  member("spillLoads", m.SpillLoads);
  member("sharedMemory", m.SharedMemory);
  member("stackFrame", m.StackFrame);
  member("constantMemory", m.ConstantMemory);
  w.raw("}");
}

// The size of the pieces file contents are read in.
constexpr size_t kContentPiece = 256u << 10;

// contents: where the files' contents come from, or nullptr for File::Content.
Status writeSubmission(const Submission& s, FileContents* contents, Writer& w) {
  w.raw("{\"id\":");
  w.uuid(s.ID);
  w.raw(",\"files\":");
  if (!s.Files) {
    w.raw("null");
  } else {
    w.raw("[");
    std::unique_ptr<char[]> piece(contents ? new char[kContentPiece] : nullptr);
    for (size_t i = 0; i < s.Files->size(); ++i) {
      const File& f = (*s.Files)[i];
      w.raw(i == 0 ? "{\"name\":" : ",{\"name\":");
      w.string(f.Name);
      w.raw(",\"content\":");
      if (contents) {
        if (Status st = w.streamed(*contents, i, piece.get(), kContentPiece); !st) return st;
      } else {
        w.string(f.Content);
      }
      w.raw("}");
    }
    w.raw("]");
  }
  w.raw(",\"language\":");
  w.string(s.Language);
  w.raw(",\"action\":");
  w.string(s.Action);
  if (!s.Accelerator.empty()) {
    w.raw(",\"accelerator\":");
    w.string(s.Accelerator);
  }
  if (s.ChallengeID) {
    w.raw(",\"challengeId\":");
    w.integer(*s.ChallengeID);
  }
  if (!s.ChallengeCode.empty()) {
    w.raw(",\"challengeCode\":");
    w.string(s.ChallengeCode);
  }
  if (!s.Mode.empty()) {
    w.raw(",\"mode\":");
    w.string(s.Mode);
  }
  w.raw(",\"userId\":");
  w.uuid(s.UserID);
  w.raw(s.Public ? ",\"public\":true" : ",\"public\":false");
  w.raw(",\"output\":");
  w.string(s.Output);
  w.raw(",\"status\":");
  w.string(s.Status);
  w.raw(",\"metrics\":");
  writeMetrics(s.Metrics, w);
  w.raw("}");
  return {};
}

Status write(const Request& req, FileContents* contents, JsonSink& sink) {
  Writer w(sink);
  w.raw("{\"submissionId\":");
  w.uuid(req.SubmissionID);
  w.raw(",\"action\":");
  w.string(req.Action);
  w.raw(",\"submission\":");
  // On a failure the text stays unfinished: what the buffer holds is not handed on.
  if (Status st = writeSubmission(req.Submission, contents, w); !st) return st;
  w.raw(",\"stdin\":");
  w.string(req.Stdin);
  if (!req.Token.empty()) {
    w.raw(",\"token\":");
    w.string(req.Token);
  }
  w.raw("}\n");
  w.flush();
  return {};
}

}  // namespace

void writeRequest(const Request& req, JsonSink& sink) { (void)write(req, nullptr, sink); }

Status writeRequest(const Request& req, JsonSink& sink, FileContents& contents) {
  return write(req, &contents, sink);
}

std::string encodeRequest(const Request& req) {
  struct StringSink : JsonSink {
    std::string text;
    void append(std::string_view bytes) override { text.append(bytes); }
  } sink;
  writeRequest(req, sink);
  return std::move(sink.text);
}

}  // namespace zentavo::protocol
