// Any text as a release host's answer: the version rule lets through only characters that
// are safe in an address and on a terminal, the shown form of any text holds no control
// byte, and the checksum and signature readers accept only what they promise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/upgrade_steps.h"
#include "fuzz_check.h"

using namespace zentavo::commands;

namespace {

bool safeInAddress(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '.' || c == '-' || c == '+' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (isSafeVersion(text)) {
    FUZZ_CHECK(text.size() <= kMaxVersionBytes && text != "." && text != "..");
    for (char c : text) FUZZ_CHECK(safeInAddress(c));
  }
  for (unsigned char c : shownVersion(text)) FUZZ_CHECK(c >= 0x20 && c != 0x7f);

  auto checksum = parseChecksum(text);
  if (checksum.ok()) {
    FUZZ_CHECK(checksum->size() == 64);
    for (char c : *checksum) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  auto signature = parseSignature(text);
  if (signature.ok()) FUZZ_CHECK(signature->size() == 64);
  auto decoded = decodeBase64(text);
  if (decoded.ok()) FUZZ_CHECK(decoded->size() * 4 <= text.size() * 3);
  return 0;
}
