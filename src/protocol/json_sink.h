#pragma once

#include <string_view>

namespace zentavo::protocol {

// Receives a text in pieces, in order. Pieces may point into the request's own strings or into
// the buffer file contents are read into (zero-copy): the sink must consume/copy them before
// returning.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void append(std::string_view bytes) = 0;
};

}  // namespace zentavo::protocol
