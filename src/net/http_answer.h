#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/gzip_body.h"

// One request's answer as libcurl hands it over: header lines (interim answers and trailers
// included) and body bytes. The framing checks and the body limit live here; no I/O.
namespace zentavo::net {

struct HttpAnswer {
  int status = 0;
  bool headersDone = false;  // the final status line and all its headers arrived
  std::string location;      // first Location header of the final answer
  std::optional<std::string> contentLength;  // the first value of the answer's Content-Length
  std::string contentEncoding;               // the answer's Content-Encoding values, joined
  bool follow = false;       // a redirect we follow: its body is not wanted
  std::size_t headerBytes = 0;  // of every answer's header lines and the trailers
  std::optional<std::string> fault;  // why the transfer must end (framing, limits)
  std::string body;
  std::size_t maxBody = 0;
  bool bodyTooLarge = false;
  std::unique_ptr<GzipBody> gzip;  // decodes the body when it is gzip-encoded
  bool bodyReceived = false;       // a byte of body came

  // Takes one header line as libcurl gives it (its line end included); false ends the transfer
  // (fault says why).
  bool takeHeaderLine(std::string_view line);
  // Takes body bytes as they came on the wire; false ends the transfer (a redirect's body, a
  // fault, or a body past maxBody).
  bool takeBody(std::string_view bytes);
};

// "16 MiB", "64 KiB" or "1000 bytes".
std::string sizeText(std::size_t bytes);

// The code of a status line as it comes: "HTTP/", a version, a space and three digits
// ("HTTP/1.1 404 Not Found" gives 404, "HTTP/2 200" 200); none for any other line.
std::optional<int> statusCodeOf(std::string_view line);

}  // namespace zentavo::net
