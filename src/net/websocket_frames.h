#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "net/websocket_limits.h"

// RFC 6455 framing, client side: what goes on the wire and how the service's bytes are read.
// Pure logic, no I/O: the connection feeds it bytes and writes what it returns.
namespace zentavo::net {

enum class Opcode : unsigned char {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Largest header of a client frame: 2 bytes, a 64-bit length and the mask key.
constexpr std::size_t kMaxFrameHeader = 14;

// XORs n bytes from src into dst with the 4-byte key (dst may equal src).
void maskCopy(char* dst, const char* src, std::size_t n, const unsigned char key[4]);

// Appends one masked frame (header, then payload masked with key) to out.
void appendMaskedFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                       const unsigned char key[4]);

// Whether code may appear in a close frame on the wire.
bool validCloseCode(unsigned code);

// The payload of our close frame: nothing for code 0, else the code and at most 123 bytes of
// reason, so that the frame stays a valid control frame.
std::string closePayload(unsigned code, std::string_view reason);

// "websocket: close CODE LABEL[: REASON]".
std::string closeErrorMessage(int code, std::string_view reason);

// One step of FrameDecoder::next.
struct FrameEvent {
  enum Kind { kNeedMore, kFrame, kFault };
  Kind kind = kNeedMore;
  // kNeedMore: how many bytes, from the start of the input, the frame needs before the next
  //   call can get further (its header, or its header and payload).
  // kFrame: how many bytes of the input the frame used.
  std::size_t size = 0;
  // kFrame only. payload points into the input.
  Opcode opcode = Opcode::kContinuation;
  bool fin = false;
  std::string_view payload;
  // kFault only: the reason, as in "websocket: REASON" (static storage).
  std::string_view fault;
  // kFrame with kClose: the close code (1005 when the frame has none) and reason, both checked.
  // kFault: the code our close frame answers with (1002, or 1009 for a message too large).
  unsigned closeCode = 0;
  std::string_view closeReason;
};

// Reads frames sent by the service from a byte buffer. It checks every rule of RFC 6455 the
// client relies on (no mask, no reserved bits, known opcodes, final and short control frames,
// shortest length forms, continuations only inside a message, a well-formed close payload)
// and reports the first broken one as a fault. A data frame that would take its message past
// maxMessageSize is the fault "read limit exceeded" as soon as its header is in, so a length
// announced and never sent costs nothing. The decoder keeps only which message is open and its
// size so far; the caller owns the bytes and keeps a frame's payload until it has used it. A
// fault is final: the caller must not go on after one.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maxMessageSize = kMaxMessageSize) : maxMessageSize_(maxMessageSize) {}

  // Looks at the start of input: a whole frame, a fault, or how many bytes are needed. State
  // changes only when a frame comes out.
  FrameEvent next(std::string_view input);

  // Whether a fragmented message has started and not yet ended.
  bool inMessage() const { return inMessage_; }

 private:
  std::size_t maxMessageSize_;
  std::size_t messageSize_ = 0;  // payload bytes of the open message's frames so far
  bool inMessage_ = false;
};

// Cuts a message's text arriving in pieces into frame payloads of at most frameSize bytes. A
// full frame is held back until more bytes come, so finish() always emits the last frame with
// fin set (also for a text of exactly frameSize bytes).
class FrameChunker {
 public:
  // payload is valid only during the call.
  using Emit = std::function<void(std::string_view payload, bool fin)>;
  FrameChunker(std::size_t frameSize, Emit emit) : frameSize_(frameSize), emit_(std::move(emit)) {
    frame_.reserve(frameSize_);
  }
  void append(std::string_view bytes);
  void finish();

 private:
  std::size_t frameSize_;
  Emit emit_;
  std::string frame_;
};

}  // namespace zentavo::net
