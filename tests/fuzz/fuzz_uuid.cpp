// Any text: parseUuid never crashes; what it accepts prints and parses back to itself, and
// each failure has one of the three fixed forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/uuid.h"

using namespace zentavo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = parseUuid(text);
  if (id.ok()) {
    FUZZ_CHECK(size == 32 || size == 36 || size == 38 || size == 45);
    std::string printed = toString(*id);
    FUZZ_CHECK(printed.size() == 36);
    auto back = parseUuid(printed);
    FUZZ_CHECK(back.ok() && *back == *id);
    if (size == 36) {
      for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        FUZZ_CHECK(c == printed[i]);
      }
    }
    return 0;
  }
  const std::string& m = id.error().message();
  FUZZ_CHECK(m == "invalid UUID format" || m.rfind("invalid UUID length: ", 0) == 0 ||
             m.rfind("invalid urn prefix: \"", 0) == 0);
  return 0;
}
