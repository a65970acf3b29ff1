// SPDX-License-Identifier: LGPL-3.0-or-later
// The test guest boots under QEMU's emulator (no KVM), reads its settings
// from the floppy and writes into the 9p share.
#include <string>
#include <vector>

#include "lib/proc_control.h"
#include "tests/orvane/temp_slot.h"
#include "tests/qemu/guest_fixture.h"

namespace {

// Boots the guest image once under plain emulation and checks both directions of its link to the
// host. Settings go in through a floppy image, and results come back as files in the 9p share and
// as lines on the serial console. The inputs must exist before QEMU starts, and the checks wait
// for the completion file.
TEST(GuestSmoke, BootsReadsTheFloppyAndWritesIntoTheShare) {
  TEMP_SLOT slot;
  // The empty file is there for its directory: the -virtfs option below needs shared/ to exist
  // when QEMU starts.
  slot.write("shared/.keep", "");
  write_floppy_message(slot.path + "/floppy.img",
                       "<init><guest_job>ticks=2 end=completion status=3"
                       "</guest_job></init>");
  // The guest runs on a converted copy in the slot, so its disk writes never reach the image that
  // other tests use.
  ASSERT_EQ(0, callPosixSpawn({"qemu-img", "convert", "-q", "-f", "vdi", "-O",
                               "qcow2", guest_image(), slot.path + "/disk.qcow2"}));

  // With -daemonize the spawned command returns while QEMU runs on, so only the pid file leads
  // back to it. Declared after the slot, the guard is destroyed first, while that file can still
  // be read.
  PROCESS_GUARD qemu(slot.path + "/qemu.pid");
  ASSERT_EQ(0, callPosixSpawn(
      {"qemu-system-x86_64", "-accel", "tcg", "-m", "128", "-display", "none",
       "-nodefaults", "-no-user-config",
       "-drive", "file=" + slot.path + "/disk.qcow2,if=ide,format=qcow2",
       "-drive", "file=" + slot.path + "/floppy.img,if=floppy,format=raw",
       "-virtfs", "local,path=" + slot.path + "/shared,mount_tag=shared,"
                  "security_model=none,id=shared",
       "-serial", "file:" + slot.path + "/console.log",
       "-pidfile", slot.path + "/qemu.pid", "-daemonize"}));

  const std::string completion = slot.path + "/shared/completion";
  ASSERT_TRUE(wait_until([&] { return file_exists(completion); }, 240))
      << read_text(slot.path + "/console.log");
  EXPECT_EQ("3\n", read_text(completion));
  // The settings came from the floppy, the ticks from the guest's clock.
  EXPECT_NE(std::string::npos,
            read_text(slot.path + "/shared/guest_booted")
                .find("ticks=2 end=completion status=3"));
  EXPECT_EQ("2\n", read_text(slot.path + "/shared/guest_tick"));
  EXPECT_EQ("1\n", read_text(slot.path + "/shared/fraction_done"));
  EXPECT_NE(std::string::npos,
            read_text(slot.path + "/console.log").find("orvane-guest: tick 2"));
}

}  // namespace
