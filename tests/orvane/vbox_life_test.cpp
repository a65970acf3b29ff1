// SPDX-License-Identifier: LGPL-3.0-or-later
// Whole lives of the VM record against the VBoxManage double: real
// processes, a fresh slot and VirtualBox user home per test, the double
// first on the search path.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/time_util.h"
#include "orvane/command_runner.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/temp_slot.h"

namespace {

// Real time, but every wait longer than a tenth of a second is cut short
// and the rest skipped forward, so that the record's 1 s polls and 5 s
// pauses do not make the tests slow while the double's processes still get
// real time to act.
class FAST_CLOCK : public CLOCK {
 public:
  double now() override {
    return std::chrono::duration<double>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           skipped_;
  }
  void sleep(double seconds) override {
    double real = seconds < 0.1 ? seconds : 0.1;
    if (real > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(real));
    }
    if (seconds > real) skipped_ += seconds - real;
  }

 private:
  double skipped_ = 0;
};

const char kName[] = "tavri_0123456789abcdef";

class VmLife : public testing::Test {
 protected:
  VmLife() {
    char tmpl[] = "/tmp/orvane_vbox_home_XXXXXX";
    if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp failed";
    home_ = tmpl;
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    const char* user_home = getenv("VBOX_USER_HOME");
    if (user_home) old_user_home_ = user_home;
    had_user_home_ = user_home != nullptr;
    std::string tool_dir = std::string(ORVANE_SOURCE_DIR) + "/testbed/vboxmanage";
    setenv("PATH", (tool_dir + ":" + old_path_).c_str(), 1);
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    std::filesystem::create_directories(home_ + "/vboxdouble");
    std::ofstream(home_ + "/vboxdouble/scenario.json")
        << "{\"max_lifetime\": 120, \"snapshot_seconds\": 0.05}\n";
    slot.write("vm_image.vdi", std::string(4096, '\0'));
    // A host with virtualisation extensions, as the client reports it.
    slot.write("init_data.xml",
               "<app_init_data>\n<major_version>7</major_version>"
                   "<minor_version>20</minor_version><release>2</release>\n"
                   "<project_dir>" + slot.path +
                   "/project</project_dir>\n<host_info>\n"
                   "<p_features>fpu vmx sse2</p_features>\n"
                   "<p_ncpus>2</p_ncpus>\n</host_info>\n</app_init_data>\n");
    EXPECT_EQ(tavri_parse_init_data_file(), 0);
    test_set_clock(&clock_);
  }

  ~VmLife() override {
    // Whatever a failed test left running goes with its user home; a VM
    // process notices within a tick, a loaded machine may take its time.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    for (int i = 0; i < 600 && !vm_processes().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(vm_processes().empty()) << "VM processes left running";
    test_set_clock(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
    if (had_user_home_) {
      setenv("VBOX_USER_HOME", old_user_home_.c_str(), 1);
    } else {
      unsetenv("VBOX_USER_HOME");
    }
  }

  // A record set up as the driver sets it up for the job.
  void prepare(vboxmanage::VBOX_VM& vm, const std::string& name = kName) {
    vm.vm_master_name = name;
    vm.vm_master_description = "test_wu_0";
    vm.os_name = "Linux26_64";
    vm.memory_size_mb = 64;
    vm.vm_cpu_count = "1";
    vm.image_filename = "vm_image.vdi";
    ASSERT_EQ(vm.initialize(), 0);
  }

  // Runs VBoxManage directly, as a user would.
  std::string vboxmanage(const std::string& args) {
    SHELL_RUNNER shell;
    std::string out;
    shell.run("VBoxManage -q " + args, out, 60);
    return out;
  }

  // The record's state query, and when it fails what the double answers
  // now and its last calls: the query's own output is not logged.
  testing::AssertionResult polled(vboxmanage::VBOX_VM& vm) {
    int rc = vm.poll(false);
    if (rc == 0) return testing::AssertionSuccess();
    std::ifstream in(home_ + "/vboxdouble/calls.jsonl");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    std::string last;
    for (size_t i = calls.size() > 5 ? calls.size() - 5 : 0; i < calls.size(); ++i) {
      last += calls[i] + "\n";
    }
    return testing::AssertionFailure()
           << "poll: " << rc << "\nshowvminfo now:\n"
           << vboxmanage("showvminfo " + vm.vm_name + " --machinereadable")
           << "last calls:\n" << last;
  }

  // How many times VBoxManage was invoked with `word` as an argument.
  int calls_with(const std::string& word) {
    std::ifstream in(home_ + "/vboxdouble/calls.jsonl");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find("\"" + word + "\"") != std::string::npos) ++n;
    }
    return n;
  }

  // Pids of live processes whose command line names our user home.
  std::vector<int> vm_processes() {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
      int pid = atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string dir = std::string("/proc/") + e->d_name;
      if (proc_text(dir + "/cmdline").find(home_) == std::string::npos) continue;
      // The state follows the command name, which may hold blanks.
      const std::string stat = proc_text(dir + "/stat");
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;  // ended meanwhile
      if (stat.compare(paren, 3, ") Z") != 0) pids.push_back(pid);
    }
    closedir(d);
    return pids;
  }

  TEMP_SLOT slot;

 private:
  // A /proc file's text; empty when the process ended before or while it
  // was read (a stream would throw from the middle of the read).
  static std::string proc_text(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, n);
    close(fd);
    if (n < 0) text.clear();
    return text;
  }

  FAST_CLOCK clock_;
  std::string home_, old_path_, old_user_home_;
  bool had_user_home_ = false;
};

