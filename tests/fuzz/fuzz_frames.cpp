// Any bytes from the service: the frame decoder never reads outside its input, asks for more
// only when it needs more, never lets a message grow past its limit, and gives the same frames
// whether the bytes come whole or in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/websocket_frames.h"

using namespace zentavo::net;

namespace {

struct Outcome {
  std::vector<std::string> frames;  // opcode, fin and payload of each frame
  std::string fault;
};

// Decodes input arriving in pieces of `piece` bytes, as the connection's buffer would hold it.
Outcome decode(std::string_view input, std::size_t piece, std::size_t limit) {
  Outcome out;
  FrameDecoder decoder(limit);
  std::size_t message = 0;  // data bytes of the open message
  std::string buffer;
  std::size_t fed = 0;
  for (;;) {
    FrameEvent ev = decoder.next(buffer);
    if (ev.kind == FrameEvent::kFault) {
      FUZZ_CHECK(!ev.fault.empty());
      FUZZ_CHECK(ev.closeCode == (ev.fault == "read limit exceeded" ? 1009u : 1002u));
      out.fault = std::string(ev.fault);
      return out;
    }
    if (ev.kind == FrameEvent::kFrame) {
      FUZZ_CHECK(ev.size >= 2 && ev.size <= buffer.size());
      FUZZ_CHECK(ev.payload.data() >= buffer.data() &&
                 ev.payload.data() + ev.payload.size() == buffer.data() + ev.size);
      if (ev.opcode == Opcode::kClose) {
        FUZZ_CHECK(validCloseCode(ev.closeCode) || ev.closeCode == 1005);
      }
      if (ev.opcode == Opcode::kText || ev.opcode == Opcode::kBinary || ev.opcode == Opcode::kContinuation) {
        message += ev.payload.size();
        FUZZ_CHECK(message <= limit);
        if (ev.fin) message = 0;
      }
      std::string seen(1, static_cast<char>(static_cast<unsigned>(ev.opcode) | (ev.fin ? 0x80 : 0)));
      out.frames.push_back(seen.append(ev.payload));
      buffer.erase(0, ev.size);
      continue;
    }
    FUZZ_CHECK(ev.size > buffer.size());
    // Never asks for a payload larger than a message may be.
    FUZZ_CHECK(ev.size <= std::max<std::size_t>(limit, 125) + kMaxFrameHeader);
    if (fed == input.size()) return out;
    std::size_t n = std::min(piece, input.size() - fed);
    buffer.append(input.substr(fed, n));
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::size_t piece = data[0] % 17 + 1;
  // Small limits, so that inputs of a few kilobytes reach them.
  std::size_t limit = data[1] == 255 ? kMaxMessageSize : std::size_t{data[1]} * 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  Outcome whole = decode(input, input.size() + 1, limit);
  Outcome split = decode(input, piece, limit);
  FUZZ_CHECK(whole.frames == split.frames);
  FUZZ_CHECK(whole.fault == split.fault);
  return 0;
}
