#pragma once

#include <string>
#include <string_view>

#include "protocol/messages.h"

// Writes requests as the service expects them: members in record order, no blanks, a final
// line feed, and the service's own string escapes (HTML characters, U+2028/U+2029, and one
// \ufffd per byte that is not valid UTF-8).
namespace zentavo::protocol {

// Receives a JSON text in pieces, in order. Pieces may point into the request's own strings
// (zero-copy): the sink must consume/copy them before returning.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void append(std::string_view bytes) = 0;
};

// Writes the whole text, including the final "\n", into sink. Never fails.
void writeRequest(const Request& req, JsonSink& sink);

// The same bytes as one string; for tests and small messages.
std::string encodeRequest(const Request& req);

}  // namespace zentavo::protocol
