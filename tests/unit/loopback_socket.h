#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zentavo::testing {

// The few socket calls the tests' local peers make, one implementation per platform
// (loopback_socket_posix.cpp, loopback_socket_win32.cpp). Wide enough for a Winsock SOCKET.
using LoopbackSocket = std::uintptr_t;
inline constexpr LoopbackSocket kNoSocket = ~LoopbackSocket{0};

// A listener on 127.0.0.1 on a port the system picks, stored in *port. receiveBuffer, when not
// 0, is set before listening, so that accepted connections start with it.
LoopbackSocket listenLoopback(int backlog, int* port, int receiveBuffer = 0);
// The next connection, or kNoSocket.
LoopbackSocket acceptConnection(LoopbackSocket listener);
// True when s has bytes, an end or a connection to accept within timeoutMs.
bool waitReadable(LoopbackSocket s, int timeoutMs);
// Bytes read (0 at the end, negative on failure).
long readSome(LoopbackSocket s, char* buf, std::size_t size);
// Writes all of bytes; false when the connection failed first.
bool writeAll(LoopbackSocket s, std::string_view bytes);
// Both directions.
void shutdownSocket(LoopbackSocket s);
void closeSocket(LoopbackSocket s);

}  // namespace zentavo::testing
