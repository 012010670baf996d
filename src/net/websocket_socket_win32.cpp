#include <winsock2.h>
#include <mstcpip.h>

#include "net/websocket_socket.h"

namespace zentavo::net {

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
