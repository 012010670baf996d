#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zentavo::testing {
namespace {

int fd(LoopbackSocket s) { return static_cast<int>(s); }
LoopbackSocket wrap(int fd) { return fd < 0 ? kNoSocket : static_cast<LoopbackSocket>(fd); }

}  // namespace

LoopbackSocket listenLoopback(int backlog, int* port, int receiveBuffer) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return kNoSocket;
  if (receiveBuffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return wrap(s);
}

LoopbackSocket acceptConnection(LoopbackSocket listener) {
  return wrap(::accept(fd(listener), nullptr, nullptr));
}

bool waitReadable(LoopbackSocket s, int timeoutMs) {
  pollfd p{fd(s), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

long readSome(LoopbackSocket s, char* buf, std::size_t size) {
  return static_cast<long>(::recv(fd(s), buf, size, 0));
}

bool writeAll(LoopbackSocket s, std::string_view bytes) {
  while (!bytes.empty()) {
    // A client that left must not end the test program with SIGPIPE.
    ssize_t n = ::send(fd(s), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void shutdownSocket(LoopbackSocket s) { ::shutdown(fd(s), SHUT_RDWR); }

void closeSocket(LoopbackSocket s) {
  if (s != kNoSocket) ::close(fd(s));
}

}  // namespace zentavo::testing
