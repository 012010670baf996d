#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "net/socket.h"

// Older mingw-w64 headers lack the flag; Windows 7 SP1 and later know it.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

// SIO_TCP_INFO version 0 (Windows 10 1703), as Microsoft documents it; the headers declare it
// only for builds that target that version.
namespace {

constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
  int state;
  ULONG mss;
  ULONG64 connectionTimeMs;
  BOOLEAN timestampsEnabled;
  ULONG rttUs;
  ULONG minRttUs;
  ULONG bytesInFlight;
  ULONG cwnd;
  ULONG sndWnd;
  ULONG rcvWnd;
  ULONG rcvBuf;
  ULONG64 bytesOut;
  ULONG64 bytesIn;
  ULONG bytesReordered;
  ULONG bytesRetrans;
  ULONG fastRetrans;
  ULONG dupAcksIn;
  ULONG timeoutEpisodes;
  UCHAR synRetrans;
};

}  // namespace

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

std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket) {
  // The nearest Windows gives: SIO_TCP_INFO's BytesInFlight, the bytes sent and not yet
  // acknowledged (Windows 10 1703 and later). Bytes still unsent in Winsock's buffer are not
  // counted, but Windows completes an overlapped send as its buffer drains, so those show as
  // completed writes. Where the call is refused (older systems, Wine), completed writes alone
  // show progress.
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), kSioTcpInfo, &version, sizeof version, &info, sizeof info,
                 &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return info.bytesInFlight;
}

}  // namespace zentavo::net
