#pragma once

#include "net/curl_library.h"

// The socket calls behind libcurl's open and close callbacks, one implementation per platform
// (socket_platform_posix.cpp, socket_platform_win32.cpp).
namespace zentavo::net::socket_platform {

// A new socket that no child process inherits, or CURL_SOCKET_BAD.
curl_socket_t openSocket(int family, int type, int protocol);

// Closes a socket from openSocket; 0 on success, as libcurl's close callback returns.
int closeSocket(curl_socket_t socket);

// Whether the socket's TCP connection is established (it has a peer).
bool isConnected(curl_socket_t socket);

}  // namespace zentavo::net::socket_platform
