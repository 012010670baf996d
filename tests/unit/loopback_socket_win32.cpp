#include "loopback_socket.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <climits>

namespace zentavo::testing {
namespace {

SOCKET sock(LoopbackSocket s) { return static_cast<SOCKET>(s); }
LoopbackSocket wrap(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<LoopbackSocket>(s); }

// Winsock wants WSAStartup before the first call; the tests never call WSACleanup.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

LoopbackSocket listenLoopback(int backlog, int* port, int receiveBuffer) {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (receiveBuffer > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                 sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return wrap(s);
}

LoopbackSocket acceptConnection(LoopbackSocket listener) {
  return wrap(::accept(sock(listener), nullptr, nullptr));
}

bool waitReadable(LoopbackSocket s, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = sock(s);
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, timeoutMs) == 1;
}

long readSome(LoopbackSocket s, char* buf, std::size_t size) {
  int n = static_cast<int>(size > INT_MAX ? INT_MAX : size);
  return ::recv(sock(s), buf, n, 0);
}

bool writeAll(LoopbackSocket s, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = static_cast<int>(bytes.size() > INT_MAX ? INT_MAX : bytes.size());
    n = ::send(sock(s), bytes.data(), n, 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void shutdownSocket(LoopbackSocket s) { ::shutdown(sock(s), SD_BOTH); }

void closeSocket(LoopbackSocket s) {
  if (s != kNoSocket) ::closesocket(sock(s));
}

}  // namespace zentavo::testing
