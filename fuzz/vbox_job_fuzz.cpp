// Feeds arbitrary bytes to the job description parser as a file would.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lib/miofile.h"
#include "orvane/vboxjob.h"

// The parser logs every unexpected item on standard error, which would
// flood the run's output. Ask libFuzzer to close the target's standard error
// (its own reports still go out through a copy), unless the command line
// already says what to do with it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char close_stderr[] = "-close_fd_mask=2";
  static std::vector<char*> args;
  for (int i = 0; i < *argc; i++) {
    if (std::string((*argv)[i]).rfind("-close_fd_mask=", 0) == 0) return 0;
  }
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, close_stderr);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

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
