#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "net/socket.h"

// Older mingw-w64 headers lack the flag; Windows 7 SP1 and later know it.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

// Winsock itself is started by curl_global_init (CURL_GLOBAL_WIN32 is part of the default).
namespace zentavo::net {

curl_socket_t openSocket(int family, int type, int protocol) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
}

int closeSocket(curl_socket_t socket) { return ::closesocket(socket); }

bool isConnected(curl_socket_t socket) {
  sockaddr_storage peer;
  int length = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void tuneKeepAlive(std::intptr_t socket, std::chrono::seconds idle, std::chrono::seconds interval) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  ::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
             nullptr, nullptr);
}

void limitUnsentBytes(std::intptr_t, std::size_t) {
  // Windows has no such setting; the connection's bounded write size keeps progress visible.
}

}  // namespace zentavo::net
