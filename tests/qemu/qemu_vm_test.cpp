// SPDX-License-Identifier: LGPL-3.0-or-later
// QEMU_VM against the real qemu-system-x86_64 and the test guest: one boot
// goes through the whole life of a VM; the checks that need no running
// guest use QEMU's tools or log files only.
#include "orvane/qemu_vm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/time_util.h"
#include "orvane/qemu_vm_qmp.h"
#include "lib/proc_control.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/temp_slot.h"
#include "tests/qemu/guest_fixture.h"

namespace {

struct TICK {
  int n = 0;
  std::string boot;
  double uptime = 0;
};

// The guest's tick log, "tick N BOOT UPTIME" a line.
std::vector<TICK> ticks(const std::string& slot) {
  std::vector<TICK> out;
  std::istringstream in(read_text(slot + "/shared/guest_log"));
  std::string word;
  TICK t;
  while (in >> word >> t.n >> t.boot >> t.uptime) out.push_back(t);
  return out;
}

int last_tick(const std::string& slot) {
  return atoi(read_text(slot + "/shared/guest_tick").c_str());
}

bool logged(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  });
}

class QemuVmTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("qemu-system-x86_64 qemu-img");
    slot_.write("shared/.keep", "");
    std::filesystem::copy_file(guest_image(), slot_.path + "/vm_image.vdi");
    vm_.vm_master_name = "tavri_qemutest";
    vm_.vm_name = vm_.vm_master_name;
    vm_.image_filename = "vm_image.vdi";
    vm_.memory_size_mb = 128;
    vm_.vm_cpu_count = "1";
    vm_.enable_shared_directory = true;
    vm_.enable_floppyio = true;
    vm_.floppy_image_filename = "vm_floppy.img";
    vm_.enable_network = true;
    vm_.enable_screenshots_on_error = true;
  }
  void TearDown() override {
    // However the test ended, its QEMU goes.
    PROCESS_GUARD guard;
    guard.watch_pid(vm_.vm_pid);
  }

  TEMP_SLOT slot_;
  QEMU_VM vm_;
};

