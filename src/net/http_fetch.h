#pragma once

#include <optional>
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
  HttpResponse response;  // meaningful when failure == None
  FetchFailure failure = FetchFailure::None;
  std::optional<Error> error;  // set when failure != None
};

// GET url with exactly these headers (besides the facility's own User-Agent and
// Accept-Encoding: gzip), following up to 9 redirects, proxies from the environment, gzip
// decoded, TLS verified. Every status is an answer.
FetchOutcome httpGet(std::string_view url, const HeaderSet& headers);

}  // namespace zentavo::net
