#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/header_set.h"
#include "net/http_client.h"
#include "support/error.h"

// The HTTP facility behind HTTPClient::Get and the upgrade command's requests.
namespace zentavo::net {

enum class FetchFailure {
  None,
  InvalidRequest,  // the URL does not parse; error reads `parse "URL": reason`
  NoAnswer,        // lookup, connection, proxy, TLS, redirect limit; error reads `Get "URL": ...`
  ReadBody,        // the status line came but the body could not be read
};

struct FetchOutcome {
  // The answer when failure == None; with ReadBody, status is the one that came (body empty).
  HttpResponse response;
  FetchFailure failure = FetchFailure::None;
  std::optional<Error> error;  // set when failure != None
};

// GET url with exactly these headers (besides the facility's own Accept-Encoding: gzip and,
// on redirects, Referer), each name with the last of its values; a name with no values is not
// sent. Follows up to 9 redirects in a row, proxies from the environment, gzip decoded, TLS
// verified. Every status is an answer. Loads libcurl on first use.
FetchOutcome httpGet(std::string_view url, const HeaderSet& headers);

// The proxy variables, each read upper-case name first, then lower-case when that is unset
// or empty.
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyEnvironment fromProcess();
};

// The proxy for a request to scheme://host:port, or "" to go direct. host is without
// brackets; port is the effective port ("80" when the URL names none). localhost and
// loopback addresses are never proxied; NO_PROXY holds "*", host names (also matching their
// subdomains), ".domain" / "*.domain" (subdomains only), IP addresses and CIDR ranges, each
// optionally with ":port".
std::string chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                        std::string_view host, std::string_view port);

// url with the password of its user part shown as "***" ("https://u:***@host/..."); a URL
// without a password comes back unchanged.
std::string redactURL(std::string_view url);

// location resolved against base as a browser would (absolute, scheme-relative, path-relative
// or query only). The error reads `failed to parse Location header "loc": reason`.
Result<std::string> resolveLocation(std::string_view base, std::string_view location);

}  // namespace zentavo::net
