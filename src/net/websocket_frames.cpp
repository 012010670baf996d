/*
 * Builds the masked frames a client sends and parses the frames the service sends back, working
 * only on memory the caller supplies. On the way out, FrameChunker cuts text into payloads, and
 * appendMaskedFrame adds a header and masks each payload through maskCopy. On the way in,
 * FrameDecoder::next looks at the start of the buffer and answers with a frame, a fault or a byte
 * count to wait for. The decoder and the chunker carry state from call to call, so each handles
 * one stream, with its bytes in order.
 */
#include "net/websocket_frames.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/utf8.h"

namespace zentavo::net {
namespace {

// Indexed by the opcode's four bits. The empty entries belong to opcodes that next() handles by
// name, so its default branch never reads them.
constexpr std::string_view kUnknownOpcode[16] = {
    "",
    "",
    "",
    "unknown opcode 3",
    "unknown opcode 4",
    "unknown opcode 5",
    "unknown opcode 6",
    "unknown opcode 7",
    "",
    "",
    "",
    "unknown opcode 11",
    "unknown opcode 12",
    "unknown opcode 13",
    "unknown opcode 14",
    "unknown opcode 15",
};

FrameEvent needMore(std::size_t size) {
  FrameEvent ev;
  ev.kind = FrameEvent::kNeedMore;
  ev.size = size;
  return ev;
}

// The event only views the reason, so callers pass literals or table entries that outlive it.
FrameEvent fault(std::string_view reason, unsigned closeCode = 1002) {
  FrameEvent ev;
  ev.kind = FrameEvent::kFault;
  ev.fault = reason;
  ev.closeCode = closeCode;
  return ev;
}

}  // namespace

void maskCopy(char* dst, const char* src, std::size_t n, const unsigned char key[4]) {
  // Eight bytes at a time: the request's payload is hundreds of megabytes.
  uint64_t k8;
  // The key stands here twice, so one 64-bit XOR masks two rounds of it. Loading key and data with
  // memcpy alike makes the result independent of byte order and alignment.
  unsigned char k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k8;
    std::memcpy(dst + i, &v, 8);
  }
  // i is a multiple of 8 here, so i % 4 carries on in step with the key: for n = 13, bytes 8 to 12
  // use key bytes 0, 1, 2, 3, 0.
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ key[i % 4]);
}

void appendMaskedFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                       const unsigned char key[4]) {
  char header[kMaxFrameHeader];
  std::size_t h = 0;
  header[h++] = static_cast<char>((fin ? 0x80 : 0) | static_cast<unsigned char>(opcode));
  std::size_t n = payload.size();
  // The shortest length form that fits is used, high byte first: 300 bytes give 0x80 | 126, then
  // 0x01 0x2C.
  if (n < 126) {
    header[h++] = static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    header[h++] = static_cast<char>(0x80 | 126);
    header[h++] = static_cast<char>(n >> 8);
    header[h++] = static_cast<char>(n & 0xFF);
  } else {
    header[h++] = static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) header[h++] = static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF);
  }
  std::memcpy(header + h, key, 4);
  h += 4;
  std::size_t at = out.size();
  // Growing out may move its storage, so payload must not point into out.
  out.resize(at + h + n);
  std::memcpy(out.data() + at, header, h);
  maskCopy(out.data() + at + h, payload.data(), n, key);
}

bool validCloseCode(unsigned code) {
  // 1005, 1006 and 1015 are left out because they only describe a close locally and never travel
  // in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string closePayload(unsigned code, std::string_view reason) {
  std::string payload;
  if (code == 0) return payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // Two code bytes and 123 of reason make 125, the most a control frame may carry.
  payload.append(reason.substr(0, 123));
  return payload;
}

std::string closeErrorMessage(int code, std::string_view reason) {
  const char* label = "";
  switch (code) {
    case 1000: label = " (normal)"; break;
    case 1001: label = " (going away)"; break;
    case 1002: label = " (protocol error)"; break;
    case 1003: label = " (unsupported data)"; break;
    case 1005: label = " (no status)"; break;
    case 1006: label = " (abnormal closure)"; break;
    case 1007: label = " (invalid payload data)"; break;
    case 1008: label = " (policy violation)"; break;
    case 1009: label = " (message too big)"; break;
    case 1010: label = " (mandatory extension missing)"; break;
    case 1011: label = " (internal server error)"; break;
    case 1015: label = " (TLS handshake error)"; break;
    default: break;
  }
  std::string msg = "websocket: close " + std::to_string(code) + label;
  if (!reason.empty()) msg.append(": ").append(reason);
  return msg;
}

