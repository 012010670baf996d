#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/header_set.h"
#include "net/http_client.h"
#include "support/error.h"

// The HTTP facility behind HTTPClient::Get and the upgrade command's requests.
namespace zentavo::net {

// How large a decoded response body may grow, by what is asked for: a hostile or broken
// server must not be able to exhaust memory (a small gzip body can inflate to gigabytes).
inline constexpr std::size_t kSettingsBodyLimit = 16u << 20;      // HTTPClient::Get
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

struct FetchOptions {
  // A body that decodes to more bytes fails as kUnreadBody, "response body exceeds N MiB", as
  // soon as the limit is passed. Callers name their own; the default is the largest above.
  std::size_t maxBodyBytes = kReleaseAssetBodyLimit;
  // A redirect from an https address to an http one fails as kRefused naming both addresses.
  bool refuseHttpsToHttpRedirect = false;
  // Only a 200 answer's body matters: any other status is returned as it came even when its
  // body then fails to read (with an empty body), so that the status decides.
  bool onlyBodyOf200 = false;
  std::chrono::seconds idleLimit = kTransferIdleLimit;
};

// GET url with exactly these headers (besides the facility's own Accept-Encoding: gzip and,
// on redirects, Referer), each name with the last of its values; a name with no values is not
// sent. Follows up to 9 redirects in a row, proxies from the environment, TCP keep-alive on.
// TLS by the rule of net/tls_trust.h. Every status is an answer. Loads libcurl on first use.
// Framing faults fail: two different Content-Length values (kNoAnswer); a gzip body that is
// corrupt, that ends before its stream does, or that has another Content-Encoding than gzip
// or identity (kUnreadBody).
// Failures carry their kind: kInvalidRequest (`parse "URL": reason`), kNoAnswer (lookup,
// connection, proxy, TLS, redirect limit: `Get "URL": ...`) or kUnreadBody (the status line
// came, the body could not be read: the reason alone), and kLocal when this machine is at fault
// (libcurl cannot be loaded, SSL_CERT_FILE or SSL_CERT_DIR names nothing usable).
Result<HttpResponse> httpGet(std::string_view url, const HeaderSet& headers,
                             const FetchOptions& options = {});

// The code of a status line as it comes: "HTTP/", a version, a space and three digits
// ("HTTP/1.1 404 Not Found" gives 404, "HTTP/2 200" 200); none for any other line.
std::optional<int> statusCodeOf(std::string_view line);

}  // namespace zentavo::net
