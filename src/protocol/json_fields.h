#pragma once

#include <cstddef>
#include <string_view>

// The record fields the readers know and how a key in a body finds its field: shared by the
// general parser (json_reader.cpp) and the response reader's fast path (response_reader.cpp).
namespace zentavo::protocol::json_fields {

enum class FieldId { kNone, kSubmissionId, kStatus, kType, kOutput, kAccelerators, kVersion };

struct FieldName {
  std::string_view key;
  FieldId id;
};

constexpr FieldName kResponseFields[] = {{"submissionId", FieldId::kSubmissionId},
                                         {"status", FieldId::kStatus},
                                         {"type", FieldId::kType},
                                         {"output", FieldId::kOutput}};
constexpr FieldName kAcceleratorFields[] = {{"accelerators", FieldId::kAccelerators}};
constexpr FieldName kVersionFields[] = {{"version", FieldId::kVersion}};

// Case-insensitive key comparison with simple Unicode case folding: besides ASCII, the long
// s (U+017F) folds to 's' and the Kelvin sign (U+212A) to 'k'. No other character folds
// onto an ASCII letter. name is ASCII.
bool keyEqualFold(std::string_view key, std::string_view name);

template <std::size_t N>
FieldId matchKey(std::string_view key, const FieldName (&fields)[N]) {
  for (const FieldName& f : fields) {
    if (f.key == key) return f.id;
  }
  for (const FieldName& f : fields) {
    if (keyEqualFold(key, f.key)) return f.id;
  }
  return FieldId::kNone;
}

}  // namespace zentavo::protocol::json_fields