TEST_F(QemuVmTest, WholeLifeOfARealGuest) {
  std::vector<std::string> log;
  {
    LOG_CAPTURE capture;
    ASSERT_EQ(0, vm_.initialize());
    std::string message;
    ASSERT_TRUE(vm_.is_system_ready(message));
    log = capture.messages();
  }
  // The accelerator is decided by a probe run, never assumed.
  EXPECT_TRUE(vm_.accelerator == "kvm" || vm_.accelerator == "tcg");
  EXPECT_TRUE(logged(log, "Detected: QEMU accelerator " + vm_.accelerator));
  EXPECT_NE(std::string::npos,
            vm_.virtualbox_version_display.find("QEMU"));

  // A first run creates the machine (settings, working disk) and starts it.
  ASSERT_EQ(ERR_NOT_FOUND, vm_.is_registered());
  {
    LOG_CAPTURE capture;
    ASSERT_EQ(0, vm_.run(false))
        << read_text(slot_.path + "/" + vm_.vm_dir() + "/Logs/qemu.log");
    log = capture.messages();
  }
  // With the network on, the guest is kept from the host's loopback
  // services (through passt), or that it is not is said at every start.
  EXPECT_NE(logged(log, "Network through passt"),
            logged(log, "WARNING: The guest can reach services that listen on "
                        "this host's loopback interface"));
  ASSERT_GT(vm_.vm_pid, 0);
  EXPECT_EQ(0, vm_.is_registered());
  EXPECT_TRUE(file_exists(slot_.path + "/" + vm_.working_disk_path()));
  std::string settings = read_text(slot_.path + "/" + vm_.settings_path());
  EXPECT_NE(std::string::npos, settings.find("mount_tag=shared"));
  ASSERT_EQ(0, vm_.poll(true));
  EXPECT_TRUE(vm_.online);
  EXPECT_FALSE(vm_.suspended);

  std::string job = "<guest_job>ticks=100000 end=none</guest_job>";
  ASSERT_EQ(0, vm_.write_floppy(job));
  ASSERT_TRUE(wait_until([&] { return last_tick(slot_.path) >= 2; }, 240))
      << read_text(slot_.path + "/" + vm_.vm_dir() + "/Logs/console.log");
  EXPECT_NE(std::string::npos,
            read_text(slot_.path + "/shared/guest_booted").find("end=none"));
  EXPECT_GT(vm_.get_vm_cpu_time(), 0);

  // Paused, the guest's clock stands still: across a pause of five
  // seconds of host time its uptime grows by less than that (by about one
  // tick, however loaded the host).
  ASSERT_EQ(0, vm_.pause());
  ASSERT_EQ(0, vm_.poll(false));
  EXPECT_TRUE(vm_.online);
  EXPECT_TRUE(vm_.suspended);
  int paused_at = last_tick(slot_.path);
  double paused_since = dtime();
  ASSERT_TRUE(wait_until([&] { return dtime() - paused_since >= 5; }, 20));
  EXPECT_EQ(paused_at, last_tick(slot_.path));
  ASSERT_EQ(0, vm_.resume());
  double paused_for = dtime() - paused_since;
  ASSERT_TRUE(wait_until([&] { return last_tick(slot_.path) > paused_at + 1; }, 60));
  {
    std::vector<TICK> t = ticks(slot_.path);
    auto after = std::find_if(t.begin(), t.end(),
                              [&](const TICK& k) { return k.n == paused_at + 1; });
    ASSERT_NE(after, t.end());
    ASSERT_NE(after, t.begin());
    EXPECT_LT(after->uptime - (after - 1)->uptime, paused_for);
  }

  // A checkpoint: the snapshot is taken (waiting out the guest's brief
  // mounts of the share); the older ones go once the checkpoint file
  // names the new one.
  ASSERT_EQ(0, vm_.create_snapshot(3.7));
  ASSERT_EQ(0, vm_.pause());
  int snapshot_tick = last_tick(slot_.path);
  ASSERT_EQ(0, vm_.resume());
  ASSERT_EQ(0, vm_.create_snapshot(12));
  EXPECT_EQ("tavri_12", vm_.snapshot_taken);
  // What the driver does once the checkpoint file names the new snapshot.
  ASSERT_EQ(0, vm_.cleanup_snapshots(false));
  ASSERT_EQ(0, vm_.poll(false));
  EXPECT_TRUE(vm_.online);
  EXPECT_FALSE(vm_.suspended);
  std::string listing;
  int status = 0;
  ASSERT_EQ(0, qemu_run_bounded({"qemu-img", "snapshot", "-U", "-l",
                                 vm_.working_disk_path()},
                                60, "", listing, status));
  EXPECT_NE(std::string::npos, listing.find("tavri_12"));
  EXPECT_EQ(std::string::npos, listing.find("tavri_3 "));

  // Network link, screenshot, limits.
  EXPECT_EQ(0, vm_.set_network_access(false));
  EXPECT_TRUE(vm_.network_suspended);
  EXPECT_EQ(0, vm_.set_network_access(true));
  EXPECT_FALSE(vm_.network_suspended);
  ASSERT_EQ(0, vm_.capture_screenshot());
  EXPECT_EQ("\x89PNG", read_text(slot_.path + "/vbox_screenshot.png").substr(0, 4));
  {
    LOG_CAPTURE capture;
    double bytes = 7;
    EXPECT_NE(0, vm_.set_network_usage(100));
    EXPECT_NE(0, vm_.set_network_usage(200));
    EXPECT_NE(0, vm_.get_vm_network_bytes_sent(bytes));
    EXPECT_NE(0, vm_.get_vm_network_bytes_received(bytes));
    EXPECT_EQ(7, bytes);
    int cpu = vm_.set_cpu_usage(50);
    int cpu_again = vm_.set_cpu_usage(60);
    log = capture.messages();
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& l) {
                return l.find("Network throttle for VM not available") == 0;
              }));
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& l) {
                return l.find("Network traffic counters for VM not available") == 0;
              }));
    // Either a cgroup caps the QEMU process, or that is logged once.
    EXPECT_EQ(cpu, cpu_again);
    if (cpu == 0) {
      EXPECT_NE(std::string::npos,
                read_text("/proc/" + std::to_string(vm_.vm_pid) + "/cgroup")
                    .find("/orvane_" + vm_.vm_master_name));
    } else {
      EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& l) {
                  return l.find("CPU throttle for VM not available") == 0;
                }));
    }
  }

  // Power off ends the process and its socket.
  int ticked_before_off = last_tick(slot_.path);
  int pid = vm_.vm_pid;
  ASSERT_EQ(0, vm_.poweroff());
  EXPECT_FALSE(vm_.online);
  EXPECT_FALSE(vm_.crashed);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(file_exists(slot_.path + "/" + vm_.qmp_path()));
  unsigned long code = 1;
  EXPECT_EQ(0, vm_.get_vm_exit_code(code));
  EXPECT_EQ(0u, code);

  // The next run restores the checkpoint: the same boot goes on from the
  // tick it was saved at.
  tavri_delete_file((slot_.path + "/shared/guest_log").c_str());
  QEMU_VM again;
  again.vm_master_name = vm_.vm_master_name;
  again.image_filename = vm_.image_filename;
  again.enable_shared_directory = true;
  again.enable_floppyio = true;
  again.floppy_image_filename = vm_.floppy_image_filename;
  again.test_set_accelerator(vm_.accelerator);
  ASSERT_EQ(0, again.initialize());
  std::string console = slot_.path + "/" + vm_.console_path();
  std::string first_console = read_text(console);
  ASSERT_NE(std::string::npos, first_console.find("orvane-guest: booted"));
  ASSERT_EQ(0, again.run(true))
      << read_text(slot_.path + "/" + vm_.vm_dir() + "/Logs/qemu.log");
  vm_.vm_pid = again.vm_pid;  // for TearDown
  ASSERT_TRUE(wait_until([&] { return !ticks(slot_.path).empty(); }, 120));
  TICK first = ticks(slot_.path).front();
  std::string boot = read_text(slot_.path + "/shared/guest_booted");
  EXPECT_EQ(0u, boot.find(first.boot));
  EXPECT_GT(first.n, snapshot_tick);
  EXPECT_LE(first.n, ticked_before_off + 1);
  // The first start's console is kept beside the second's.
  EXPECT_EQ(first_console, read_text(console + ".1"));
  EXPECT_EQ(std::string::npos, read_text(console).find("orvane-guest: booted"));

  // Removal leaves no process, socket or working disk; the logs stay.
  pid = again.vm_pid;
  again.poll(false);
  ASSERT_EQ(0, again.poweroff());
  ASSERT_EQ(0, again.deregister_vm(true));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(ERR_NOT_FOUND, again.is_registered());
  EXPECT_FALSE(file_exists(slot_.path + "/" + vm_.working_disk_path()));
  EXPECT_FALSE(file_exists(slot_.path + "/" + vm_.qmp_path()));
  EXPECT_FALSE(file_exists(slot_.path + "/vm_image.vdi"));
  EXPECT_TRUE(file_exists(slot_.path + "/" + vm_.vm_dir() + "/Logs/console.log"));
}

}  // namespace
