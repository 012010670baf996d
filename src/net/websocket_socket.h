#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Socket settings that Asio has no portable option for, one implementation per platform
// (websocket_socket_posix.cpp, websocket_socket_win32.cpp).
namespace zentavo::net {

// Sets when TCP keep-alive probes start on a connected socket (keep-alive already on) and how
// often they repeat. socket is the native handle (a descriptor or a SOCKET). Best effort: a
// system that refuses keeps its own timing.
void tuneKeepAlive(std::intptr_t socket, std::chrono::seconds idle, std::chrono::seconds interval);

// Keeps at most about `bytes` written but not yet sent in the system's send buffer, so that
// each write completes as the peer takes bytes, not only once a large buffer has half drained:
// a slow reader then shows as steady progress. Best effort: where the system has no such
// setting, the size of each write keeps progress visible.
void limitUnsentBytes(std::intptr_t socket, std::size_t bytes);

}  // namespace zentavo::net
