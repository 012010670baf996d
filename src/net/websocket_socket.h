#pragma once

#include <chrono>
#include <cstdint>

// Socket settings that Asio has no portable option for, one implementation per platform
// (websocket_socket_posix.cpp, websocket_socket_win32.cpp).
namespace zentavo::net {

// Sets when TCP keep-alive probes start on a connected socket (keep-alive already on) and how
// often they repeat. socket is the native handle (a descriptor or a SOCKET). Best effort: a
// system that refuses keeps its own timing.
void tuneKeepAlive(std::intptr_t socket, std::chrono::seconds idle, std::chrono::seconds interval);

}  // namespace zentavo::net
