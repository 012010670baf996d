#include "net/http_fetch.h"

#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/connect_limits.h"
#include "net/curl_library.h"
#include "net/http_answer.h"
#include "net/proxy_rule.h"
#include "net/socket.h"
#include "net/tls_roots.h"
#include "net/tls_trust.h"
#include "net/url_rules.h"
#include "support/quote.h"

namespace zentavo::net {
namespace {

// One GET makes at most this many requests: the first and 9 redirects.
constexpr int kMaxRequests = 10;
// Name lookup and TCP connect, then the TLS handshake: the limits of net/connect_limits.h.
// libcurl's own limit on its whole connect phase, a backstop behind the two above.
constexpr long kCurlConnectTimeoutMs = 41'000;

struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* e) const { lib->easyCleanup(e); }
};

struct ListDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slistFreeAll(l); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// What one request saw, filled by libcurl's callbacks.
struct Hop {
  HttpAnswer answer;
  bool https = false;
  std::string host;
  const TlsTrust* trust = nullptr;  // for https requests
  std::string httpsProxyHost;       // the proxy's host when it is reached over https
  std::optional<std::string> timedOut;  // which time limit ended the request
  std::chrono::steady_clock::time_point start;
  std::vector<curl_socket_t> sockets;  // opened for this request and not yet closed
  std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
  const CurlLibrary* lib = nullptr;
  CURL* easy = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  return static_cast<Hop*>(user)->answer.takeHeaderLine(std::string_view(data, n)) ? n : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  return static_cast<Hop*>(user)->answer.takeBody(std::string_view(data, n)) ? n : 0;
}

// Sockets are opened here so that the TLS time limit below can tell when TCP is connected.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  curl_socket_t s =
      openSocket(address->family, address->socktype, address->protocol);
  if (s != CURL_SOCKET_BAD) hop->sockets.push_back(s);
  return s;
}

int onCloseSocket(void* user, curl_socket_t s) {
  auto* hop = static_cast<Hop*>(user);
  std::erase(hop->sockets, s);
  return closeSocket(s);
}

