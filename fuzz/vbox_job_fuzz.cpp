// Feeds arbitrary bytes to the job description parser as a file would.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fuzz/quiet_stderr.h"
#include "lib/miofile.h"
#include "orvane/vboxjob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MIOFILE mf;
  mf.init_buf_read(reinterpret_cast<const char*>(data), size);
  VBOX_JOB job;
  int rc = job.parse(mf);
  if (rc != 0 && rc != -112) __builtin_trap();
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
    if (pf.nports != 0) __builtin_trap();
  }
  return 0;
}
