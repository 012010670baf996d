/*
 * Checks WebSocket framing from both ends: frames built by hand go through the decoder, and frames
 * written by the sending side are taken apart and compared. The builders at the top take a raw
 * first byte and a forced length form, so broken frames are as easy to make as good ones. Decoding
 * is pull-based: the caller holds the bytes, asks for the next event, drops ev.size bytes after a
 * frame and passes in what is left. Many cases sit on the edges where the length format changes,
 * 125/126 and 65535/65536 bytes.
 */
#include "net/websocket_frames.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentavo::net {
namespace {

// Top bit of a frame's first byte, combined with the opcode in the low bits. A first byte without
// it, such as plain 1, starts a message that stays open until a final continuation.
constexpr unsigned char kFin = 0x80;

// One frame as the service sends it: no mask; lengthForm 7, 16 or 64 forces how the length is
// written (0: the shortest form).
std::string serverFrame(unsigned char first, const std::string& payload, int lengthForm = 0) {
  std::size_t n = payload.size();
  // The shortest form is 7 for 125 bytes, 16 for 126 to 65535 and 64 from 65536 on. A forced form
  // is taken as it is, so form 7 needs n below 126: 126 and 127 in that byte announce a longer
  // length field.
  int form = lengthForm != 0 ? lengthForm : n < 126 ? 7 : n < 65536 ? 16 : 64;
  std::string out(1, static_cast<char>(first));
  if (form == 7) {
    out.push_back(static_cast<char>(n));
  } else if (form == 16) {
    out.push_back(static_cast<char>(126));
    // Lengths are big-endian: 126 goes out as 00 7E.
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    // Widened to 64 bits first, because a shift by 56 is undefined where size_t has 32 bits.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF));
  }
  return out + payload;
}

// The code leads the payload in two big-endian bytes, so 1000 (0x03E8) becomes 03 E8 and then the
// reason. The braces make a string of those two characters; parentheses would mean a count and a
// fill character.
std::string closeFrame(unsigned code, const std::string& reason) {
  return serverFrame(kFin | 8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
}

// A frame header that declares length but carries no payload.
std::string declaredHeader(unsigned char first, uint64_t length) {
  // Braces again: two characters, the first byte and the marker 127 for the eight length bytes
  // that follow.
  std::string out{static_cast<char>(first), static_cast<char>(127)};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out;
}

TEST(FrameDecoder, EveryProtocolFault) {
  struct Case {
    const char* name;
    std::string bytes;  // fed after a fresh decoder read `before`
    const char* fault;
    // Empty for a fault that needs no earlier frame, which lets those cases leave it out.
    std::string before = {};
  };
  // A text frame without the final bit. After it a message is open, so another text or binary
  // start is a fault while a continuation would be fine.
  const std::string fragmentStart = serverFrame(1, "{");
  // The masked case is written out by hand: 81 is a final text frame, 82 is the mask bit plus
  // length 2, then four key bytes and two payload bytes, hence the explicit size 8. The close
  // codes lie just outside the accepted ranges or are reserved, such as 1005, which may not be
  // sent.
  const Case cases[] = {
      {"reserved bit 1", serverFrame(kFin | 0x40 | 1, "{}"), "unexpected reserved bits"},
      {"reserved bit 3", serverFrame(kFin | 0x10 | 1, "{}"), "unexpected reserved bits"},
      {"masked", std::string("\x81\x82\x01\x02\x03\x04zz", 8), "masked frame from the server"},
      {"opcode 3", serverFrame(kFin | 3, "{}"), "unknown opcode 3"},
      {"opcode 7", serverFrame(kFin | 7, ""), "unknown opcode 7"},
      {"opcode 11", serverFrame(kFin | 11, ""), "unknown opcode 11"},
      {"opcode 15", serverFrame(kFin | 15, ""), "unknown opcode 15"},
      {"ping not final", serverFrame(9, "x"), "control frame not final"},
      {"close not final", serverFrame(8, ""), "control frame not final"},
      {"ping of 126", serverFrame(kFin | 9, std::string(126, 'x')), "control frame length > 125"},
      {"pong of 126", serverFrame(kFin | 10, std::string(126, 'x')), "control frame length > 125"},
      {"lone continuation", serverFrame(kFin | 0, "{}"), "continuation frame without a message start"},
      {"text inside message", serverFrame(kFin | 1, "}"), "message start inside an unfinished message",
       fragmentStart},
      {"binary inside message", serverFrame(kFin | 2, "}"), "message start inside an unfinished message",
       fragmentStart},
      {"16-bit form for 125", serverFrame(kFin | 1, std::string(125, 'a'), 16),
       "frame length not in its shortest form"},
      {"64-bit form for 2", serverFrame(kFin | 1, "{}", 64), "frame length not in its shortest form"},
      {"64-bit form for 65535", serverFrame(kFin | 1, std::string(65535, 'a'), 64),
       "frame length not in its shortest form"},
      {"length with top bit", declaredHeader(kFin | 1, uint64_t{1} << 63), "invalid frame length"},
      {"close of one byte", serverFrame(kFin | 8, "\x03"), "invalid close frame payload"},
      {"close 999", closeFrame(999, ""), "invalid close code"},
      {"close 1004", closeFrame(1004, ""), "invalid close code"},
      {"close 1005 on the wire", closeFrame(1005, ""), "invalid close code"},
      {"close 1006", closeFrame(1006, ""), "invalid close code"},
      {"close 1014", closeFrame(1014, ""), "invalid close code"},
      {"close 1015", closeFrame(1015, ""), "invalid close code"},
      {"close 2999", closeFrame(2999, ""), "invalid close code"},
      {"close 5000", closeFrame(5000, ""), "invalid close code"},
      {"close reason not UTF-8", closeFrame(1000, "\xff\xfe"), "invalid utf8 payload in close frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    if (!c.before.empty()) {
      // The earlier frame must decode cleanly, or the case would not reach the state it is about.
      // The next call passes only the new bytes, as that frame has been consumed.
      ASSERT_EQ(decoder.next(c.before).kind, FrameEvent::kFrame);
    }
    FrameEvent ev = decoder.next(c.bytes);
    ASSERT_EQ(ev.kind, FrameEvent::kFault);
    EXPECT_EQ(ev.fault, c.fault);
  }
}

TEST(FrameDecoder, LengthFormsWholeAndByteByByte) {
  // Sizes on both sides of each switch: 125 is the last with a 2-byte header, 126 to 65535 take 4
  // bytes and 65536 takes 10.
  for (std::size_t n : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a payload
    // read from a slightly wrong offset does not compare equal.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    std::string bytes = serverFrame(kFin | 2, payload);
    std::size_t header = n < 126 ? 2 : n < 65536 ? 4 : 10;
    // Tests the builder itself, so that a wrong header size is not blamed on the decoder.
    ASSERT_EQ(bytes.size(), header + n);

    FrameDecoder whole;
    FrameEvent ev = whole.next(bytes);
    ASSERT_EQ(ev.kind, FrameEvent::kFrame);
    EXPECT_EQ(ev.size, bytes.size());
    EXPECT_EQ(ev.opcode, Opcode::kBinary);
    EXPECT_TRUE(ev.fin);
    EXPECT_EQ(ev.payload, payload);
    // The payload points into the caller's buffer right behind the header, so it is usable only as
    // long as those bytes stay in place.
    EXPECT_EQ(ev.payload.data(), bytes.data() + header) << "the payload is not copied";

    // Every prefix asks for more, never for fewer bytes than it has, and never past the frame.
    FrameDecoder split;
    // Each call passes the frame from its start again, one byte longer, so a request for more must
    // not consume anything.
    for (std::size_t have = 0; have < bytes.size(); ++have) {
      FrameEvent part = split.next(std::string_view(bytes).substr(0, have));
      ASSERT_EQ(part.kind, FrameEvent::kNeedMore) << have;
      ASSERT_GT(part.size, have);
      ASSERT_LE(part.size, bytes.size());
      // The request grows in steps as the header becomes readable. For 126 bytes of payload: 2
      // while fewer than 2 bytes are there, 4 while fewer than 4 are, then the full 130.
      ASSERT_EQ(part.size, have < 2 ? 2 : have < header ? header : bytes.size()) << have;
    }
    // The decoder that saw all the prefixes still yields the frame, so the partial calls left
    // nothing behind that disturbs it.
    EXPECT_EQ(split.next(bytes).kind, FrameEvent::kFrame);
  }
}

// Owns its payload, because the event's view points into a buffer that is erased before the
// results are compared.
struct Seen {
  Opcode opcode;
  bool fin;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Feeds bytes in pieces of `piece`, keeping unread bytes as a connection does.
std::vector<Seen> decodeInPieces(const std::string& bytes, std::size_t piece) {
  FrameDecoder decoder;
  std::vector<Seen> seen;
  std::string buffer;
  std::size_t fed = 0;
  // Takes out all complete frames before adding bytes, since one piece may hold several. The piece
  // size must not be 0, or fed would never advance and the loop would not end.
  for (;;) {
    FrameEvent ev = decoder.next(buffer);
    if (ev.kind == FrameEvent::kFault) {
      ADD_FAILURE() << ev.fault;
      return seen;
    }
    if (ev.kind == FrameEvent::kFrame) {
      // Copied before the erase below, which moves the bytes the view refers to.
      seen.push_back({ev.opcode, ev.fin, std::string(ev.payload)});
      buffer.erase(0, ev.size);
      continue;
    }
    // More is wanted and nothing is left to feed. A frame cut short at the end is not reported
    // here but is absent from the result, so the comparison fails.
    if (fed == bytes.size()) return seen;
    buffer += bytes.substr(fed, piece);
    // substr shortens the last piece by itself; fed has to be capped to match, or it would step
    // over the size that ends the loop.
    fed = std::min(bytes.size(), fed + piece);
  }
}

TEST(FrameDecoder, GluedSplitAndControlFramesBetweenFragments) {
  const std::string big(70000, 'b');
  // Ping and pong stand between the fragments of one message and must come out in place without
  // ending it: the continuations after them are still accepted.
  const std::string bytes = serverFrame(1, "{\"a\":") + serverFrame(kFin | 9, "p1") +
                            serverFrame(0, big) + serverFrame(kFin | 10, "") +
                            serverFrame(kFin | 0, "1}") + serverFrame(kFin | 1, "{}") +
                            closeFrame(1000, "bye");
  // A close frame's payload keeps its two code bytes, 03 E8 for 1000. That literal is split
  // because the b of "bye" would otherwise be read as another hex digit of the escape.
  const std::vector<Seen> expected = {
      {Opcode::kText, false, "{\"a\":"}, {Opcode::kPing, true, "p1"}, {Opcode::kContinuation, false, big},
      {Opcode::kPong, true, ""},         {Opcode::kContinuation, true, "1}"}, {Opcode::kText, true, "{}"},
      {Opcode::kClose, true, std::string("\x03\xe8" "bye")},
  };
  for (std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(decodeInPieces(bytes, piece), expected);
  }
}

TEST(FrameDecoder, MessageSizeLimit) {
  // With a limit of 100 bytes: what one message may hold after its fragments are joined.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t framesBeforeFault;  // frames that come out; SIZE_MAX: no fault at all
  };
  const std::size_t kNone = SIZE_MAX;
  // Two of these pings would pass the limit on their own, so a decoder that counted them could not
  // accept the case that uses them.
  const std::string ping = serverFrame(kFin | 9, std::string(100, 'p'));
  // The limit is inclusive and applies to the sum: 60 + 30 + 10 passes, while 60 + 41 = 101 faults
  // on the second frame, after one has come out. In the endless message 100 one-byte frames pass
  // and the 101st faults.
  const Case cases[] = {
      {"one frame at the limit", serverFrame(kFin | 1, std::string(100, 'a')), kNone},
      {"one frame over it", serverFrame(kFin | 1, std::string(101, 'a')), 0},
      {"fragments at the limit",
       serverFrame(1, std::string(60, 'a')) + serverFrame(0, std::string(30, 'a')) +
           serverFrame(kFin | 0, std::string(10, 'a')),
       kNone},
      {"fragments over it", serverFrame(1, std::string(60, 'a')) + serverFrame(kFin | 0, std::string(41, 'a')),
       1},
      {"control frames do not count", serverFrame(1, std::string(90, 'a')) + ping + ping +
                                          serverFrame(kFin | 0, std::string(10, 'a')),
       kNone},
      {"the count restarts with each message",
       serverFrame(kFin | 1, std::string(100, 'a')) + serverFrame(1, std::string(50, 'a')) +
           serverFrame(kFin | 0, std::string(50, 'a')),
       kNone},
      {"an endless fragmented message", [] {
         std::string s = serverFrame(1, "a");
         for (int i = 0; i < 200; ++i) s += serverFrame(0, "a");
         return s;
       }(),
       100},
      // Only the header of a 20 GiB frame: the fault comes before any payload is asked for.
      {"a length announced and never sent", declaredHeader(kFin | 2, uint64_t{20} << 30), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder(100);
    std::string_view rest = c.bytes;
    std::size_t frames = 0;
    for (;;) {
      FrameEvent ev = decoder.next(rest);
      if (ev.kind == FrameEvent::kNeedMore) {
        // The inputs hold whole frames, so more may be asked for only at the very end. For the
        // header sent alone, a decoder waiting for payload would fail here with bytes still
        // unread.
        EXPECT_TRUE(rest.empty()) << "asked for " << ev.size;
        EXPECT_EQ(c.framesBeforeFault, kNone);
        break;
      }
      if (ev.kind == FrameEvent::kFault) {
        EXPECT_EQ(ev.fault, "read limit exceeded");
        // 1009 is the close code for a message that is too big.
        EXPECT_EQ(ev.closeCode, 1009u);
        EXPECT_EQ(frames, c.framesBeforeFault);
        break;
      }
      ++frames;
      rest.remove_prefix(ev.size);
    }
  }
  // Without an argument the limit is kMaxMessageSize, again inclusive: one byte more is a fault,
  // the exact size asks for payload. Only the kind is read from ev, because the header it was
  // decoded from is a temporary that is already gone.
  FrameDecoder product;
  FrameEvent ev = product.next(declaredHeader(kFin | 1, kMaxMessageSize + 1));
  EXPECT_EQ(ev.kind, FrameEvent::kFault);
  EXPECT_EQ(product.next(declaredHeader(kFin | 1, kMaxMessageSize)).kind, FrameEvent::kNeedMore);
}

TEST(FrameDecoder, CloseFrames) {
  struct Case {
    std::string bytes;
    unsigned code;
    const char* reason;
  };
  // An empty close payload is reported as 1005 although that code is refused when it is sent. The
  // last case fills a control frame: 2 code bytes and 123 of reason make 125; its null reason
  // stands for those 123 letters.
  const Case cases[] = {
      {serverFrame(kFin | 8, ""), 1005, ""},
      {closeFrame(1000, ""), 1000, ""},
      {closeFrame(1001, "going"), 1001, "going"},
      {closeFrame(3000, "\xc3\xa9t\xc3\xa9"), 3000, "\xc3\xa9t\xc3\xa9"},
      {closeFrame(4999, std::string(123, 'r')), 4999, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FrameDecoder decoder;
    FrameEvent ev = decoder.next(c.bytes);
    ASSERT_EQ(ev.kind, FrameEvent::kFrame);
    EXPECT_EQ(ev.opcode, Opcode::kClose);
    EXPECT_EQ(ev.closeCode, c.code);
    EXPECT_EQ(ev.closeReason, c.reason != nullptr ? std::string(c.reason) : std::string(123, 'r'));
  }
}

TEST(Framing, MaskedFramesReadBack) {
  // What we send, unmasked by the receiver's rule, is what we meant to send.
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  for (std::size_t n : {0u, 5u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    std::string payload(n, 'x');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 13);
    // The frame has to be appended behind what the buffer already holds; these six characters are
    // skipped again below.
    std::string wire = "prefix";
    // Size 5 is the one sent as a non-final frame.
    appendMaskedFrame(wire, Opcode::kText, n != 5, payload, key);
    std::string_view frame = std::string_view(wire).substr(6);
    std::size_t header = n < 126 ? 2 : n < 65536 ? 4 : 10;
    // The four key bytes sit between the length and the payload, so 126 bytes take 4 + 4 + 126 =
    // 134.
    ASSERT_EQ(frame.size(), header + 4 + n);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), (n != 5 ? 0x80 : 0) | 1);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80);
    EXPECT_EQ(frame.substr(header, 4), std::string_view(reinterpret_cast<const char*>(key), 4));
    std::string unmasked(n, '\0');
    // Masking is an XOR with the repeating key, so applying it a second time restores the payload.
    maskCopy(unmasked.data(), frame.data() + header + 4, n, key);
    EXPECT_EQ(unmasked, payload);
  }
}

// Code 0 gives an empty payload and drops the reason. 1002 is 03 EA, and its literal is split
// because "bad" consists of hex digits. A reason of 200 bytes is cut to 123 so that the whole fits
// the 125 bytes a control frame may carry.
TEST(Framing, ClosePayload) {
  EXPECT_EQ(closePayload(0, "ignored"), "");
  EXPECT_EQ(closePayload(1002, "bad"), std::string("\x03\xea" "bad"));
  EXPECT_EQ(closePayload(1000, std::string(200, 'r')).size(), 125u);
}

TEST(CloseErrorMessage, Forms) {
  struct Case {
    int code;
    const char* reason;
    const char* message;
  };
  // A code without a known name, such as 1012 or 4000, has no parentheses, and an empty reason
  // leaves out the colon too.
  const Case cases[] = {
      {1000, "done", "websocket: close 1000 (normal): done"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1012, "restart", "websocket: close 1012: restart"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4000, "", "websocket: close 4000"},
  };
  for (const Case& c : cases) EXPECT_EQ(closeErrorMessage(c.code, c.reason), c.message);
}

TEST(FrameChunker, FrameSizesAndFin) {
  struct Case {
    std::size_t total;
    std::size_t piece;
    std::vector<std::size_t> frames;
  };
  // A total that is a multiple of 4096 ends in a full frame, not in an empty one: 8192 gives two
  // frames. 10000 leaves 10000 - 8192 = 1808 for the last.
  const Case cases[] = {
      {1, 1, {1}},
      {4095, 7, {4095}},
      {4096, 4096, {4096}},  // exactly one frame: held back, then sent with fin
      {4096, 1, {4096}},
      {4097, 4097, {4096, 1}},
      {8192, 1000, {4096, 4096}},
      {10000, 100000, {4096, 4096, 1808}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " in pieces of " << c.piece);
    std::string text;
    // 4096 is not a multiple of 26, so full frames start at different letters and a swap or repeat
    // shows up in the joined text.
    for (std::size_t i = 0; i < c.total; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::vector<std::size_t> sizes;
    std::vector<bool> fins;
    std::string joined;
    // The callback copies each payload while it runs. It refers to the three locals above, which
    // are declared first and so outlive the chunker.
    FrameChunker chunker(4096, [&](std::string_view payload, bool fin) {
      sizes.push_back(payload.size());
      fins.push_back(fin);
      joined += payload;
    });
    for (std::size_t at = 0; at < text.size(); at += c.piece) {
      chunker.append(std::string_view(text).substr(at, c.piece));
    }
    // Until this call the chunker cannot know whether more text follows, so the last frame, the
    // one with fin, is complete only after it.
    chunker.finish();
    EXPECT_EQ(sizes, c.frames);
    std::vector<bool> expectedFins(c.frames.size(), false);
    // back() needs at least one expected frame, which each case has.
    expectedFins.back() = true;
    EXPECT_EQ(fins, expectedFins);
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace zentavo::net
