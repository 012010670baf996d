// Any body: the settings readers never crash, accepted names are valid UTF-8, and an empty
// body fails with its fixed message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/json_reader.h"
#include "support/utf8.h"

using namespace zentavo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = readAcceleratorList(body);
  if (list.ok()) {
    for (const auto& name : list->Accelerators) FUZZ_CHECK(zentavo::support::utf8::valid(name));
  }
  auto version = readLanguageVersion(body);
  if (version.ok()) {
    FUZZ_CHECK(zentavo::support::utf8::valid(version->Version));
  }
  if (size == 0) {
    FUZZ_CHECK(!list.ok() && list.error().message() == "unexpected end of JSON input");
  }
  return 0;
}
