// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary text to the readers of VirtualBox's VM log: the VM
// process id, the guest's log lines echoed into our own log, and the
// failure signatures. A process id comes only from a line of VirtualBox's
// own; an echoed guest line keeps to one line of our log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_slot.h"
#include "fuzz/quiet_stderr.h"
#include "lib/filesys.h"
#include "orvane/vbox_vboxmanage.h"

namespace {

const char kVm[] = "tavri_0123456789abcdef";

// What `vm`'s guest-log echo wrote on standard error.
std::string echoed(vboxmanage::VBOX_VM& vm) {
  fflush(stderr);
  int saved = dup(2);
  int fd = open("echo.txt", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  dup2(fd, 2);
  vm.dump_vmguestlog_entries();
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  } else {
    close(2);  // libFuzzer had closed it
  }
  close(fd);
  std::string text;
  read_file_string("echo.txt", text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IN_SLOT in_slot;
  const std::string log(reinterpret_cast<const char*>(data), size);
  fuzz_slot.write(std::string(kVm) + "/Logs/VBox.log", log);

  vboxmanage::VBOX_VM vm;
  vm.vm_master_name = kVm;
  vm.vm_name = kVm;
  vm.virtualbox_version_raw = "6.1.50";

  if (vm.get_vm_process_id() == 0) {
    if (vm.vm_pid <= 0) __builtin_trap();
    // The number stands after "Process ID: " on a line that is not the
    // guest's.
    const std::string number = std::to_string(vm.vm_pid);
    bool found = false;
    for (size_t at = log.find("Process ID: "); at != std::string::npos && !found;
         at = log.find("Process ID: ", at + 1)) {
      size_t begin = log.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      size_t end = log.find('\n', at);
      std::string line = log.substr(begin, end == std::string::npos ? end : end - begin);
      found = line.find("Guest Log:") == std::string::npos &&
              line.find(number) != std::string::npos;
    }
    if (!found) __builtin_trap();
  }
  // Nothing below may signal, renice or wait for a process named by the
  // input.
  vm.vm_pid = 0;

  for (char c : echoed(vm)) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7f) __builtin_trap();
  }
  vm.get_vm_log(vm.vm_log_tail, true, 8192);
  vm.is_logged_failure_vm_extensions_disabled();
  vm.is_logged_failure_vm_extensions_in_use();
  vm.is_logged_failure_vm_extensions_not_supported();
  vm.is_logged_failure_vm_powerup();
  vm.is_logged_failure_host_out_of_memory();
  vm.is_logged_failure_guest_job_out_of_memory();
  return 0;
}
