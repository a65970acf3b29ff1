// For fuzz targets whose parsers log every unexpected item on standard
// error: including this file makes libFuzzer close the target's standard
// error. Include it in exactly one translation unit of a target.
#ifndef FUZZ_QUIET_STDERR_H_
#define FUZZ_QUIET_STDERR_H_

#include <string>
#include <vector>

// libFuzzer's own reports still go out through a copy of standard error;
// a command line that says what to do with it wins.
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

#endif  // FUZZ_QUIET_STDERR_H_
