// Any message: readResponse never crashes, and what it accepts holds valid UTF-8 only.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/json_reader.h"
#include "support/utf8.h"

using namespace zentavo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  Response r;
  zentavo::Status st = readResponse(message, r);
  if (st.ok()) {
    FUZZ_CHECK(zentavo::support::utf8::valid(r.Status));
    FUZZ_CHECK(zentavo::support::utf8::valid(r.Type));
    FUZZ_CHECK(zentavo::support::utf8::valid(r.Output));
  } else {
    FUZZ_CHECK(!st.error().message().empty());
  }
  return 0;
}
