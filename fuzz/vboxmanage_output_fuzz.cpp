// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary text to the VM record as VBoxManage's output. The first
// line names what is asked (a name below, or any other line: its length
// picks one); the rest is what every command of that operation prints.
// Every command line the record builds, with outside text in it too (a
// VM's or snapshot's UUID), must still read back as arguments (unless it
// holds a NUL byte, which no argument can), and the values taken from the
// output must be in their ranges.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_slot.h"
#include "fuzz/quiet_stderr.h"
#include "lib/error_numbers.h"
#include "orvane/command_runner.h"
#include "orvane/vbox_vboxmanage.h"

namespace {

class FUZZ_RUNNER : public COMMAND_RUNNER {
 public:
  std::string output;
  int run(const std::string& command_line, std::string& out, unsigned int) override {
    std::vector<std::string> argv;
    std::string why;
    // Only a NUL byte, which no argument can hold, may make a line that
    // the runner refuses.
    if (!split_command_line(command_line, argv, why)) {
      if (command_line.find('\0') == std::string::npos) __builtin_trap();
      return ERR_INVALID_PARAMETER;
    }
    if (argv.size() < 3 || argv[0] != "VBoxManage" || argv[1] != "-q") __builtin_trap();
    out = output;
    return 0;
  }
};

const char* const kOperations[] = {
    "version",     "hostinfo",     "extpacks",      "systemproperties",
    "bridgedifs",  "showvminfo",   "registration",  "showhdinfo",
    "snapshotlist", "statistics",  "snapshot",      "deregister",
    "start",
};
constexpr size_t kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

void check_flags(const vboxmanage::VBOX_VM& vm) {
  // Every flag of a state comes with "online", or it is "crashed" alone.
  if ((vm.saving || vm.restoring || vm.suspended) && !vm.online) __builtin_trap();
  if (vm.crashed && vm.online) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IN_SLOT in_slot;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  const std::string first = input.substr(0, newline);
  FUZZ_RUNNER runner;
  runner.output = newline == std::string::npos ? "" : input.substr(newline + 1);
  size_t op = first.size() % kOperationCount;
  for (size_t i = 0; i < kOperationCount; i++) {
    if (first == kOperations[i]) op = i;
  }

  vboxmanage::VBOX_VM vm;
  vm.test_set_runner(&runner);
  vm.vm_master_name = "tavri_0123456789abcdef";
  vm.vm_name = vm.vm_master_name;
  vm.image_filename = "vm_image.vdi";
  vm.floppy_image_filename = "floppy.img";
  vm.virtualbox_version_raw = "6.1.50";
  vm.enable_floppyio = size % 2 == 0;

  std::string text;
  switch (op) {
    case 0: {
      std::string raw = "old", display = "old";
      int rc = vm.get_version_information(raw, display);
      if (rc != 0) {
        if (raw != "old" || display != "old") __builtin_trap();
      } else if (raw != "Unknown") {
        int a, b, c;
        char end;
        if (sscanf(raw.c_str(), "%d.%d.%d%c", &a, &b, &c, &end) != 3) __builtin_trap();
      }
      break;
    }
    case 1: vm.is_system_ready(text); break;
    case 2: vm.is_extpack_installed(); break;
    case 3: vm.get_guest_additions(text); break;
    case 4:
      if (vm.get_default_network_interface(text) == 0 && text.empty()) __builtin_trap();
      break;
    case 5:
      vboxmanage::test_reset_poll_state();
      vm.poll(true);
      check_flags(vm);
      vm.poll(false);
      check_flags(vm);
      break;
    case 6: vm.is_registered(); break;
    case 7:
      vm.is_disk_image_registered();
      vm.deregister_stale_vm();
      break;
    case 8:
      vm.cleanup_snapshots(false);
      vm.cleanup_snapshots(true);
      break;
    case 9: {
      double sent = 0, received = 0;
      vm.get_vm_network_bytes_sent(sent);
      vm.get_vm_network_bytes_received(received);
      if (!std::isfinite(sent) || sent < 0 || !std::isfinite(received) || received < 0) {
        __builtin_trap();
      }
      break;
    }
    case 10: vm.create_snapshot(3600.5); break;
    case 11: vm.deregister_vm(true); break;
    case 12: vm.start(); break;
  }
  // The slot's trace files would grow with every input.
  unlink("vbox_trace.txt");
  unlink("vbox_replay.txt");
  return 0;
}
