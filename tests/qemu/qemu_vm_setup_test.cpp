// SPDX-License-Identifier: LGPL-3.0-or-later
// QEMU_VM without a running guest: the machine's settings and command
// line, a start that QEMU refuses, and the failure signatures of its logs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "orvane/qemu_vm.h"
#include "orvane/qemu_vm_qmp.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/temp_slot.h"
#include "tests/qemu/guest_fixture.h"

namespace {

std::vector<std::string> arguments(const std::string& settings_file) {
  nlohmann::json s = nlohmann::json::parse(read_text(settings_file), nullptr, false);
  std::vector<std::string> out;
  if (s.is_object() && s["arguments"].is_array()) {
    for (auto& a : s["arguments"]) out.push_back(a.get<std::string>());
  }
  return out;
}

// The value given to `option` (the first time), or "<none>".
std::string option(const std::vector<std::string>& args, const std::string& option,
                   const std::string& containing = "") {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option && args[i + 1].find(containing) != std::string::npos) {
      return args[i + 1];
    }
  }
  return "<none>";
}

TEST(QemuVmSetup, SettingsFileHoldsACommandLineThatPathsCannotBend) {
  REQUIRE_PROGRAMS("qemu-system-x86_64 qemu-img");
  TEMP_SLOT slot;
  // A slot whose path holds a comma: it must stay one option value.
  std::filesystem::create_directories(slot.path + "/a,readonly=on");
  ASSERT_EQ(0, chdir((slot.path + "/a,readonly=on").c_str()));
  std::filesystem::create_directory("shared");
  std::filesystem::copy_file(guest_image(), "vm_image.vdi");

  QEMU_VM vm;
  vm.vm_master_name = "tavri_setup";
  vm.image_filename = "vm_image.vdi";
  vm.memory_size_mb = 96;
  vm.vm_cpu_count = "2";
  vm.enable_shared_directory = true;
  vm.enable_network = true;
  vm.pf_guest_port = 80;
  VBOX_PORT_FORWARD remote;
  remote.host_port = 40022;
  remote.guest_port = 22;
  remote.is_remote = true;
  vm.port_forwards.push_back(remote);
  vm.enable_remotedesktop = true;
  vm.enable_scratch_directory = true;  // but no project directory is known
  ASSERT_EQ(0, vm.initialize());
  ASSERT_EQ(ERR_NOT_FOUND, vm.is_registered());
  ASSERT_EQ(0, vm.create_vm());
  EXPECT_EQ(0, vm.is_registered());
  EXPECT_GT(vm.pf_host_port, 0);
  EXPECT_GE(vm.rd_host_port, 5900);

  struct stat st;
  ASSERT_EQ(0, stat(vm.vm_dir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);  // its QMP socket is ours alone

  std::vector<std::string> args = arguments(vm.settings_path());
  EXPECT_EQ("96", option(args, "-m"));
  EXPECT_EQ("2", option(args, "-smp"));
  std::string slot_dir = slot.path + "/a,,readonly=on";
  // The guest's owners and modes are kept apart from the host file's.
  std::string share = option(args, "-virtfs");
  EXPECT_EQ(0u, share.find("local,path=" + slot_dir + "/shared,mount_tag=shared,"
                           "security_model=mapped-")) << share;
  EXPECT_TRUE(share.find(",security_model=mapped-xattr,id=shared") != std::string::npos ||
              share.find(",security_model=mapped-file,id=shared") != std::string::npos)
      << share;
  // The console is appended to, so that cutting it back keeps its tail
  // at the start.
  EXPECT_EQ("file,id=console,append=on,path=tavri_setup/Logs/console.log",
            option(args, "-chardev"));
  EXPECT_EQ("panic=pause", option(args, "-action"));
  // Every forwarded port listens on the loopback interface only, also
  // one that the job marks remote.
  std::string netdev = option(args, "-netdev");
  EXPECT_NE(std::string::npos, netdev.find("hostfwd=tcp:127.0.0.1:40022-:22"));
  EXPECT_NE(std::string::npos,
            netdev.find("hostfwd=tcp:127.0.0.1:" +
                        std::to_string(vm.pf_host_port) + "-:80"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(vm.rd_host_port - 5900),
            option(args, "-vnc"));
  EXPECT_NE("<none>", option(args, "-drive", "node-name=node-disk"));
  EXPECT_EQ("<none>", option(args, "-virtfs", "mount_tag=scratch"));

  // The working disk is a qcow2 made from the VDI.
  std::string info;
  int status = 0;
  ASSERT_EQ(0, callPosixSpawn({"sh", "-c", "qemu-img info " +
                               vm.working_disk_path() + " > info.txt"}));
  info = read_text("info.txt");
  EXPECT_NE(std::string::npos, info.find("file format: qcow2")) << info;
  (void)status;

  // Removal keeps the job's media only when asked to.
  EXPECT_EQ(0, vm.deregister_vm(false));
  EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
  EXPECT_FALSE(file_exists(vm.working_disk_path()));
  EXPECT_TRUE(file_exists("vm_image.vdi"));
}

TEST(QemuVmSetup, AStartRefusedForWantOfHostMemoryIsLeftToTheLogs) {
  REQUIRE_PROGRAMS("qemu-system-x86_64 qemu-img");
  TEMP_SLOT slot;
  std::filesystem::copy_file(guest_image(), slot.path + "/vm_image.vdi");
  QEMU_VM vm;
  vm.vm_master_name = "tavri_nomem";
  vm.image_filename = "vm_image.vdi";
  vm.memory_size_mb = 8e6;  // 7.6 TiB
  vm.vm_cpu_count = "1";
  vm.test_set_accelerator("tcg");
  ASSERT_EQ(0, vm.initialize());
  ASSERT_EQ(0, vm.create_vm());
  // QEMU exits at once; the launch sees the VM not online and reads why.
  EXPECT_EQ(0, vm.start());
  PROCESS_GUARD guard;
  guard.watch_pid(vm.vm_pid);
  EXPECT_EQ(0, vm.poll(false));
  EXPECT_FALSE(vm.online);
  EXPECT_TRUE(vm.is_logged_failure_host_out_of_memory());
  EXPECT_FALSE(vm.is_logged_failure_vm_extensions_in_use());
  EXPECT_FALSE(process_exists(vm.vm_pid));
  unsigned long code = 0;
  vm.get_vm_exit_code(code);
  EXPECT_NE(0u, code);
}

TEST(QemuVmSetup, FailureSignaturesOfQemuAndTheGuestConsole) {
  struct CASE {
    const char* qemu_log;
    const char* console;
    bool in_use, host_memory, guest_memory;
  } cases[] = {
      {"KVM internal error. Suberror: 1\nemulation failure\n", "", true, false, false},
      {"qemu-system-x86_64: failed to initialize kvm: Device or resource busy\n", "",
       true, false, false},
      {"qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate "
       "memory\n", "", false, true, false},
      {"", "[   12.1] Out of memory: Killed process 77 (job)\n", false, false, true},
      {"", "EXIT_OUT_OF_MEMORY\n", false, false, true},
      {"qemu-system-x86_64: terminating on signal 15\n", "booted\n", false, false, false},
  };
  for (const CASE& c : cases) {
    TEMP_SLOT slot;
    QEMU_VM vm;
    vm.vm_master_name = "tavri_logs";
    slot.write("tavri_logs/Logs/qemu.log", c.qemu_log);
    slot.write("tavri_logs/Logs/console.log", c.console);
    vm.poll(false);  // no QEMU: reads the console tail all the same
    SCOPED_TRACE(std::string(c.qemu_log) + c.console);
    EXPECT_EQ(c.in_use, vm.is_logged_failure_vm_extensions_in_use());
    EXPECT_EQ(c.host_memory, vm.is_logged_failure_host_out_of_memory());
    EXPECT_EQ(c.guest_memory, vm.is_logged_failure_guest_job_out_of_memory());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_disabled());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_not_supported());
  }
}

