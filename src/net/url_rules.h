#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

// The rules the HTTP requests apply to addresses: how a URL is shown, where a redirect leads,
// what Referer it carries and which headers may follow it. URLs are parsed by libcurl's URL
// API (loaded on first use); nothing here touches the network.
namespace zentavo::net {

// url with the password of its user part shown as "***" ("https://u:***@host/..."); a URL
// without a password comes back unchanged.
std::string redactUrl(std::string_view url);

// The parts of an absolute URL a request is made from. Schemes libcurl does not know still
// parse, so that the caller can refuse them with its own message.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, an IPv6 address without its brackets
  std::string port;    // the effective port: "80" for http://host/
};

// The error is libcurl's reason alone (for example "Bad hostname"), for the caller to wrap.
Result<UrlParts> splitUrl(std::string_view url);

// location resolved against base as a browser would (absolute, scheme-relative, path-relative
// or query only). The error reads `failed to parse Location header "loc": reason`.
Result<std::string> resolveLocation(std::string_view base, std::string_view location);

// The Referer of a request that follows a redirect from `from` to a URL of scheme toScheme:
// `from` without its user part or fragment, or "" from a secure page to a plain one.
std::string refererFor(std::string_view from, std::string_view toScheme);

// Whether headers bearing credentials (Authorization, Cookie, ...) may go to host on a
// redirect: only to the first request's host and its subdomains. canonicalName is in
// HeaderSet's canonical form.
bool mayCarryCredentials(std::string_view host, std::string_view firstHost);
bool isCredentialHeader(std::string_view canonicalName);

}  // namespace zentavo::net
