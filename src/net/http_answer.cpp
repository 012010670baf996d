#include "net/http_answer.h"

#include <algorithm>

#include "net/http_response.h"
#include "support/ascii.h"
#include "support/quote.h"

namespace zentavo::net {
namespace {

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A value of a Content-Length line: its comma-separated elements must agree with each other
// and with every earlier one (RFC 9112 6.3); libcurl 7.88 takes the last one silently.
bool checkContentLength(HttpAnswer& answer, std::string_view value) {
  while (true) {
    size_t comma = value.find(',');
    std::string element(support::trimHeaderSpace(value.substr(0, comma)));
    if (!answer.contentLength) {
      answer.contentLength = element;
    } else if (*answer.contentLength != element) {
      answer.fault = "response has conflicting Content-Length values " +
                     support::quote(*answer.contentLength) + " and " +
                     support::quote(element.substr(0, 64));
      return false;
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The final answer's headers are in: decide how its body is decoded.
void startBody(HttpAnswer& answer) {
  std::string coding;
  std::string_view rest = answer.contentEncoding;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view token = support::trimHeaderSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (token.empty() || support::asciiEqualFold(token, "identity")) continue;
    if (!coding.empty()) coding += ", ";
    coding.append(token);
  }
  if (coding.empty()) return;
  if (support::asciiEqualFold(coding, "gzip") || support::asciiEqualFold(coding, "x-gzip")) {
    answer.gzip = std::make_unique<GzipBody>();
  } else {
    // Only gzip is asked for; anything else could not be read.
    answer.fault = "unsupported Content-Encoding " + support::quote(coding.substr(0, 64));
  }
}

// Appends decoded body bytes, never past the limit.
bool appendBody(HttpAnswer& answer, const char* data, size_t n) {
  std::string& body = answer.body;
  if (n > answer.maxBody - body.size()) {
    answer.bodyTooLarge = true;
    return false;
  }
  // Grow as usual, but never past the limit: a 256 MiB body must not reserve 512 MiB.
  if (body.capacity() - body.size() < n) {
    body.reserve(std::min(answer.maxBody, std::max(body.size() + n, 2 * body.capacity())));
  }
  body.append(data, n);
  return true;
}

}  // namespace

bool HttpAnswer::takeHeaderLine(std::string_view line) {
  // Every line counts, trailers included: libcurl keeps them all for its header API.
  headerBytes += line.size();
  if (headerBytes > kHeaderBytesLimit) {
    fault = "response headers and trailers exceed " + sizeText(kHeaderBytesLimit);
    return false;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 1xx answer is replaced by the one that follows it.
    status = 0;
    headersDone = false;
    location.clear();
    contentLength.reset();
    contentEncoding.clear();
    follow = false;
    body.clear();
    status = statusCodeOf(line).value_or(0);
    return true;
  }
  if (headersDone) return true;  // trailers
  std::string_view content = support::trimHeaderSpace(line);
  if (content.empty()) {
    if (status >= 200) {
      headersDone = true;
      follow = isFollowedRedirect(status) && !location.empty();
      if (!follow) startBody(*this);
    }
    return true;
  }
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view name = support::trimHeaderSpace(content.substr(0, colon));
  std::string_view value = support::trimHeaderSpace(content.substr(colon + 1));
  if (location.empty() && support::asciiEqualFold(name, "location")) {
    location = std::string(value);
  } else if (support::asciiEqualFold(name, "content-length")) {
    if (!checkContentLength(*this, value)) return false;
  } else if (support::asciiEqualFold(name, "content-encoding")) {
    if (!contentEncoding.empty()) contentEncoding += ',';
    contentEncoding.append(value);
  }
  return true;
}

bool HttpAnswer::takeBody(std::string_view bytes) {
  // A redirect's body is never read; stopping here ends this transfer at once.
  if (follow) return false;
  if (bytes.empty()) return false;
  if (fault) return false;
  bodyReceived = true;
  if (!gzip) return appendBody(*this, bytes.data(), bytes.size());
  GzipBody::Step step = gzip->write(bytes, [this](const char* out, size_t size) {
    return appendBody(*this, out, size);
  });
  if (step == GzipBody::Step::kInvalid) fault = gzip->error();
  return step == GzipBody::Step::kOk;
}

std::string sizeText(std::size_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::optional<int> statusCodeOf(std::string_view line) {
  if (line.rfind("HTTP/", 0) != 0) return std::nullopt;
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (!support::isAsciiDigit(line[i])) return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace zentavo::net