FrameEvent FrameDecoder::next(std::string_view input) {
  std::size_t avail = input.size();
  if (avail < 2) return needMore(2);
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  bool fin = p[0] & 0x80;
  unsigned rsv = p[0] & 0x70;
  unsigned op = p[0] & 0x0F;
  bool masked = p[1] & 0x80;
  uint64_t length = p[1] & 0x7F;
  if (rsv != 0) return fault("unexpected reserved bits");
  if (masked) return fault("masked frame from the server");
  auto opcode = static_cast<Opcode>(op);
  switch (opcode) {
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      if (!fin) return fault("control frame not final");
      if (length > 125) return fault("control frame length > 125");
      break;
    case Opcode::kContinuation:
      if (!inMessage_) return fault("continuation frame without a message start");
      break;
    case Opcode::kText:
    case Opcode::kBinary:
      if (inMessage_) return fault("message start inside an unfinished message");
      break;
    default:
      return fault(kUnknownOpcode[op]);
  }
  // The header is 2, 4 or 10 bytes; no mask key is counted, since masked frames were refused
  // above.
  std::size_t header = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
  if (avail < header) return needMore(header);
  if (length == 126) {
    length = uint64_t{p[2]} << 8 | p[3];
    if (length < 126) return fault("frame length not in its shortest form");
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
    if (length >> 63) return fault("invalid frame length");
    if (length < 65536) return fault("frame length not in its shortest form");
  }
  bool data = opcode == Opcode::kText || opcode == Opcode::kBinary || opcode == Opcode::kContinuation;
  // Testing length first keeps the subtraction from wrapping. With a limit of 100 and 80 bytes so
  // far, a 30-byte frame fails because 80 > 70.
  if (data && (length > maxMessageSize_ || messageSize_ > maxMessageSize_ - length)) {
    return fault("read limit exceeded", 1009);
  }
  // Keeps header + length from wrapping where size_t is narrower than the 64-bit length.
  if (length > std::numeric_limits<std::size_t>::max() - header) return fault("frame too large");
  std::size_t total = header + static_cast<std::size_t>(length);
  if (avail < total) return needMore(total);

  FrameEvent ev;
  ev.kind = FrameEvent::kFrame;
  ev.size = total;
  ev.opcode = opcode;
  ev.fin = fin;
  ev.payload = input.substr(header, static_cast<std::size_t>(length));
  if (opcode == Opcode::kClose) {
    ev.closeCode = 1005;
    if (ev.payload.size() == 1) return fault("invalid close frame payload");
    if (ev.payload.size() >= 2) {
      ev.closeCode = static_cast<unsigned>(p[header]) << 8 | p[header + 1];
      ev.closeReason = ev.payload.substr(2);
      if (!validCloseCode(ev.closeCode)) return fault("invalid close code");
      if (!support::utf8::valid(ev.closeReason)) return fault("invalid utf8 payload in close frame");
    }
  } else if (data) {
    // Control frames skip this step, so a ping between two fragments leaves the open message and
    // its size alone.
    inMessage_ = !fin;
    messageSize_ = fin ? 0 : messageSize_ + static_cast<std::size_t>(length);
  }
  return ev;
}

// With frameSize 4, "abcdefgh" emits "abcd" and holds "efgh" for finish(). frameSize must be above
// zero, or the loop would never consume a byte.
void FrameChunker::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (frame_.size() == frameSize_) {
      // More bytes follow, so the held-back frame is not the last one.
      emit_(frame_, false);
      frame_.clear();
    }
    std::size_t n = std::min(bytes.size(), frameSize_ - frame_.size());
    frame_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

void FrameChunker::finish() {
  // With nothing appended this emits an empty final frame, and clearing afterwards readies the
  // chunker for another message.
  emit_(frame_, true);
  frame_.clear();
}

}  // namespace zentavo::net
