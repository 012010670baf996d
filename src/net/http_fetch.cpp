#include "net/http_fetch.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/curl_library.h"
#include "support/ascii.h"
#include "support/quote.h"

namespace zentavo::net {
namespace {

// One GET makes at most this many requests: the first and 9 redirects.
constexpr int kMaxRequests = 10;
// Name lookup and TCP connect together, then the TLS handshake, each with its own limit.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
// libcurl's own limit on its whole connect phase, a backstop behind the two above.
constexpr long kCurlConnectTimeoutMs = 41'000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

const char* envValue(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lowerName);
  return v != nullptr ? v : "";
}

// --- Addresses for the proxy rule -------------------------------------------------------

// An IP address as 16 bytes; IPv4 is held in its IPv4-mapped IPv6 form.
using IpBytes = std::array<unsigned char, 16>;

std::optional<IpBytes> parseIp(std::string_view text) {
  std::string s(text);
  IpBytes ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const IpBytes& ip) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMapped, 12) == 0;
}

bool isLoopback(const IpBytes& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IpBytes one{};
  one[15] = 1;
  return ip == one;
}

bool prefixMatches(const IpBytes& a, const IpBytes& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port" -> host and port; false for a text without exactly one port part.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Whether one NO_PROXY entry (already trimmed and lower-cased) exempts host:port.
bool noProxyEntryMatches(std::string_view entry, const std::string& host,
                         const std::optional<IpBytes>& hostIp, const std::string& port) {
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIp(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    if (!net || bitsText.empty() || bitsText.size() > 3) return false;
    int bits = 0;
    for (char c : bitsText) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    int maxBits = isV4(*net) ? 32 : 128;
    if (bits > maxBits) return false;
    if (!hostIp || isV4(*net) != isV4(*hostIp)) return false;
    return prefixMatches(*net, *hostIp, bits + (128 - maxBits));
  }
  std::string entryHost, entryPort;
  if (!splitHostPort(entry, entryHost, entryPort)) {
    entryHost = std::string(entry);
    entryPort.clear();
  } else if (entryHost.empty()) {
    return false;
  }
  bool portOk = entryPort.empty() || entryPort == port;
  if (auto entryIp = parseIp(entryHost)) {
    return hostIp && *entryIp == *hostIp && portOk;
  }
  if (entryHost.empty()) return false;
  // "*.example.com" and ".example.com" match subdomains only; "example.com" matches itself
  // and its subdomains.
  if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
  bool matchSelf = entryHost.front() != '.';
  if (matchSelf) entryHost = "." + entryHost;
  bool hostOk = (host.size() >= entryHost.size() &&
                 host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) ||
                (matchSelf && host == std::string_view(entryHost).substr(1));
  return hostOk && portOk;
}

// --- libcurl pieces ---------------------------------------------------------------------

struct UrlDeleter {
  const CurlLibrary* lib;
  void operator()(CURLU* u) const { lib->urlCleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* e) const { lib->easyCleanup(e); }
};

struct ListDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slistFreeAll(l); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

std::optional<std::string> urlPart(const CurlLibrary& lib, CURLU* u, CURLUPart what,
                                   unsigned flags = 0) {
  char* text = nullptr;
  if (lib.urlGet(u, what, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  lib.free(text);
  return out;
}

// The host of a parsed URL in lower case, an IPv6 address without its brackets.
std::string hostOf(const CurlLibrary& lib, CURLU* u) {
  std::string host = asciiLower(urlPart(lib, u, CURLUPART_HOST).value_or(""));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// A parsed absolute URL. Schemes libcurl does not know still parse, so that they can be
// refused with our own message.
Result<UrlPtr> parseUrl(const CurlLibrary& lib, const std::string& text) {
  UrlPtr u(lib.url(), UrlDeleter{&lib});
  if (!u) return Error("out of memory");
  CURLUcode rc = lib.urlSet(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(lib.urlStrerror(rc));
  return u;
}

Result<std::string> resolveWith(const CurlLibrary& lib, std::string_view base,
                                std::string_view location) {
  auto wrapped = [&](std::string reason) {
    return Error("failed to parse Location header " + quote(location) + ": " + reason);
  };
  auto u = parseUrl(lib, std::string(base));
  if (!u) return wrapped(u.error().message());
  std::string loc(location);
  // Servers do send raw spaces and non-ASCII bytes in Location; they are percent-encoded.
  CURLUcode rc = lib.urlSet(u->get(), CURLUPART_URL, loc.c_str(),
                            CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return wrapped(lib.urlStrerror(rc));
  auto out = urlPart(lib, u->get(), CURLUPART_URL);
  if (!out) return wrapped("cannot be formed");
  return *out;
}

// The Referer for a request that follows a redirect from url: the URL without its user part
// or fragment.
std::string refererFor(const CurlLibrary& lib, CURLU* url) {
  UrlPtr copy(lib.urlDup(url), UrlDeleter{&lib});
  if (!copy) return "";
  lib.urlSet(copy.get(), CURLUPART_USER, nullptr, 0);
  lib.urlSet(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  lib.urlSet(copy.get(), CURLUPART_OPTIONS, nullptr, 0);
  lib.urlSet(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return urlPart(lib, copy.get(), CURLUPART_URL).value_or("");
}

bool isSubdomainOrSame(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.substr(sub.size() - parent.size()) == parent &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Credentials-bearing headers go along only to the first request's host and its subdomains.
bool isSensitiveHeader(std::string_view canonicalName) {
  return canonicalName == "Authorization" || canonicalName == "Www-Authenticate" ||
         canonicalName == "Cookie" || canonicalName == "Cookie2";
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request saw, filled by libcurl's callbacks.
struct Hop {
  int status = 0;
  bool headersDone = false;  // the final status line and all its headers arrived
  std::string location;      // first Location header of the final answer
  bool follow = false;       // a redirect we follow: its body is not wanted
  std::string body;
  bool https = false;
  std::optional<std::string> timedOut;  // which time limit ended the request
  std::chrono::steady_clock::time_point start;
  std::vector<int> sockets;  // opened for this request and not yet closed
  std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
  const CurlLibrary* lib = nullptr;
  CURL* easy = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 1xx answer is replaced by the one that follows it.
    hop->status = 0;
    hop->headersDone = false;
    hop->location.clear();
    hop->follow = false;
    hop->body.clear();
    size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int code = 0;
      for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return n;
        code = code * 10 + (line[i] - '0');
      }
      hop->status = code;
    }
    return n;
  }
  if (hop->headersDone) return n;  // trailers
  std::string_view content = trim(line);
  if (content.empty()) {
    if (hop->status >= 200) {
      hop->headersDone = true;
      hop->follow = isFollowedRedirect(hop->status) && !hop->location.empty();
    }
    return n;
  }
  size_t colon = content.find(':');
  if (colon != std::string_view::npos && hop->location.empty() &&
      asciiEqualFold(trim(content.substr(0, colon)), "location")) {
    hop->location = std::string(trim(content.substr(colon + 1)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // A redirect's body is never read; stopping here ends this transfer at once.
  if (hop->follow) return 0;
  hop->body.append(data, size * count);
  return size * count;
}

// Sockets are opened here so that the TLS time limit below can tell when TCP is connected.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  hop->sockets.push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* hop = static_cast<Hop*>(user);
  std::erase(hop->sockets, fd);
  return close(fd);
}

// libcurl counts the TLS handshake as part of connecting and has no limit of its own for it;
// this keeps the two apart: 30 s to look up the name and connect TCP, then 10 s until the
// request can go out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->status != 0) return 0;  // the answer has begun
  curl_off_t requestReady = 0;
  hop->lib->easyGetinfo(hop->easy, CURLINFO_PRETRANSFER_TIME_T, &requestReady);
  if (requestReady != 0) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!hop->tcpConnectedAt) {
    for (int fd : hop->sockets) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        hop->tcpConnectedAt = now;
        return 0;
      }
    }
    if (now - hop->start > kConnectLimit) {
      hop->timedOut = "connection timed out after 30 s";
      return 1;
    }
    return 0;
  }
  if (hop->https && now - *hop->tcpConnectedAt > kTlsHandshakeLimit) {
    hop->timedOut = "TLS handshake timeout";
    return 1;
  }
  return 0;
}

FetchOutcome failed(FetchFailure kind, Error error) {
  FetchOutcome out;
  out.failure = kind;
  out.error = std::move(error);
  return out;
}

FetchOutcome noAnswer(std::string_view url, std::string_view description) {
  return failed(FetchFailure::NoAnswer,
                Error("Get " + quote(redactURL(url)) + ": " + std::string(description)));
}

// The header lines of one request, in libcurl's form. An empty value is written "Name;",
// which is how libcurl sends a header with nothing after the colon.
Result<std::vector<std::string>> headerLines(const HeaderSet& headers, bool sameHostFamily,
                                             const std::string& referer) {
  std::vector<std::string> lines;
  bool hasAccept = false, hasReferer = false;
  for (const auto& [name, values] : headers.entries()) {
    if (values.empty()) continue;
    if (!isValidHeaderName(name)) return Error("invalid header field name " + quote(name));
    const std::string& value = values.back();
    if (!isValidHeaderValue(value)) {
      return Error("invalid header field value for " + quote(name));
    }
    if (!sameHostFamily && isSensitiveHeader(name)) continue;
    hasAccept = hasAccept || name == "Accept";
    hasReferer = hasReferer || name == "Referer";
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise add "Accept: */*" of its own.
  if (!hasAccept) lines.emplace_back("Accept:");
  if (!hasReferer && !referer.empty()) lines.push_back("Referer: " + referer);
  return lines;
}

void setCertificateLocations(const CurlLibrary& lib, CURL* easy) {
  // OpenSSL's conventions, which libcurl does not read by itself.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    lib.easySetopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    lib.easySetopt(easy, CURLOPT_CAPATH, dir);
  }
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return {envValue("HTTP_PROXY", "http_proxy"), envValue("HTTPS_PROXY", "https_proxy"),
          envValue("NO_PROXY", "no_proxy")};
}

std::string chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                        std::string_view host, std::string_view port) {
  std::string s = asciiLower(scheme);
  const std::string& proxy = s == "https" ? env.httpsProxy : s == "http" ? env.httpProxy : "";
  if (proxy.empty()) return "";
  std::string h = asciiLower(host);
  if (h == "localhost") return "";
  auto ip = parseIp(h);
  if (ip && isLoopback(*ip)) return "";
  std::string p(port);
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = asciiLower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (noProxyEntryMatches(entry, h, ip, p)) return "";
  }
  return proxy;
}

std::string redactURL(std::string_view url) {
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

Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  auto lib = loadCurl();
  if (!lib) return lib.error();
  return resolveWith(**lib, base, location);
}

FetchOutcome httpGet(std::string_view url, const HeaderSet& headers) {
  std::string current(url);
  auto loaded = loadCurl();
  if (!loaded) return noAnswer(current, loaded.error().message());
  const CurlLibrary& lib = **loaded;

  auto parsed = parseUrl(lib, current);
  if (!parsed) {
    return failed(FetchFailure::InvalidRequest,
                  Error("parse " + quote(redactURL(current)) + ": " + parsed.error().message()));
  }
  UrlPtr currentUrl = std::move(parsed.value());
  const std::string firstHost = hostOf(lib, currentUrl.get());

  // Declared before the handle: its clean-up still calls the callbacks that use them.
  char errorText[CURL_ERROR_SIZE];
  Hop hop;
  std::unique_ptr<CURL, EasyDeleter> easy(lib.easyInit(), EasyDeleter{&lib});
  if (!easy) return noAnswer(current, "cannot start a transfer");
  CURL* e = easy.get();
  hop.lib = &lib;
  hop.easy = e;
  lib.easySetopt(e, CURLOPT_NOSIGNAL, 1L);
  lib.easySetopt(e, CURLOPT_ERRORBUFFER, errorText);
  lib.easySetopt(e, CURLOPT_HTTPGET, 1L);
  lib.easySetopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, hop by hop
  lib.easySetopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easySetopt(e, CURLOPT_PATH_AS_IS, 1L);
  lib.easySetopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  lib.easySetopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  lib.easySetopt(e, CURLOPT_CONNECTTIMEOUT_MS, kCurlConnectTimeoutMs);
  lib.easySetopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easySetopt(e, CURLOPT_NOPROXY, "");  // the proxy rule below decides, per request
  lib.easySetopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  lib.easySetopt(e, CURLOPT_HEADERDATA, &hop);
  lib.easySetopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  lib.easySetopt(e, CURLOPT_WRITEDATA, &hop);
  lib.easySetopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  lib.easySetopt(e, CURLOPT_XFERINFODATA, &hop);
  lib.easySetopt(e, CURLOPT_NOPROGRESS, 0L);
  lib.easySetopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  lib.easySetopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  lib.easySetopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  lib.easySetopt(e, CURLOPT_CLOSESOCKETDATA, &hop);
  setCertificateLocations(lib, e);

  static const ProxyEnvironment proxyEnv = ProxyEnvironment::fromProcess();
  std::string referer;
  for (int requests = 1;; ++requests) {
    std::string scheme = asciiLower(urlPart(lib, currentUrl.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https") {
      return noAnswer(current, "unsupported protocol scheme " + quote(scheme));
    }
    std::string host = hostOf(lib, currentUrl.get());
    std::string port =
        urlPart(lib, currentUrl.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    auto lines = headerLines(headers, isSubdomainOrSame(host, firstHost), referer);
    if (!lines) return noAnswer(current, lines.error().message());
    ListPtr list(nullptr, ListDeleter{&lib});
    for (const std::string& line : *lines) {
      curl_slist* grown = lib.slistAppend(list.get(), line.c_str());
      if (grown == nullptr) return noAnswer(current, "out of memory");
      list.release();
      list.reset(grown);
    }
    std::string proxy = chooseProxy(proxyEnv, scheme, host, port);

    lib.easySetopt(e, CURLOPT_URL, current.c_str());
    lib.easySetopt(e, CURLOPT_HTTPHEADER, list.get());
    lib.easySetopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means direct
    hop = Hop{};
    hop.lib = &lib;
    hop.easy = e;
    hop.https = scheme == "https";
    hop.start = std::chrono::steady_clock::now();
    errorText[0] = '\0';
    CURLcode rc = lib.easyPerform(e);
    lib.easySetopt(e, CURLOPT_HTTPHEADER, nullptr);

    std::string description = hop.timedOut          ? *hop.timedOut
                              : errorText[0] != '\0' ? std::string(errorText)
                                                     : std::string(lib.easyStrerror(rc));
    if (!hop.headersDone) {
      return noAnswer(current, rc == CURLE_OK ? "no answer from the server" : description);
    }
    if (!hop.follow) {
      if (rc != CURLE_OK) {
        FetchOutcome out = failed(FetchFailure::ReadBody, Error(description));
        out.response.status = hop.status;
        return out;
      }
      FetchOutcome out;
      out.response.status = hop.status;
      out.response.body = std::move(hop.body);
      return out;
    }

    auto next = resolveWith(lib, current, hop.location);
    if (!next) return noAnswer(current, next.error().message());
    if (requests == kMaxRequests) return noAnswer(*next, "stopped after 10 redirects");
    auto nextUrl = parseUrl(lib, *next);
    if (!nextUrl) return noAnswer(*next, nextUrl.error().message());
    std::string nextScheme = asciiLower(urlPart(lib, nextUrl->get(), CURLUPART_SCHEME).value_or(""));
    // No Referer from a secure page to a plain one.
    referer = scheme == "https" && nextScheme == "http" ? "" : refererFor(lib, currentUrl.get());
    current = std::move(*next);
    currentUrl = std::move(nextUrl.value());
  }
}

}  // namespace zentavo::net
