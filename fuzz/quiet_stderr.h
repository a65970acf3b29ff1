// SPDX-License-Identifier: LGPL-3.0-or-later
// For fuzz targets whose parsers log every unexpected item on standard
// error: including this file makes libFuzzer close the target's standard
// error. Include it in exactly one translation unit of a target.
//
// It also writes crash inputs into the directory the target was started
// in, though a target may be elsewhere when it crashes (fuzz_slot.h).
#ifndef FUZZ_QUIET_STDERR_H_
#define FUZZ_QUIET_STDERR_H_

#include <unistd.h>

#include <string>
#include <vector>

// libFuzzer's own reports still go out through a copy of standard error;
// a command line that says what to do with either wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::string close_stderr = "-close_fd_mask=2";
  static std::string artifacts;
  static std::vector<char*> args;
  bool have_mask = false, have_prefix = false;
  for (int i = 0; i < *argc; i++) {
    std::string a = (*argv)[i];
    have_mask = have_mask || a.rfind("-close_fd_mask=", 0) == 0;
    have_prefix = have_prefix || a.rfind("-artifact_prefix=", 0) == 0;
  }
  char cwd[4096];
  if (!have_prefix && getcwd(cwd, sizeof(cwd))) {
    artifacts = std::string("-artifact_prefix=") + cwd + "/";
  }
  args.assign(*argv, *argv + *argc);
  if (!have_mask) args.insert(args.begin() + 1, &close_stderr[0]);
  if (!artifacts.empty()) args.insert(args.begin() + 1, &artifacts[0]);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

#endif  // FUZZ_QUIET_STDERR_H_
