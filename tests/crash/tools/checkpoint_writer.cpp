// SPDX-License-Identifier: LGPL-3.0-or-later
// Writes checkpoint records into a directory as fast as it can, so that a
// test can kill it with SIGKILL at any instant of a write.
//
//   crash_checkpoint_writer DIR FIRST COUNT
//
// Record n holds elapsed time n, CPU time 2n + 0.5 and ports derived from n
// (crash_record.h), written the way the driver writes a checkpoint
// (VBOX_CHECKPOINT::update) and followed by both port files replaced with
// the record's texts through the same durable writer, so that every one of
// the three files is being replaced all the time. Prints "ready" on
// standard output once it is in DIR; COUNT 0 means forever.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib/durable_file.h"
#include "orvane/vboxcheckpoint.h"
#include "tests/crash/crash_record.h"

int main(int argc, char** argv) {
  if (argc != 4 || chdir(argv[1]) != 0) {
    fprintf(stderr, "usage: %s DIR FIRST COUNT\n", argv[0]);
    return 2;
  }
  long first = atol(argv[2]);
  long count = atol(argv[3]);
  printf("ready\n");
  fflush(stdout);
  for (long n = first; count == 0 || n < first + count; n++) {
    VBOX_CHECKPOINT cp = crash_record(n);
    if (cp.update(cp.elapsed_time, cp.cpu_time) != 0) return 1;
    if (durable_write_file(WEBAPI_FILENAME, cp.webapi_text()) != 0) return 1;
    if (durable_write_file(REMOTEDESKTOP_FILENAME, cp.remote_desktop_text()) != 0) {
      return 1;
    }
  }
  return 0;
}
