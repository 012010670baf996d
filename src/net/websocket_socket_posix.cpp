/*
 * Applies the TCP timing and buffering options through setsockopt, ignoring its results so that a
 * refused option never fails the connection.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/websocket_socket.h"

namespace zentavo::net {

// The two options are set separately, so one can take effect when the other is refused.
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

}  // namespace zentavo::net
