// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary bytes to the checkpoint parser, and checks that whatever
// it reads is written back in a form that parses to the same values.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <cmath>
#include <string>
#include <vector>

#include "fuzz/quiet_stderr.h"
#include "lib/miofile.h"
#include "orvane/vboxcheckpoint.h"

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
  // Six decimals are written, and reading them back rounds once more to
  // the nearest double: values agree to half a millionth plus one unit in
  // the last place (past 2^32 that unit is larger than the decimals).
  // Absurdly large times (their decimal form longer than a number may be)
  // are only required not to break the reader.
  auto close_enough = [](double a, double b) {
    if (std::isnan(a)) return std::isnan(b);
    if (std::fabs(a) >= 1e15) return true;
    double ulp = std::nextafter(std::fabs(a), INFINITY) - std::fabs(a);
    return std::fabs(a - b) <= 5e-7 + ulp;
  };
  if (!close_enough(cp.elapsed_time, back.elapsed_time) ||
      !close_enough(cp.cpu_time, back.cpu_time)) {
    __builtin_trap();
  }
  return 0;
}
