/*
 * Builds and checks the text of a WebSocket opening handshake, with no socket I/O of its own. A
 * URL becomes an endpoint, whose host goes into the request's header lines together with a fresh
 * key; hashing that same key gives the value the answer has to carry. The request lines are read
 * again when the server's subprotocol is checked, so that check relies on the exact header
 * spelling the builder writes. No state is kept between calls.
 */
#include "net/websocket_handshake.h"

#include <openssl/evp.h>

#include <algorithm>

#include <boost/url/parse.hpp>

#include "support/ascii.h"
#include "support/quote.h"
#include "support/random_bytes.h"

namespace zentavo::net {
namespace {

// Sizes the buffer for padded base64: 16 bytes give 4 * (18 / 3) = 24 characters, a 20-byte digest
// gives 28. EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own
// terminator.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Text from the service in a message: quoted (controls escaped) and cut.
constexpr std::size_t kShownValueBytes = 256;
std::string shownValue(std::string_view value) {
  if (value.size() <= kShownValueBytes) return support::quote(value);
  // The cut comes before quoting, so the count is in raw bytes: a 300-byte value reports 44 more.
  return support::quote(value.substr(0, kShownValueBytes)) + " ... (" +
         std::to_string(value.size() - kShownValueBytes) + " more bytes not shown)";
}

Error malformedUrl() { return Error("malformed ws or wss URL", ErrorKind::kMalformedUrl); }

// Whether one element of a Sec-WebSocket-Extensions value ("name; param; param=value") is
// permessage-deflate without both of the no-context-takeover parameters: an answer that the
// client would have had to refuse even had it offered compression.
bool isIncompleteDeflate(std::string_view element) {
  std::size_t semi = element.find(';');
  if (!support::asciiEqualFold(support::trimHeaderSpace(element.substr(0, semi)),
                               "permessage-deflate")) {
    return false;
  }
  bool serverNoTakeover = false, clientNoTakeover = false;
  // Parameters may come in either order, and whatever follows '=' is ignored. "permessage-deflate;
  // server_no_context_takeover" sets one flag only, so the result is true.
  while (semi != std::string_view::npos) {
    element = element.substr(semi + 1);
    semi = element.find(';');
    std::string_view param = element.substr(0, semi);
    param = support::trimHeaderSpace(param.substr(0, param.find('=')));
    if (support::asciiEqualFold(param, "server_no_context_takeover")) serverNoTakeover = true;
    if (support::asciiEqualFold(param, "client_no_context_takeover")) clientNoTakeover = true;
  }
  return !(serverNoTakeover && clientNoTakeover);
}

}  // namespace

Result<WebSocketEndpoint> parseWebSocketUrl(std::string_view wsUrl) {
  auto parsed = boost::urls::parse_uri_reference(wsUrl);
  if (!parsed) {
    return Error("parse \"" + std::string(wsUrl) + "\": " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  // The port as written: Boost.URL reports non-digit ports as empty, so read it from the text.
  std::string_view hostAndPort = u.encoded_host_and_port();
  // Cutting the host off "example.com:8080" leaves ":8080", and the colon goes next.
  // "example.com:" ends up with an empty port, the same as no port at all.
  std::string_view port = hostAndPort.substr(std::min(hostAndPort.size(), u.encoded_host().size()));
  if (!port.empty()) port.remove_prefix(1);
  std::string_view path = u.encoded_path();
  if (u.has_authority() && !path.empty() && path.front() != '/') {
    // Boost.URL 1.81 ends a port at its first non-digit and takes the rest as the path.
    port = std::string_view(wsUrl).substr(wsUrl.find(path) - port.size());
    port = port.substr(0, port.find('/'));
    return Error("parse \"" + std::string(wsUrl) + "\": invalid port \":" + std::string(port) + "\" after host");
  }
  // The digit test runs first, so stoul never sees other characters. Six digits are enough to
  // exceed 65535 and cannot overflow: 123456789 is read as 123456 and refused.
  if (port.find_first_not_of("0123456789") != std::string_view::npos ||
      (!port.empty() && std::stoul(std::string(port.substr(0, 6))) > 65535)) {
    return Error("parse \"" + std::string(wsUrl) + "\": invalid port \":" + std::string(port) + "\" after host");
  }
  WebSocketEndpoint ep;
  std::string_view scheme = u.scheme();
  if (scheme == "wss") {
    ep.secure = true;
  } else if (scheme != "ws") {
    return malformedUrl();
  }
  if (u.has_userinfo() || !u.has_authority()) {
    return malformedUrl();
  }
  std::string_view host = u.encoded_host();
  // "[::1]" becomes "::1" here, while hostHeader below keeps the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    return malformedUrl();
  }
  ep.host = std::string(host);
  // The default port goes only into ep.port; hostHeader stays as the URL wrote it.
  ep.port = !port.empty() ? std::string(port) : (ep.secure ? "443" : "80");
  ep.hostHeader = std::string(u.encoded_host_and_port());
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

Result<HeaderLines> handshakeHeaderLines(const WebSocketEndpoint& endpoint, const HeaderSet& headers,
                                         std::string_view key, std::string_view defaultUserAgent) {
  std::string host = endpoint.hostHeader;
  std::string userAgent(defaultUserAgent);
  HeaderLines sorted = {
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", std::string(key)},
      {"Sec-WebSocket-Version", "13"},
      {"Upgrade", "websocket"},
  };
  for (const auto& [name, values] : headers.entries()) {
    // The HTTP client's rule: a line that it would refuse is refused here too.
    if (!isValidHeaderName(name)) return Error("invalid header field name " + support::quote(name));
    for (const std::string& value : values) {
      if (!isValidHeaderValue(value)) return Error("invalid header field value for " + support::quote(name));
    }
    // The match is exact, so it depends on names arriving in this spelling, with a small s in
    // "Websocket". These lines are fixed above or, for extensions, not offered at all.
    if (name == "Upgrade" || name == "Connection" || name == "Sec-Websocket-Key" ||
        name == "Sec-Websocket-Version" || name == "Sec-Websocket-Extensions") {
      return Error("websocket: duplicate header not allowed: " + name);
    }
    if (name == "Host") {
      // Replaces the URL's host instead of adding a second Host line; values after the first are
      // dropped. An empty list keeps the default.
      if (!values.empty()) host = values.front();
      continue;
    }
    if (name == "User-Agent") {
      if (!values.empty()) userAgent = values.front();
      continue;
    }
    // Renamed before sorting, since byte order depends on case, and because checkServerChoices
    // looks for exactly this spelling among the request lines.
    std::string wireName = name == "Sec-Websocket-Protocol" ? "Sec-WebSocket-Protocol" : name;
    for (const std::string& value : values) sorted.emplace_back(wireName, value);
  }
  // Stable: the values of one name keep their list order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  HeaderLines lines;
  lines.reserve(sorted.size() + 2);
  lines.emplace_back("Host", std::move(host));
  if (!userAgent.empty()) lines.emplace_back("User-Agent", std::move(userAgent));
  for (auto& line : sorted) lines.push_back(std::move(line));
  return lines;
}

Result<std::string> newHandshakeKey() {
  unsigned char nonce[16];
  if (!support::fillRandom(nonce, sizeof nonce)) return Error("cannot make a handshake key: random source failed", ErrorKind::kLocal);
  return base64(nonce, sizeof nonce);
}

// Hashes the base64 text of the key as sent, not the 16 bytes behind it, joined with the fixed
// GUID of RFC 6455. The SHA-1 digest of 20 bytes becomes 28 characters.
std::string acceptValue(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

Status checkServerChoices(const HeaderLines& request, const std::vector<std::string>& extensions,
                          const std::vector<std::string>& protocols) {
  // Every element of every value is searched before the general refusal below, so an incomplete
  // permessage-deflate gets its own message even when another extension is listed first.
  for (const std::string& value : extensions) {
    std::string_view rest = value;
    for (;;) {
      std::size_t comma = rest.find(',');
      if (isIncompleteDeflate(rest.substr(0, comma))) {
        return Error("websocket: invalid compression negotiation");
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  // Complete deflate parameters end here too: one extension header, whatever it holds, is enough
  // to fail.
  if (!extensions.empty()) {
    return Error("websocket: the server chose an extension the client did not offer: " +
                 shownValue(extensions.front()));
  }
  if (protocols.empty()) return {};
  if (protocols.size() > 1) {
    std::string all;
    for (const std::string& p : protocols) {
      if (!all.empty()) all += ", ";
      all += p;
    }
    return Error("websocket: the server chose more than one subprotocol: " + shownValue(all));
  }
  std::string_view chosen = support::trimHeaderSpace(protocols.front());
  for (const auto& [name, value] : request) {
    if (name != "Sec-WebSocket-Protocol") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      // Letter case counts here. An offer of "chat, superchat" accepts "superchat" but not "Chat".
      // The test for an empty choice keeps a blank answer from matching an empty element, as in
      // "a,,b".
      if (!chosen.empty() && support::trimHeaderSpace(rest.substr(0, comma)) == chosen) return {};
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return Error("websocket: the server chose a subprotocol the client did not offer: " +
               shownValue(protocols.front()));
}

namespace {

std::string answered(int status, std::string_view reason) {
  std::string line = "the service answered " + std::to_string(status);
  // Appended in two steps: GCC 12 takes `" " + std::string&&` for an overlapping copy
  // (a -Wrestrict false positive that -Werror would stop on).
  if (!reason.empty()) line.append(" ").append(support::clipServiceText(reason, kRefusalShown));
  return line;
}

}  // namespace

std::string refusalNote(int status, std::string_view reason, std::string_view body) {
  std::string line = answered(status, reason);
  // Skips blank lines and stops at the first with text: "\n  \nDenied\nmore" adds ": Denied". A
  // body of blank lines adds nothing.
  while (!body.empty()) {
    std::size_t lf = body.find('\n');
    std::string_view first = support::trimAsciiSpace(body.substr(0, lf));
    if (!first.empty()) {
      line += ": " + support::clipServiceText(first, kRefusalShown);
      break;
    }
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  return line;
}

std::string failedCheckNote(std::string_view reason, HandshakeCheck check) {
  std::string line = answered(101, reason);
  switch (check) {
    case HandshakeCheck::kUpgrade:
      return line + " without \"Upgrade: websocket\"";
    case HandshakeCheck::kConnection:
      return line + " without \"Connection: Upgrade\"";
    case HandshakeCheck::kAccept:
      return line + " with a Sec-WebSocket-Accept that does not match the request's key";
  }
  return line;
}

// Scans from left to right and returns at the first match, so what follows a match is not
// examined. In "keep-alive, Upgrade" the first token fails to match, the comma clears needComma,
// and the second matches "upgrade".
bool headerHasToken(std::string_view value, std::string_view token) {
  // token-list = *( "," OWS ) token *( OWS "," [ OWS token ] )
  std::size_t i = 0;
  bool needComma = false;
  for (;;) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) return false;
    if (isTokenChar(static_cast<unsigned char>(value[i]))) {
      // Two tokens with only blanks between them end the scan: "foo upgrade" does not name
      // upgrade. Empty elements, as in ",,upgrade", are passed over.
      if (needComma) return false;
      std::size_t start = i;
      while (i < value.size() && isTokenChar(static_cast<unsigned char>(value[i]))) ++i;
      if (support::asciiEqualFold(value.substr(start, i - start), token)) return true;
      needComma = true;
      continue;
    }
    if (value[i] != ',') return false;
    needComma = false;
    ++i;
  }
}

}  // namespace zentavo::net
