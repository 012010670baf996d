#include "net/url_rules.h"

#include <memory>
#include <optional>

#include "net/curl_library.h"
#include "support/ascii.h"
#include "support/quote.h"

namespace zentavo::net {
namespace {

struct UrlDeleter {
  const CurlLibrary* lib;
  void operator()(CURLU* u) const { lib->urlCleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> urlPart(const CurlLibrary& lib, CURLU* u, CURLUPart what,
                                   unsigned flags = 0) {
  char* text = nullptr;
  if (lib.urlGet(u, what, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  lib.free(text);
  return out;
}

Result<UrlPtr> parseUrl(const CurlLibrary& lib, std::string_view text) {
  UrlPtr u(lib.url(), UrlDeleter{&lib});
  if (!u) return Error("out of memory");
  CURLUcode rc =
      lib.urlSet(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(lib.urlStrerror(rc));
  return u;
}

}  // namespace

std::string redactUrl(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t start = schemeEnd + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" +
         std::string(url.substr(start + at));
}

Result<UrlParts> splitUrl(std::string_view url) {
  auto lib = loadCurl();
  if (!lib) return lib.error();
  auto u = parseUrl(**lib, url);
  if (!u) return u.error();
  UrlParts parts;
  parts.scheme = support::asciiLower(urlPart(**lib, u->get(), CURLUPART_SCHEME).value_or(""));
  parts.host = support::asciiLower(urlPart(**lib, u->get(), CURLUPART_HOST).value_or(""));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = urlPart(**lib, u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return parts;
}

Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  auto wrapped = [&](std::string reason) {
    return Error("failed to parse Location header " + support::quote(location) + ": " + reason);
  };
  auto lib = loadCurl();
  if (!lib) return lib.error();
  auto u = parseUrl(**lib, base);
  if (!u) return wrapped(u.error().message());
  std::string loc(location);
  // Servers do send raw spaces and non-ASCII bytes in Location; they are percent-encoded.
  CURLUcode rc = (*lib)->urlSet(u->get(), CURLUPART_URL, loc.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return wrapped((*lib)->urlStrerror(rc));
  auto out = urlPart(**lib, u->get(), CURLUPART_URL);
  if (!out) return wrapped("cannot be formed");
  return *out;
}

std::string refererFor(std::string_view from, std::string_view toScheme) {
  auto lib = loadCurl();
  if (!lib) return "";
  auto u = parseUrl(**lib, from);
  if (!u) return "";
  std::string fromScheme = support::asciiLower(urlPart(**lib, u->get(), CURLUPART_SCHEME).value_or(""));
  if (fromScheme == "https" && support::asciiLower(toScheme) == "http") return "";
  const CurlLibrary& l = **lib;
  l.urlSet(u->get(), CURLUPART_USER, nullptr, 0);
  l.urlSet(u->get(), CURLUPART_PASSWORD, nullptr, 0);
  l.urlSet(u->get(), CURLUPART_OPTIONS, nullptr, 0);
  l.urlSet(u->get(), CURLUPART_FRAGMENT, nullptr, 0);
  return urlPart(l, u->get(), CURLUPART_URL).value_or("");
}

bool mayCarryCredentials(std::string_view host, std::string_view firstHost) {
  if (host == firstHost) return true;
  return host.size() > firstHost.size() &&
         host.substr(host.size() - firstHost.size()) == firstHost &&
         host[host.size() - firstHost.size() - 1] == '.';
}

bool isCredentialHeader(std::string_view canonicalName) {
  return canonicalName == "Authorization" || canonicalName == "Www-Authenticate" ||
         canonicalName == "Cookie" || canonicalName == "Cookie2";
}

}  // namespace zentavo::net