// libcurl counts the TLS handshake as part of connecting and has no limit of its own for it;
// this keeps the two apart: 30 s to look up the name and connect TCP, then 10 s until the
// request can go out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->answer.status != 0) return 0;  // the answer has begun
  curl_off_t requestReady = 0;
  hop->lib->easyGetinfo(hop->easy, CURLINFO_PRETRANSFER_TIME_T, &requestReady);
  if (requestReady != 0) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!hop->tcpConnectedAt) {
    for (curl_socket_t s : hop->sockets) {
      if (isConnected(s)) {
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

Error noAnswer(std::string_view url, std::string_view description) {
  return Error("Get " + support::quote(redactUrl(url)) + ": " + std::string(description),
               ErrorKind::kNoAnswer);
}

// The header lines of one request, in libcurl's form. An empty value is written "Name;",
// which is how libcurl sends a header with nothing after the colon.
Result<std::vector<std::string>> headerLines(const HeaderSet& headers, bool withCredentials,
                                             const std::string& referer) {
  std::vector<std::string> lines;
  bool hasAccept = false, hasReferer = false;
  for (const auto& [name, values] : headers.entries()) {
    if (values.empty()) continue;
    if (!isValidHeaderName(name)) return Error("invalid header field name " + support::quote(name));
    const std::string& value = values.back();
    if (!isValidHeaderValue(value)) {
      return Error("invalid header field value for " + support::quote(name));
    }
    if (!withCredentials && isCredentialHeader(name)) continue;
    hasAccept = hasAccept || name == "Accept";
    hasReferer = hasReferer || name == "Referer";
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise add "Accept: */*" of its own.
  if (!hasAccept) lines.emplace_back("Accept:");
  if (!hasReferer && !referer.empty()) lines.push_back("Referer: " + referer);
  return lines;
}

// The trust of net/tls_trust.h in libcurl's terms; "" clears libcurl's built-in locations.
void setTrust(const CurlLibrary& lib, CURL* easy, const TlsTrust& trust) {
  lib.easySetopt(easy, CURLOPT_SSL_OPTIONS, curlSystemRootOptions());
  lib.easySetopt(easy, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  lib.easySetopt(easy, CURLOPT_CAPATH, trust.folder.empty() ? nullptr : trust.folder.c_str());
}

// The same trust for a proxy reached over https, which libcurl verifies with settings of its own.
void setProxyTrust(const CurlLibrary& lib, CURL* easy, const TlsTrust& trust) {
  lib.easySetopt(easy, CURLOPT_PROXY_SSL_OPTIONS, curlSystemRootOptions());
  lib.easySetopt(easy, CURLOPT_PROXY_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  lib.easySetopt(easy, CURLOPT_PROXY_CAPATH, trust.folder.empty() ? nullptr : trust.folder.c_str());
}

// The proxy's host when proxy names one reached over https ("" otherwise: direct, or plain http,
// which libcurl assumes for a proxy without a scheme).
std::string httpsProxyHost(std::string_view proxy) {
  auto parts = splitUrl(proxy);
  return parts && parts->scheme == "https" ? parts->host : std::string();
}

// A certificate that failed verification, in the words WSS uses too.
std::optional<std::string> certificateReason(const CurlLibrary& lib, CURL* e, CURLcode rc, const Hop& hop,
                                             const char* errorText) {
  if (rc == CURLE_SSL_CACERT_BADFILE && hop.trust != nullptr) return unusableTrustFile(*hop.trust).message();
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return std::nullopt;
  if (!hop.httpsProxyHost.empty()) {
    // The proxy's TLS comes first: the failure is the service's only once a tunnel through the
    // proxy stood (an https request) and its handshake began.
    long tunnel = 0;
    lib.easyGetinfo(e, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (!hop.https || tunnel != 200) {
      const std::string& proxy = hop.httpsProxyHost;
      long verified = X509_V_OK;
      lib.easyGetinfo(e, CURLINFO_PROXY_SSL_VERIFYRESULT, &verified);
      std::string reason = std::string_view(errorText).find("target host name") != std::string_view::npos
                               ? hostMismatchFailure(proxy)
                           : verified != X509_V_OK ? certificateFailure(verified, proxy)
                                                   : std::string("tls: certificate verify failed");
      return "proxy " + proxy + ": " + reason;
    }
  }
  // libcurl checks the host itself, after the chain, and says so in words only: "... does
  // not match target host name 'h'", "no alternative certificate subject name matches target
  // host name 'h'".
  if (std::string_view(errorText).find("target host name") != std::string_view::npos) {
    return hostMismatchFailure(hop.host);
  }
  long verified = X509_V_OK;
  lib.easyGetinfo(e, CURLINFO_SSL_VERIFYRESULT, &verified);
  if (verified != X509_V_OK) return certificateFailure(verified, hop.host);
  return std::nullopt;
}

// Why a request ended early, in the words its error shows.
std::string describe(const CurlLibrary& lib, CURL* e, CURLcode rc, const Hop& hop,
                     const char* errorText, const FetchOptions& options) {
  if (hop.timedOut) return *hop.timedOut;
  if (hop.answer.fault) return *hop.answer.fault;
  if (hop.answer.bodyTooLarge) return "response body exceeds " + sizeText(hop.answer.maxBody);
  if (auto reason = certificateReason(lib, e, rc, hop, errorText)) return *reason;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Past the connect phase, only the low-speed rule ends a transfer with this code.
    curl_off_t requestReady = 0;
    lib.easyGetinfo(e, CURLINFO_PRETRANSFER_TIME_T, &requestReady);
    if (requestReady != 0) {
      return "nothing received for " + std::to_string(options.idleLimit.count()) + " s";
    }
  }
  return errorText[0] != '\0' ? std::string(errorText) : std::string(lib.easyStrerror(rc));
}

// The options every request of one GET shares; the per-request ones are set in the loop.
void configureTransfer(const CurlLibrary& lib, CURL* e, Hop& hop, char* errorText,
                       const FetchOptions& options) {
  hop.lib = &lib;
  hop.easy = e;
  lib.easySetopt(e, CURLOPT_NOSIGNAL, 1L);
  lib.easySetopt(e, CURLOPT_ERRORBUFFER, errorText);
  lib.easySetopt(e, CURLOPT_HTTPGET, 1L);
  lib.easySetopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed in httpGet, hop by hop
  lib.easySetopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easySetopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Asked for here, decoded in HttpAnswer::takeBody: libcurl 7.88 would take a cut-off gzip
  // stream for a whole one.
  lib.easySetopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  lib.easySetopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  lib.easySetopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  lib.easySetopt(e, CURLOPT_CONNECTTIMEOUT_MS, kCurlConnectTimeoutMs);
  lib.easySetopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib.easySetopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idleLimit.count()));
  // A host that vanished without a word is noticed even while the transfer waits.
  lib.easySetopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  lib.easySetopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easySetopt(e, CURLOPT_NOPROXY, "");  // the proxy rule decides, per request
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
}

}  // namespace

Result<HttpResponse> httpGet(std::string_view url, const HeaderSet& headers,
                             const FetchOptions& options) {
  std::string current(url);
  auto loaded = loadCurl();
  if (!loaded) return noAnswer(current, loaded.error().message()).withKind(ErrorKind::kLocal);
  const CurlLibrary& lib = **loaded;

  auto parsed = splitUrl(current);
  if (!parsed) {
    return Error("parse " + support::quote(redactUrl(current)) + ": " + parsed.error().message(),
                 ErrorKind::kInvalidRequest);
  }
  UrlParts parts = std::move(parsed.value());
  const std::string firstHost = parts.host;

  // Declared before the handle: its clean-up still calls the callbacks that use them.
  char errorText[CURL_ERROR_SIZE];
  Hop hop;
  std::unique_ptr<CURL, EasyDeleter> easy(lib.easyInit(), EasyDeleter{&lib});
  if (!easy) return noAnswer(current, "cannot start a transfer");
  CURL* e = easy.get();
  configureTransfer(lib, e, hop, errorText, options);

  static const ProxyEnvironment proxyEnv = ProxyEnvironment::fromProcess();
  std::optional<Result<TlsTrust>> trust;  // read at the first https request
  std::string referer;
  for (int requests = 1;; ++requests) {
    if (parts.scheme != "http" && parts.scheme != "https") {
      return noAnswer(current, "unsupported protocol scheme " + support::quote(parts.scheme));
    }
    auto lines = headerLines(headers, mayCarryCredentials(parts.host, firstHost), referer);
    if (!lines) return noAnswer(current, lines.error().message());
    ListPtr list(nullptr, ListDeleter{&lib});
    for (const std::string& line : *lines) {
      curl_slist* grown = lib.slistAppend(list.get(), line.c_str());
      if (grown == nullptr) return noAnswer(current, "out of memory");
      (void)list.release();  // grown holds the old nodes
      list.reset(grown);
    }
    std::string proxy = chooseProxy(proxyEnv, parts.scheme, parts.host, parts.port);
    std::string proxyHost = httpsProxyHost(proxy);
    if (parts.scheme == "https" || !proxyHost.empty()) {
      if (!trust) trust = tlsTrust();
      if (!*trust) return noAnswer(current, trust->error().message()).withKind(ErrorKind::kLocal);
      if (parts.scheme == "https") setTrust(lib, e, trust->value());
      if (!proxyHost.empty()) setProxyTrust(lib, e, trust->value());
    }

    lib.easySetopt(e, CURLOPT_URL, current.c_str());
    lib.easySetopt(e, CURLOPT_HTTPHEADER, list.get());
    lib.easySetopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means direct
    hop = Hop{};
    hop.lib = &lib;
    hop.easy = e;
    hop.https = parts.scheme == "https";
    hop.host = parts.host;
    hop.trust = hop.https || !proxyHost.empty() ? &trust->value() : nullptr;
    hop.httpsProxyHost = proxyHost;
    hop.answer.maxBody = options.maxBodyBytes;
    hop.start = std::chrono::steady_clock::now();
    errorText[0] = '\0';
    CURLcode rc = lib.easyPerform(e);
    lib.easySetopt(e, CURLOPT_HTTPHEADER, nullptr);

    std::string description = describe(lib, e, rc, hop, errorText, options);
    const HttpAnswer& answer = hop.answer;
    if (!answer.headersDone) {
      return noAnswer(current, rc == CURLE_OK ? "no answer from the server" : description);
    }
    if (!answer.follow) {
      if (rc == CURLE_OK && answer.gzip && answer.bodyReceived && !answer.gzip->finished()) {
        description = "truncated gzip data: the stream ends early";
        rc = CURLE_BAD_CONTENT_ENCODING;
      }
      if (rc != CURLE_OK) {
        if (options.onlyBodyOf200 && answer.status != 200) return HttpResponse{{}, answer.status};
        return Error(description, ErrorKind::kUnreadBody);
      }
      return HttpResponse{std::move(hop.answer.body), answer.status};
    }

    auto next = resolveLocation(current, answer.location);
    if (!next) return noAnswer(current, next.error().message());
    if (requests == kMaxRequests) return noAnswer(*next, "stopped after 10 redirects");
    auto nextParts = splitUrl(*next);
    if (!nextParts) return noAnswer(*next, nextParts.error().message());
    if (options.refuseHttpsToHttpRedirect && parts.scheme == "https" &&
        nextParts->scheme == "http") {
      return noAnswer(current, "redirect to " + support::quote(redactUrl(*next)) +
                                   " refused: it leaves https for plain http")
          .withKind(ErrorKind::kRefused);
    }
    referer = refererFor(current, nextParts->scheme);
    current = std::move(*next);
    parts = std::move(nextParts.value());
  }
}

}  // namespace zentavo::net
