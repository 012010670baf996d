#pragma once

#include <chrono>

// How long opening a connection may take, for HTTP requests and the WebSocket alike: name
// lookup and TCP connect together, then the TLS handshake, each with its own limit.
namespace zentavo::net {

inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};

}  // namespace zentavo::net
