#include "net/http_client.h"

#include "net/http_fetch.h"

namespace zentavo::net {

Result<HttpResponse> HTTPClient::Get(std::string_view) const {
  return Error("request failed: not implemented yet");
}

FetchOutcome httpGet(std::string_view, const HeaderSet&) {
  return {{}, FetchFailure::NoAnswer, Error("not implemented yet")};
}

}  // namespace zentavo::net
