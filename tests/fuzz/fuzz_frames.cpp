// Any bytes from the service: the frame decoder never reads outside its input, asks for more
// only when it needs more, and gives the same frames whether the bytes come whole or in pieces.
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
Outcome decode(std::string_view input, std::size_t piece) {
  Outcome out;
  FrameDecoder decoder;
  std::string buffer;
  std::size_t fed = 0;
  for (;;) {
    FrameEvent ev = decoder.next(buffer);
    if (ev.kind == FrameEvent::kFault) {
      FUZZ_CHECK(!ev.fault.empty());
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
      std::string seen(1, static_cast<char>(static_cast<unsigned>(ev.opcode) | (ev.fin ? 0x80 : 0)));
      out.frames.push_back(seen.append(ev.payload));
      buffer.erase(0, ev.size);
      continue;
    }
    FUZZ_CHECK(ev.size > buffer.size());
    if (fed == input.size()) return out;
    std::size_t n = std::min(piece, input.size() - fed);
    buffer.append(input.substr(fed, n));
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = decode(input, input.size() + 1);
  Outcome split = decode(input, piece);
  FUZZ_CHECK(whole.frames == split.frames);
  FUZZ_CHECK(whole.fault == split.fault);
  return 0;
}
