// SPDX-License-Identifier: LGPL-3.0-or-later
// A VBoxManage VM record in a fresh slot, with a recording runner and a
// virtual clock, for the tests of the running VM's operations.
#ifndef TESTS_ORVANE_VM_CONTROL_FIXTURE_H_
#define TESTS_ORVANE_VM_CONTROL_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/time_util.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/recording_runner.h"
#include "tests/orvane/temp_slot.h"

// A virtual clock that runs `on_sleep` with the number of the sleep (from
// 1) each time someone sleeps on it.
class SCRIPTED_CLOCK : public VIRTUAL_CLOCK {
 public:
  void sleep(double seconds) override {
    VIRTUAL_CLOCK::sleep(seconds);
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

// A child process that stands in for the VM process: it sleeps until it is
// killed. Killed and collected at the end if still there.
class FAKE_VM_PROCESS {
 public:
  FAKE_VM_PROCESS() {
    pid = fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~FAKE_VM_PROCESS() {
    if (pid > 0 && !collected_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  FAKE_VM_PROCESS(const FAKE_VM_PROCESS&) = delete;
  FAKE_VM_PROCESS& operator=(const FAKE_VM_PROCESS&) = delete;

  // Waits for the process to end; its raw wait status.
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    collected_ = true;
    return status;
  }

  pid_t pid = -1;

 private:
  bool collected_ = false;
};

class VmControlTest : public testing::Test {
 protected:
  static constexpr const char* kVm = "tavri_0123456789abcdef";

  VmControlTest() {
    test_set_clock(&clock);
    vboxmanage::test_reset_poll_state();
    vm.test_set_runner(&runner);
    vm.vm_master_name = kVm;
    vm.vm_name = kVm;
    vm.virtualbox_version_raw = "6.1.50";
  }
  ~VmControlTest() override {
    vm.test_set_runner(nullptr);
    test_set_clock(nullptr);
  }

  // "VBoxManage -q " followed by `args`: the line the runner receives.
  static std::string line(const std::string& args) {
    return "VBoxManage -q " + args;
  }

  // The state that `showvminfo --machinereadable` reports, `times` times
  // (-1: from now on).
  void vm_state(const std::string& state, int times = -1) {
    runner.reply("showvminfo",
                 "name=\"" + std::string(kVm) + "\"\nVMState=\"" + state +
                     "\"\nVMStateChangeTime=\"2024-03-01T12:34:56\"\n",
                 times);
  }

  // The VM log that VirtualBox writes in the VM's folder.
  void write_vm_log(const std::string& text) {
    slot.write(std::string(kVm) + "/Logs/VBox.log", text);
  }

  TEMP_SLOT slot;
  SCRIPTED_CLOCK clock;
  RECORDING_RUNNER runner;
  vboxmanage::VBOX_VM vm;
};

// An output that the runner reads as a failure with result 0x80004005.
inline const char* failure_output() {
  return "VBoxManage: error: Something went wrong\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
         "component ConsoleWrap, interface IConsole\n";
}
constexpr int kFailure = static_cast<int>(0x80004005u);

#endif  // TESTS_ORVANE_VM_CONTROL_FIXTURE_H_
