// SPDX-License-Identifier: LGPL-3.0-or-later
// The KVM probe runs once per boot of the host: later jobs take its verdict,
// and a kept "KVM works" that fails is dropped.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvane/kvm_verdict.h"
#include "orvane/qemu_vm.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/temp_slot.h"

namespace {

// Checks when a QEMU_VM probes KVM and when it takes a verdict kept in the cache. The fixture
// points the cache at a temporary slot, so each test starts with no verdict and can plant its own.
// A fresh QEMU_VM then decides its accelerator, and its log tells which way it went: the text
// "this boot's probe" marks a kept verdict. Whether KVM works on the host is left open, except
// where a test plants the answer.
bool logged(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class KvmVerdictTest : public testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v qemu-system-x86_64 >/dev/null") != 0) {
      GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    }
    // Only tests that the device can be opened for reading and writing; the descriptor is not used
    // further.
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/kvm cannot be opened: no probe to keep";
    close(fd);
    boot_ = host_boot_id();
    if (boot_.empty()) GTEST_SKIP() << "no boot id";
    const char* old = getenv("XDG_CACHE_HOME");
    if (old) old_cache_ = old;
    // From here the verdict file is orvane/kvm_probe inside the slot, so the user's own cache is
    // neither read nor changed.
    setenv("XDG_CACHE_HOME", slot_.path.c_str(), 1);
  }
  void TearDown() override {
    if (old_cache_.empty()) {
      unsetenv("XDG_CACHE_HOME");
    } else {
      setenv("XDG_CACHE_HOME", old_cache_.c_str(), 1);
    }
  }

  // A new VM object deciding its accelerator; what it logged.
  std::vector<std::string> decide(QEMU_VM& vm) {
    LOG_CAPTURE capture;
    // The name also fixes the VM's folder, where a later test plants Logs/qemu.log.
    vm.vm_master_name = "tavri_kvmtest";
    EXPECT_EQ(vm.initialize(), 0);
    std::string message;
    EXPECT_TRUE(vm.is_system_ready(message));
    return capture.messages();
  }

  TEMP_SLOT slot_;
  std::string boot_, old_cache_;
};

TEST_F(KvmVerdictTest, OneProbePerBoot) {
  QEMU_VM first;
  std::vector<std::string> log = decide(first);
  EXPECT_FALSE(logged(log, "this boot's probe"));
  KVM_VERDICT kept;
  ASSERT_TRUE(read_kvm_verdict(kvm_verdict_path(), boot_, kept));
  // Holds on either kind of host: the kept flag must be true exactly when the first VM chose
  // "kvm".
  EXPECT_EQ(kept.works, first.accelerator == "kvm");

  QEMU_VM second;
  log = decide(second);
  EXPECT_TRUE(logged(log, "Detected: QEMU accelerator " + first.accelerator));
  EXPECT_TRUE(logged(log, "this boot's probe"));
  EXPECT_EQ(second.accelerator, first.accelerator);

  // A verdict of another boot is no answer: the probe runs again.
  slot_.write("orvane/kvm_probe",
              "orvane-kvm-probe-1 00000000-0000-0000-0000-000000000000 kvm\n");
  QEMU_VM after_restart;
  log = decide(after_restart);
  EXPECT_FALSE(logged(log, "this boot's probe"));
  EXPECT_EQ(after_restart.accelerator, first.accelerator);
}

TEST_F(KvmVerdictTest, AKeptKvmThatFailsIsDropped) {
  // Planting a positive verdict makes the VM choose "kvm" without a probe, even on a host where
  // the probe would fail.
  ASSERT_EQ(write_kvm_verdict(kvm_verdict_path(), boot_, KVM_VERDICT{true, ""}), 0);
  QEMU_VM vm;
  decide(vm);
  EXPECT_EQ(vm.accelerator, "kvm");
  slot_.write("tavri_kvmtest/Logs/qemu.log",
              "KVM internal error. Suberror: 1\nemulation failure\n");
  {
    LOG_CAPTURE capture;
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_in_use());
    EXPECT_TRUE(logged(capture.messages(), "the next start probes again"));
  }
  // A false return means no verdict for this boot is left, so the next VM has to probe.
  KVM_VERDICT kept;
  EXPECT_FALSE(read_kvm_verdict(kvm_verdict_path(), boot_, kept));
}

}  // namespace