// Every line of the console is the guest's: copied into the log, none can
// start a line of its own or move the reader's cursor. The serial line's
// "\r\n" ends a line as "\n" does.
TEST(QemuVmSetup, ConsoleCopiedIntoTheLogCannotForgeALine) {
  TEMP_SLOT slot;
  QEMU_VM vm;
  vm.vm_master_name = "tavri_logs";
  slot.write("tavri_logs/Logs/console.log",
             "booted\r\nrun\r2026-12-24 10:15:02 (4711): Virtual machine exited.\r\n"
             "\x1b[2Jlast\n");
  std::string log;
  ASSERT_EQ(vm.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(log,
            "booted\nrun\\x0d2026-12-24 10:15:02 (4711): Virtual machine exited.\n"
            "\\x1b[2Jlast\n");
  testing::internal::CaptureStderr();
  vm.dump_hypervisor_logs(true);
  std::string dumped = testing::internal::GetCapturedStderr();
  EXPECT_NE(dumped.find(log), std::string::npos) << dumped;
}

// The guest's console is cut back to its tail once it grows beyond its
// limit: whole lines, after a note of how much went, and logged once.
TEST(QemuVmSetup, ConsoleIsCutBackToItsTail) {
  TEMP_SLOT slot;
  QEMU_VM vm;
  vm.vm_master_name = "tavri_logs";
  auto flood = [](long size, const char* word) {
    std::string text;
    for (long i = 0; static_cast<long>(text.size()) <= size; ++i) {
      text += std::string(word) + " " + std::to_string(i) + "\n";
    }
    return text;
  };
  // At the limit it stays whole.
  std::string small = flood(QEMU_VM::kConsoleLimit - 20, "line");
  slot.write("tavri_logs/Logs/console.log", small);
  vm.poll(false);
  EXPECT_EQ(read_text("tavri_logs/Logs/console.log"), small);

  std::vector<std::string> log;
  {
    LOG_CAPTURE capture;
    for (const char* word : {"first", "second"}) {
      std::string text = flood(QEMU_VM::kConsoleLimit, word);
      slot.write("tavri_logs/Logs/console.log", text);
      vm.poll(false);
      std::string kept = read_text("tavri_logs/Logs/console.log");
      size_t nl = kept.find('\n');
      ASSERT_NE(nl, std::string::npos);
      std::string tail = kept.substr(nl + 1);
      EXPECT_LE(tail.size(), static_cast<size_t>(QEMU_VM::kConsoleKept));
      EXPECT_GT(tail.size(), static_cast<size_t>(QEMU_VM::kConsoleKept) - 100);
      EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
      EXPECT_EQ(0u, tail.find(word));
      EXPECT_EQ(kept.substr(0, nl),
                "[" + std::to_string(text.size() - tail.size()) +
                    " bytes of console output dropped]");
    }
    log = capture.messages();
  }
  EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& l) {
              return l.find("The guest's console grew beyond") == 0;
            }));
}

