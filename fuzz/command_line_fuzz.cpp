// SPDX-License-Identifier: LGPL-3.0-or-later
// Values from outside (job file, init data, VirtualBox's own output) end
// up inside the command lines the runner splits into arguments. For any
// two values, a line built the way the command templates build it reads
// back as exactly those arguments, or, for a value with a NUL byte, is
// refused; and any line at all is either refused or split without a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/quiet_stderr.h"
#include "orvane/command_runner.h"
#include "orvane/vbox_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  std::string why;
  split_command_line(input, argv, why);

  size_t cut = size ? data[0] % (size + 1) : 0;
  const std::string first = input.substr(0, cut);
  const std::string second = input.substr(cut);
  const std::string line = "VBoxManage -q showhdinfo \"" + vbm_quote(first) + "\" --x \"" +
                           vbm_quote(second) + "\" ";
  bool ok = split_command_line(line, argv, why);
  if (input.find('\0') != std::string::npos) {
    if (ok) __builtin_trap();
    return 0;
  }
  if (!ok) __builtin_trap();
  const std::vector<std::string> expected = {"VBoxManage", "-q", "showhdinfo", first, "--x",
                                             second};
  if (argv != expected) __builtin_trap();
  return 0;
}
