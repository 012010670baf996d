#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.h"

namespace zentavo::net {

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

void tuneKeepAlive(std::intptr_t socket, std::chrono::seconds idle, std::chrono::seconds interval) {
  int fd = static_cast<int>(socket);
  int idleSeconds = static_cast<int>(idle.count());
  int intervalSeconds = static_cast<int>(interval.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
}

void limitUnsentBytes(std::intptr_t socket, std::size_t bytes) {
  int fd = static_cast<int>(socket);
  int lowWater = static_cast<int>(bytes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket) {
  // SIOCOUTQ: what the send queue holds, unsent and sent but unacknowledged.
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace zentavo::net
