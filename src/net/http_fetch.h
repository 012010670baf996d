#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "net/header_set.h"
#include "net/http_response.h"
#include "support/error.h"

// The HTTP facility behind HTTPClient::Get and the upgrade command's requests; the limits it
// applies are in net/http_response.h.
namespace zentavo::net {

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

}  // namespace zentavo::net
