// SPDX-License-Identifier: LGPL-3.0-or-later
// Choosing the hypervisor with --hypervisor: the one VM object the driver
// makes, and an unknown name ending start-up like a hypervisor not found.
#include "orvane/qemu_vm.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/driver_fixture.h"

namespace {

// Each row's options are laid out as an argv and read by hypervisor_option(): without the option
// the answer is virtualbox, when it is given twice the last one wins, and one with no name after
// it counts as not given. make_vm() is then checked by the dynamic type of the object it returns.
TEST_F(DriverTest, HypervisorOptionChoosesTheVmObject) {
  struct CASE {
    std::vector<const char*> args;
    const char* chosen;
  } cases[] = {
      {{}, "virtualbox"},
      {{"--hypervisor", "qemu"}, "qemu"},
      {{"--hypervisor", "qemu", "--hypervisor", "virtualbox"}, "virtualbox"},
      {{"--trickle", "5", "--hypervisor"}, "virtualbox"},  // no value: ignored
  };
  for (const CASE& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("orvane")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    // The count leaves out the closing null: the second row makes four entries and passes 3, as
    // main() would get them.
    EXPECT_EQ(c.chosen, hypervisor_option(static_cast<int>(argv.size()) - 1, argv.data()));
  }
  EXPECT_NE(nullptr, dynamic_cast<vboxmanage::VBOX_VM*>(make_vm("virtualbox").get()));
  EXPECT_NE(nullptr, dynamic_cast<vboxmanage::VBOX_VM*>(make_vm("").get()));
  EXPECT_NE(nullptr, dynamic_cast<QEMU_VM*>(make_vm("qemu").get()));
  EXPECT_EQ(nullptr, make_vm("xen"));
}

TEST_F(DriverTest, UnknownHypervisorEndsStartUpAsAFailedDetection) {
  DRIVER_STATE fresh;  // no VM yet: start-up makes it
  // The %s has to reach the log as it was typed, so the name must not be used as a format string
  // on its way there.
  char arg0[] = "orvane", opt[] = "--hypervisor", name[] = "xen%s";
  char* argv[] = {arg0, opt, name, nullptr};
  LOG_CAPTURE log;
  EXPECT_EQ(STEP::JOB_ENDED, start_up(fresh, 3, argv));
  std::vector<std::string> lines = log.messages();
  EXPECT_EQ(nullptr, fresh.vm);
  EXPECT_TRUE(contains(lines, "ERROR: Unknown hypervisor 'xen%s' (--hypervisor takes virtualbox or qemu)."));
  EXPECT_TRUE(contains(lines, "Could not detect VM Hypervisor."));
  EXPECT_EQ(JOB_END::TEMPORARY_EXIT, rt.end.kind);
  EXPECT_EQ(86400, rt.end.delay);
  EXPECT_EQ("Detection of VM Hypervisor failed.", rt.end.reason);
}

}  // namespace
