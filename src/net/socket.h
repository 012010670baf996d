#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/curl_library.h"

// The operating system's sockets where neither libcurl nor Asio covers what we need, one
// implementation per platform (socket_posix.cpp, socket_win32.cpp).
namespace zentavo::net {

// --- libcurl's open and close callbacks (net/http_fetch.cpp) ---------------------------------

// A new socket that no child process inherits, or CURL_SOCKET_BAD.
curl_socket_t openSocket(int family, int type, int protocol);

// Closes a socket from openSocket; 0 on success, as libcurl's close callback returns.
int closeSocket(curl_socket_t socket);

// Whether the socket's TCP connection is established (it has a peer).
bool isConnected(curl_socket_t socket);

// --- The WebSocket's settings that Asio has no portable option for (net/websocket_dial.cpp) --

// Sets when TCP keep-alive probes start on a connected socket (keep-alive already on) and how
// often they repeat. socket is the native handle (a descriptor or a SOCKET). Best effort: a
// system that refuses keeps its own timing.
void tuneKeepAlive(std::intptr_t socket, std::chrono::seconds idle, std::chrono::seconds interval);

// Keeps at most about `bytes` written but not yet sent in the system's send buffer, so that
// each write completes as the peer takes bytes, not only once a large buffer has half drained:
// a slow reader then shows as steady progress. Best effort: where the system has no such
// setting, the size of each write keeps progress visible.
void limitUnsentBytes(std::intptr_t socket, std::size_t bytes);

// Bytes the connection has taken but the peer has not yet acknowledged, as far as the system
// tells; nullopt where it does not. The send-stall watch counts a drop as progress: a slow
// reader acknowledges bytes long before the system reports room for another write.
std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket);

}  // namespace zentavo::net
