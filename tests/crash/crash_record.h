// SPDX-License-Identifier: LGPL-3.0-or-later
// The records that the checkpoint writer of the crash tests writes: record n
// can be told from any other by each of the three files alone.
#ifndef TESTS_CRASH_CRASH_RECORD_H_
#define TESTS_CRASH_CRASH_RECORD_H_

#include "orvane/vboxcheckpoint.h"

inline VBOX_CHECKPOINT crash_record(long n) {
  VBOX_CHECKPOINT cp;
  cp.elapsed_time = static_cast<double>(n);
  cp.cpu_time = 2.0 * static_cast<double>(n) + 0.5;
  cp.webapi_port = 1024 + static_cast<int>(n % 30000);
  cp.remote_desktop_port = 31024 + static_cast<int>(n % 30000);
  return cp;
}

#endif  // TESTS_CRASH_CRASH_RECORD_H_
