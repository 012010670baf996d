#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/socket_platform.h"

// Older mingw-w64 headers lack the flag; Windows 7 SP1 and later know it.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

// Winsock itself is started by curl_global_init (CURL_GLOBAL_WIN32 is part of the default).
namespace zentavo::net::socket_platform {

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

}  // namespace zentavo::net::socket_platform
