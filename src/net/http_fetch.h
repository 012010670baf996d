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

}  // namespace zentavo::net
