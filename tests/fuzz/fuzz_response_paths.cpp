// The reader's two paths agree on any bytes: what the fast path takes, the general parser reads
// to the same record, and ResponseReader::read gives the general parser's answer or error for
// every message, in the message's own bytes as well. The input is a stream of messages split at 0xFF bytes, read by one reader, so
// that the submission ID kept from message to message is exercised as a stream would.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/json_reader.h"

using namespace zentavo::protocol;

namespace {

bool same(const ResponseView& a, const ResponseView& b) {
  return a.SubmissionID == b.SubmissionID && a.Status == b.Status && a.Type == b.Type &&
         a.Output == b.Output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ResponseReader stream, fastOnly;
  for (;;) {
    size_t cut = input.find('\xFF');
    // A copy of its own, so that a view past the message's end shows as an overflow.
    std::string message(input.substr(0, cut));

    ResponseReader general;
    ResponseView want;
    zentavo::Status expected = general.readGeneral(message, want);

    ResponseView got;
    zentavo::Status st = stream.read(message, got);
    FUZZ_CHECK(st.ok() == expected.ok());
    if (st.ok()) {
      FUZZ_CHECK(same(got, want));
    } else {
      FUZZ_CHECK(st.error().message() == expected.error().message());
    }

    // Decoded in the message's own bytes: the same answer.
    std::string writable = message;
    ResponseReader inPlace;
    ResponseView decoded;
    zentavo::Status inPlaceSt = inPlace.readInPlace(std::span<char>(writable.data(), writable.size()), decoded, 0);
    FUZZ_CHECK(inPlaceSt.ok() == expected.ok());
    if (inPlaceSt.ok()) FUZZ_CHECK(same(decoded, want));

    ResponseView fast;
    if (fastOnly.readFast(message, fast)) {
      FUZZ_CHECK(expected.ok());
      FUZZ_CHECK(same(fast, want));
    }
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  return 0;
}
