#pragma once

#include <string_view>

#include "protocol/messages.h"
#include "support/error.h"

// Reads the service's JSON bodies. Keys match exactly first, then without regard to case;
// unknown keys are skipped whatever their value; a later duplicate wins; null or missing
// leaves a member empty; a wrong JSON type for a known key fails; bytes that are not valid
// UTF-8 and escaped lone surrogates become U+FFFD.
namespace zentavo::protocol {

// One WebSocket message: the first JSON value is read and anything after it is ignored.
// An empty or blank message fails with "unexpected EOF". out is reset first; after a
// failure its contents are unspecified and must not be used.
Status readResponse(std::string_view message, Response& out);

// A whole HTTP settings body: exactly one value with only white space around it. An empty
// body fails with "unexpected end of JSON input"; the caller adds its own prefix.
Result<AcceleratorListResponse> readAcceleratorList(std::string_view body);
Result<GetLanguageVersionResponse> readLanguageVersion(std::string_view body);

}  // namespace zentavo::protocol
