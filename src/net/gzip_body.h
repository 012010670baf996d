#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// A gzip-encoded HTTP body decoded as it arrives (zlib). The fetch loop decodes bodies itself
// because libcurl 7.88 hands out a stream that ends early as if it were whole.
namespace zentavo::net {

class GzipBody {
 public:
  GzipBody();
  ~GzipBody();
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  enum class Step { kOk, kStopped, kInvalid };
  // Receives decoded bytes; returning false stops decoding (write returns kStopped).
  using Sink = std::function<bool(const char* data, std::size_t size)>;

  // Decodes the next encoded bytes into sink. kInvalid: the bytes are not gzip, or come after
  // the end of the stream; error() then says why ("invalid gzip data: ...").
  Step write(std::string_view encoded, const Sink& sink);
  // The stream's end (its trailer read and checked) has been reached.
  bool finished() const { return finished_; }
  const std::string& error() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool finished_ = false;
  std::string error_;
};

}  // namespace zentavo::net
