// SPDX-License-Identifier: LGPL-3.0-or-later
// Free TCP port discovery. Reentrant.
#ifndef LIB_NETWORK_H_
#define LIB_NETWORK_H_

// Asks the system for a TCP port that is free at this moment (nothing
// reserves it): on all IPv4 interfaces when `is_remote`, else on
// 127.0.0.1. 0 and the port in `port`; -153 if no socket can be made (the
// time and " socket()" are printed with perror), -154 if it cannot be made
// close-on-exec, -180 if it cannot be bound, errno if getsockname fails.
int tavri_get_port(bool is_remote, int& port);

#endif  // LIB_NETWORK_H_
