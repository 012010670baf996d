/*
 * Runs encoded bytes through one zlib stream kept across write calls, handing decoded output to
 * the sink in pieces of at most 64 KiB. A decoding error is stored and makes later writes return
 * kInvalid. Input that merely runs out gives kOk, so only finished() tells a whole body from a cut
 * one.
 */
#include "net/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace zentavo::net {

struct GzipBody::State {
  z_stream z{};
  bool ready = false;
  // inflateEnd is due only if inflateInit2 succeeded.
  ~State() {
    if (ready) inflateEnd(&z);
  }
};

GzipBody::GzipBody() : state_(std::make_unique<State>()) {
  // 15 + 32: a gzip or zlib header, told apart by zlib, as libcurl reads "gzip" bodies.
  state_->ready = inflateInit2(&state_->z, 15 + 32) == Z_OK;
  if (!state_->ready) error_ = "invalid gzip data: cannot start the decoder";
}

GzipBody::~GzipBody() = default;

GzipBody::Step GzipBody::write(std::string_view encoded, const Sink& sink) {
  if (!error_.empty()) return Step::kInvalid;
  if (encoded.empty()) return Step::kOk;
  if (finished_) {
    error_ = "invalid gzip data: bytes after the end of the stream";
    return Step::kInvalid;
  }
  z_stream& z = state_->z;
  char out[64 * 1024];
  while (!encoded.empty()) {
    // zlib counts input in a uInt, which can be narrower than size_t, so huge input goes in by
    // pieces.
    auto piece = static_cast<uInt>(std::min<std::size_t>(encoded.size(), UINT_MAX));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z.avail_in = piece;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      int rc = inflate(&z, Z_NO_FLUSH);
      std::size_t produced = sizeof out - z.avail_out;
      if ((rc == Z_OK || rc == Z_STREAM_END) && produced != 0 && !sink(out, produced)) return Step::kStopped;
      if (rc == Z_STREAM_END) {
        finished_ = true;
        if (z.avail_in != 0 || encoded.size() > piece) {
          error_ = "invalid gzip data: bytes after the end of the stream";
          return Step::kInvalid;
        }
        return Step::kOk;
      }
      if (rc == Z_BUF_ERROR) break;  // every input byte used and all output written
      if (rc != Z_OK) {
        error_ = std::string("invalid gzip data: ") + (z.msg != nullptr ? z.msg : "decoder error " + std::to_string(rc));
        return Step::kInvalid;
      }
      // A completely filled buffer may mean zlib holds more output, so the loop goes round again
      // even without input; if nothing was left, that call gives Z_BUF_ERROR.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    encoded.remove_prefix(piece);
  }
  return Step::kOk;
}

}  // namespace zentavo::net
