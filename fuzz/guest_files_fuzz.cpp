// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary bytes to the readers of the files the guest writes into
// the shared directory: the progress file and the completion and
// temporary-exit trigger files. Progress stays within 0 ... 1 and a
// trigger message within its bound.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_slot.h"
#include "fuzz/quiet_stderr.h"
#include "orvane/guest_exchange.h"
#include "orvane/vbox_vboxmanage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IN_SLOT in_slot;
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz_slot.write("shared/fraction_done", text);
  fuzz_slot.write("shared/completion", text);
  fuzz_slot.write("shared/temporary_exit", text);

  vboxmanage::VBOX_VM vm;
  vm.fraction_done_filename = "fraction_done";
  vm.completion_trigger_file = "completion";
  vm.temporary_exit_trigger_file = "temporary_exit";

  double fraction = 0.5;
  if (!read_fraction_done(fraction, vm)) __builtin_trap();
  if (!(fraction >= 0 && fraction <= 1)) __builtin_trap();

  unsigned long status = 0;
  bool notice = false;
  std::string message;
  read_completion_file_info(status, notice, message, vm);
  if (message.size() > kMaxTriggerMessageBytes) __builtin_trap();

  int delay = 0;
  message.clear();
  read_temporary_exit_file_info(delay, notice, message, vm);
  if (message.size() > kMaxTriggerMessageBytes) __builtin_trap();
  return 0;
}
