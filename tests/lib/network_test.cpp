// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Whether a TCP socket can be bound to `port` on `address` right now.
bool can_bind(int port, in_addr_t address) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return false;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // INADDR_ANY and INADDR_LOOPBACK are host-order constants, so the conversion is done here and
  // callers pass them unconverted.
  addr.sin_addr.s_addr = htonl(address);
  bool ok = bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
  close(sock);
  return ok;
}

}  // namespace

TEST(GetPort, GivesAPortThatCanBeBoundAtOnce) {
  for (bool is_remote : {false, true}) {
    int port = 0;
    ASSERT_EQ(tavri_get_port(is_remote, port), 0);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    EXPECT_TRUE(can_bind(port, is_remote ? INADDR_ANY : INADDR_LOOPBACK)) << port;
  }
}

TEST(GetPort, LeavesNoDescriptorOpen) {
  // dup returns the lowest free descriptor number. If one of the five calls below kept its socket
  // open, that socket would take this number and the second dup would return a higher one.
  int before = dup(0);
  close(before);
  int port;
  for (int i = 0; i < 5; i++) ASSERT_EQ(tavri_get_port(false, port), 0);
  int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);
}
