#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/json_sink.h"
#include "protocol/messages.h"
#include "support/error.h"

// Writes requests as the service expects them: members in record order, no blanks, a final
// line feed, and the service's own string escapes (HTML characters, U+2028/U+2029, and one
// \ufffd per byte that is not valid UTF-8).
namespace zentavo::protocol {

// Writes the whole text, including the final "\n", into sink. Never fails.
void writeRequest(const Request& req, JsonSink& sink);

// The contents of a request's files, read while the request is written, so that no file has
// to be held whole.
class FileContents {
 public:
  virtual ~FileContents() = default;
  // Reads the next bytes of the content of file `index` (its place in Submission.Files) into
  // buffer, at most n (> 0): how many, 0 once that content has ended, or the failure that ends
  // the request.
  virtual Result<std::size_t> read(std::size_t index, char* buffer, std::size_t n) = 0;
};

// As above, but each file's content comes from contents, read in bounded pieces, instead of
// File::Content (which is not used): the same bytes as the text of a request that held those
// contents. When contents fails, writing stops at once and the failure is returned: the sink has
// then received part of the text only, which must never be taken for a whole request.
Status writeRequest(const Request& req, JsonSink& sink, FileContents& contents);

// The same bytes as one string; for tests and small messages.
std::string encodeRequest(const Request& req);

}  // namespace zentavo::protocol
