#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// What an HTTP GET gives back, and how large and how slow its answer may be: shared by
// HTTPClient (net/http_client.h), the fetch loop (net/http_fetch.h) and the answer's framing
// (net/http_answer.h), so that none of them includes another for it.
namespace zentavo::net {

struct HttpResponse {
  std::string body;
  int status = 0;
};

// How large a decoded response body may grow, by what is asked for: a hostile or broken
// server must not be able to exhaust memory (a small gzip body can inflate to gigabytes).
inline constexpr std::size_t kSettingsBodyLimit = 16u << 20;       // HTTPClient::Get
inline constexpr std::size_t kReleaseAssetBodyLimit = 256u << 20;  // the upgrade's executable
inline constexpr std::size_t kChecksumBodyLimit = 64u << 10;       // the upgrade's .sha256 file

// How many bytes the header lines of one request's answers (interim ones included) and its
// trailer fields may take together. More fails with "response headers and trailers exceed
// 1 MiB": as kNoAnswer while the headers come, as kUnreadBody once they are in. (libcurl itself
// refuses more than 300 KiB of headers, but counts no trailers.)
inline constexpr std::size_t kHeaderBytesLimit = 1u << 20;

// A transfer that receives less than a byte a second for this long fails (libcurl's low-speed
// rule): a server that went silent, or one that trickles a body that would never end.
inline constexpr std::chrono::seconds kTransferIdleLimit{60};

}  // namespace zentavo::net