// A program started for QEMU (the VM, the KVM probe, qemu-img) runs in a
// session of its own, yet ends when orvane is killed.
TEST(QemuVmSetup, ProgramsStartedEndWhenOrvaneIsKilled) {
#ifndef __linux__
  GTEST_SKIP() << "tied to orvane's life on Linux only";
#endif
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "qemu_run_bounded" : "qemu_spawn");
    TEMP_SLOT slot;
    std::string pid_file = slot.path + "/program.pid";
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "echo $$ > '" + pid_file + ".tmp' && mv '" + pid_file +
                             ".tmp' '" + pid_file + "' && exec sleep 1000"};
    pid_t orvane = fork();
    ASSERT_GE(orvane, 0);
    if (orvane == 0) {
      int pid = 0;
      std::string output;
      int status = 0;
      if (bounded) {
        qemu_run_bounded(argv, 900, "", output, status);
      } else {
        qemu_spawn(argv, slot.path + "/program.log", pid);
      }
      for (;;) pause();
    }
    ASSERT_TRUE(wait_until([&] { return file_exists(pid_file); }, 60));
    int program = atoi(read_text(pid_file).c_str());
    ASSERT_GT(program, 0);
    PROCESS_GUARD guard;
    guard.watch_pid(program);
    kill(orvane, SIGKILL);
    waitpid(orvane, nullptr, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    EXPECT_TRUE(wait_until([&] {
      std::string stat = read_text("/proc/" + std::to_string(program) + "/stat");
      size_t paren = stat.rfind(')');
      return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
    }, 30));
  }
}

}  // namespace
