// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/time_util.h"

// Finds a free TCP port by binding a temporary socket to port 0, for which the system picks a free
// one, and reading the choice back with getsockname(). The socket is closed before returning, so
// the port is not held for the caller. The port argument is written only on success.
int tavri_get_port(bool is_remote, int& port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    char msg[160];
    snprintf(msg, sizeof(msg), "%s socket()", time_to_string(dtime()));
    perror(msg);
    return ERR_SOCKET;
  }
  int flags = fcntl(sock, F_GETFD);
  if (flags < 0 || fcntl(sock, F_SETFD, flags | FD_CLOEXEC) < 0) {
    close(sock);
    return ERR_FCNTL;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(0);
  addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr))) {
    close(sock);
    return ERR_BIND;
  }
  socklen_t len = sizeof(addr);
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len)) {
    // Saved first because close() may change errno.
    int err = errno;
    close(sock);
    return err;
  }
  close(sock);
  port = ntohs(addr.sin_port);
  return 0;
}
