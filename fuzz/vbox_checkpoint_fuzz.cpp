// Feeds arbitrary bytes to the checkpoint parser, and checks that whatever
// it reads is written back in a form that parses to the same values.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <cmath>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "orvane/vboxcheckpoint.h"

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
  VBOX_CHECKPOINT cp;
  int rc = cp.parse(mf);
  if (rc != 0 && rc != -112) __builtin_trap();

  std::string text = cp.checkpoint_text();
  MIOFILE again;
  again.init_buf_read(text.c_str());
  VBOX_CHECKPOINT back;
  if (back.parse(again) != 0) __builtin_trap();
  if (back.webapi_port != cp.webapi_port ||
      back.remote_desktop_port != cp.remote_desktop_port) {
    __builtin_trap();
  }
  // Six decimals are written: values agree to that precision. Absurdly
  // large times (their decimal form longer than a number may be) are only
  // required not to break the reader.
  auto close_enough = [](double a, double b) {
    if (std::isnan(a)) return std::isnan(b);
    if (std::fabs(a) >= 1e15) return true;
    return std::fabs(a - b) <= 5e-7;
  };
  if (!close_enough(cp.elapsed_time, back.elapsed_time) ||
      !close_enough(cp.cpu_time, back.cpu_time)) {
    __builtin_trap();
  }
  return 0;
}
