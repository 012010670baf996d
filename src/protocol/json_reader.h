#pragma once

#include <cstddef>
#include <span>
#include <string>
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

// A Response whose strings are views: into the message when it holds them unescaped and valid,
// else into the ResponseReader that read it.
struct ResponseView {
  Uuid SubmissionID;
  std::string_view Status;
  std::string_view Type;
  std::string_view Output;
};

// The record a view shows, its strings copied.
Response toResponse(const ResponseView& view);

// Reads a stream of messages by the same rules as readResponse, cheaply: the common shape (an
// object whose members are strings or null, keys without escapes) is decoded in one pass, with
// no copy of a string that needs no change, and the submission ID is parsed again only when its
// text changes. Anything else goes to the general parser. The views in out stay valid until the
// next read and while message does.
class ResponseReader {
 public:
  Status read(std::string_view message, ResponseView& out);
  // read() for a message the reader may change: an output that needs decoding (escapes), in a
  // message of at least inPlaceFrom bytes, is decoded in the message's own bytes, never into a
  // second buffer of its size (smaller messages are copied: cheaper than the extra check). The
  // views stay valid while the message's bytes do.
  static constexpr std::size_t kInPlaceFrom = 256u << 10;
  Status readInPlace(std::span<char> message, ResponseView& out, std::size_t inPlaceFrom = kInPlaceFrom);

  // The two halves of read(), apart so that tests can hold them to each other. readFast
  // answers false (out unspecified) for every message outside the common shape, and for every
  // one the general parser fails; readGeneral reads any message.
  bool readFast(std::string_view message, ResponseView& out);
  Status readGeneral(std::string_view message, ResponseView& out);

  // Gives back each buffer of decoded text larger than keep bytes, so one huge message does not
  // hold its memory for the rest of the stream. Ends the views of the last read.
  void release(std::size_t keep);

 private:
  // Where decoded strings live: one buffer per member, so a later duplicate of one member
  // leaves the others' views alone, and one for members that are skipped.
  std::string status_, type_, output_, idText_, skipped_;
  // The last submission ID parsed and its text: a stream carries the same one in every message.
  std::string lastIdText_;
  Uuid lastId_;
  bool haveLastId_ = false;
  Response general_;
  // read(span): an output that needs decoding, checked and left for decoding in place once the
  // whole message read well (start: its first byte; resume: the first byte that needs a look).
  bool inPlace_ = false;
  char* pendingStart_ = nullptr;
  const char* pendingResume_ = nullptr;
};

// A whole HTTP settings body: exactly one value with only white space around it. An empty
// body fails with "unexpected end of JSON input"; the caller adds its own prefix.
Result<AcceleratorListResponse> readAcceleratorList(std::string_view body);
Result<GetLanguageVersionResponse> readLanguageVersion(std::string_view body);

}  // namespace zentavo::protocol
