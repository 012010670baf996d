#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_platform.h"

namespace zentavo::net::socket_platform {

curl_socket_t openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int closeSocket(curl_socket_t socket) { return ::close(socket); }

bool isConnected(curl_socket_t socket) {
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace zentavo::net::socket_platform