TEST_F(VmLife, CreateStartPauseResumeSnapshotAndCleanUp) {
  vboxmanage::VBOX_VM vm;
  prepare(vm);
  EXPECT_EQ(vm.virtualbox_version_raw, "6.1.50");
  std::string message;
  EXPECT_TRUE(vm.is_system_ready(message)) << message;

  ASSERT_EQ(vm.run(false), 0);
  EXPECT_EQ(vm.vm_name, kName);
  EXPECT_TRUE(vm.vm_started);
  EXPECT_GT(vm.vm_pid, 0);
  EXPECT_TRUE(slot.read(std::string(kName) + "/" + kName + ".vbox") !=
              "<missing>");

  EXPECT_TRUE(polled(vm));
  EXPECT_TRUE(vm.online);
  EXPECT_EQ(vm.pause(), 0);
  EXPECT_TRUE(polled(vm));
  EXPECT_TRUE(vm.suspended);
  EXPECT_EQ(vm.resume(), 0);
  EXPECT_TRUE(polled(vm));
  EXPECT_FALSE(vm.suspended);
  EXPECT_TRUE(vm.online);

  EXPECT_EQ(vm.create_snapshot(42), 0);
  EXPECT_NE(vboxmanage(std::string("snapshot ") + kName + " list")
                .find("tavri_42"),
            std::string::npos);

  vm.cleanup();
  EXPECT_EQ(vboxmanage("list vms"), "");
  EXPECT_EQ(slot.read(std::string(kName) + "/" + kName + ".vbox"),
            "<missing>");
  EXPECT_TRUE(vm_processes().empty());
  // Every command of the life is in the trace and the replay list.
  EXPECT_NE(slot.read("vbox_replay.txt").find("VBoxManage -q createvm "),
            std::string::npos);
  EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: 0"),
            std::string::npos);
}

TEST_F(VmLife, AVmLeftRegisteredAndRunningIsRestarted) {
  {
    vboxmanage::VBOX_VM first;
    prepare(first);
    ASSERT_EQ(first.run(false), 0);
  }  // the wrapper went away; its VM did not
  vboxmanage::VBOX_VM vm;
  prepare(vm);
  ASSERT_EQ(vm.run(false), 0);
  EXPECT_EQ(calls_with("createvm"), 1);
  EXPECT_EQ(calls_with("registervm"), 0);
  EXPECT_GE(calls_with("poweroff"), 1);
  EXPECT_TRUE(polled(vm));
  EXPECT_TRUE(vm.online);
  vm.cleanup();
  EXPECT_EQ(vboxmanage("list vms"), "");
}

TEST_F(VmLife, OnlyTheMachineFileLeftIsRegisteredAgain) {
  {
    vboxmanage::VBOX_VM first;
    prepare(first);
    first.register_only = true;
    ASSERT_EQ(first.run(false), ERR_FOPEN);
  }
  vboxmanage(std::string("unregistervm ") + kName);
  ASSERT_EQ(vboxmanage("list vms"), "");
  ASSERT_NE(slot.read(std::string(kName) + "/" + kName + ".vbox"),
            "<missing>");

  vboxmanage::VBOX_VM vm;
  prepare(vm);
  ASSERT_EQ(vm.run(false), 0);
  EXPECT_EQ(calls_with("createvm"), 1);
  EXPECT_EQ(calls_with("registervm"), 1);
  EXPECT_TRUE(polled(vm));
  EXPECT_TRUE(vm.online);
  vm.cleanup();
  EXPECT_EQ(vboxmanage("list vms"), "");
}

TEST_F(VmLife, AStaleVmHoldingTheDiskIsRemovedFirst) {
  const std::string stale = "tavri_fedcba9876543210";
  {
    vboxmanage::VBOX_VM other;
    prepare(other, stale);
    other.register_only = true;
    ASSERT_EQ(other.run(false), ERR_FOPEN);
  }
  ASSERT_NE(vboxmanage("list vms").find(stale), std::string::npos);

  vboxmanage::VBOX_VM vm;
  prepare(vm);
  ASSERT_EQ(vm.run(false), 0);
  std::string vms = vboxmanage("list vms");
  EXPECT_EQ(vms.find(stale), std::string::npos) << vms;
  EXPECT_NE(vms.find(kName), std::string::npos) << vms;
  vm.cleanup();
  EXPECT_EQ(vboxmanage("list vms"), "");
}

TEST_F(VmLife, RegisterOnlyCreatesButNeverStarts) {
  vboxmanage::VBOX_VM vm;
  prepare(vm);
  vm.register_only = true;
  EXPECT_EQ(vm.run(false), ERR_FOPEN);
  EXPECT_NE(vboxmanage("list vms").find(kName), std::string::npos);
  EXPECT_EQ(vboxmanage("list runningvms"), "");
  EXPECT_EQ(calls_with("startvm"), 0);

  // A second registration-only run finds it registered and does nothing.
  vboxmanage::VBOX_VM again;
  prepare(again);
  again.register_only = true;
  EXPECT_EQ(again.run(false), ERR_FOPEN);
  EXPECT_EQ(calls_with("createvm"), 1);

  again.vm_name = kName;
  again.cleanup();
  EXPECT_EQ(vboxmanage("list vms"), "");
}

}  // namespace
