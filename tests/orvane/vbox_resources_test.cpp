// SPDX-License-Identifier: LGPL-3.0-or-later
// Resource limits and accounting of the VBoxManage VM record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/orvane/vm_control_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using vboxmanage::VBOX_VM;

using ResourceTest = VmControlTest;

// Runs each operation once with success and once with failure and checks the exact command, the
// log line and the retries. The table also fixes which command is chosen: controlvm for a running
// VM, modifyvm for one that is down, and bandwidthctl from 4.2.1 on, where 4.2.0 and older use the
// adapter speed.
TEST_F(ResourceTest, LimitCommandsItemsAndLogLines) {
  struct Case {
    const char* name;
    const char* version;
    // Copied into vm.online. It picks between the command for a running machine and the one that
    // edits a stopped one.
    bool online;
    std::function<int(VBOX_VM&)> op;
    // The command without its common beginning. The trailing blank is part of the comparison.
    const char* args;
    // The name of the operation as it appears in "Error in ... for VM: " after a failure.
    const char* item;
    // Null means that the operation logs nothing when it succeeds, as with the two traffic
    // queries.
    const char* log_line;
  };
  // A limit of 0 means "no limit" and is written differently by version: bandwidthctl gets 1024G,
  // while the older --nicspeed1 takes 0 itself. The log line says 1024GB in both cases.
  const Case cases[] = {
      {"network on, running", "6.1.50", true,
       [](VBOX_VM& vm) { return vm.set_network_access(true); },
       "controlvm \"tavri_0123456789abcdef\" setlinkstate1 on ",
       "enable network", "Enabling network access for VM."},
      {"network off, running", "6.1.50", true,
       [](VBOX_VM& vm) { return vm.set_network_access(false); },
       "controlvm \"tavri_0123456789abcdef\" setlinkstate1 off ",
       "disable network", "Disabling network access for VM."},
      {"network on, down", "6.1.50", false,
       [](VBOX_VM& vm) { return vm.set_network_access(true); },
       "modifyvm \"tavri_0123456789abcdef\" --cableconnected1 on ",
       "enable network", "Enabling network access for VM."},
      {"network off, down", "6.1.50", false,
       [](VBOX_VM& vm) { return vm.set_network_access(false); },
       "modifyvm \"tavri_0123456789abcdef\" --cableconnected1 off ",
       "disable network", "Disabling network access for VM."},
      {"CPU cap", "6.1.50", true,
       [](VBOX_VM& vm) { return vm.set_cpu_usage(35); },
       "controlvm \"tavri_0123456789abcdef\" cpuexecutioncap 35 ",
       "CPU throttle", "Setting CPU throttle for VM. (35%)"},
      {"bandwidth limit", "4.2.1", true,
       [](VBOX_VM& vm) { return vm.set_network_usage(250); },
       "bandwidthctl \"tavri_0123456789abcdef\" set "
       "\"tavri_0123456789abcdef_net\" --limit 250K ",
       "network throttle (set)", "Setting network throttle for VM. (250KB)"},
      {"no bandwidth limit", "6.1.50", true,
       [](VBOX_VM& vm) { return vm.set_network_usage(0); },
       "bandwidthctl \"tavri_0123456789abcdef\" set "
       "\"tavri_0123456789abcdef_net\" --limit 1024G ",
       "network throttle (set default value)",
       "Setting network throttle for VM. (1024GB)"},
      {"nic speed on 4.2.0", "4.2.0", true,
       [](VBOX_VM& vm) { return vm.set_network_usage(250); },
       "modifyvm \"tavri_0123456789abcdef\" --nicspeed1 250 ",
       "network throttle", "Setting network throttle for VM. (250KB)"},
      {"no nic speed limit on 4.1", "4.1.99", true,
       [](VBOX_VM& vm) { return vm.set_network_usage(0); },
       "modifyvm \"tavri_0123456789abcdef\" --nicspeed1 0 ",
       "network throttle", "Setting network throttle for VM. (1024GB)"},
      {"bytes sent", "6.1.50", true,
       [](VBOX_VM& vm) {
         double bytes = 0;
         return vm.get_vm_network_bytes_sent(bytes);
       },
       "debugvm \"tavri_0123456789abcdef\" statistics --pattern "
       "\"/Devices/*/TransmitBytes\" ",
       "get bytes sent", nullptr},
      {"bytes received", "6.1.50", true,
       [](VBOX_VM& vm) {
         double bytes = 0;
         return vm.get_vm_network_bytes_received(bytes);
       },
       "debugvm \"tavri_0123456789abcdef\" statistics --pattern "
       "\"/Devices/*/ReceiveBytes\" ",
       "get bytes received", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm.virtualbox_version_raw = c.version;
    vm.online = c.online;
    for (bool fails : {false, true}) {
      // All three lists are emptied because the runner is shared by the passes. A failure reply
      // left over from the case before would make the next successful pass fail.
      runner.replies.clear();
      runner.commands.clear();
      runner.timeouts.clear();
      if (fails) runner.reply("VBoxManage", failure_output());
      LOG_CAPTURE log;
      // The failing pass answers every VBoxManage command with the same error, and its code has to
      // come back after the last attempt.
      EXPECT_EQ(c.op(vm), fails ? kFailure : 0);
      // Every failure is retried, six attempts in all, 45 s each at most.
      EXPECT_EQ(runner.commands,
                Lines(fails ? 6 : 1, line(c.args)));
      EXPECT_EQ(runner.timeouts.front(), 45u);
      Lines messages = log.messages();
      if (c.log_line) {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), c.log_line);
      }
      if (fails) {
        std::string error = "Error in " + std::string(c.item) + " for VM: ";
        bool found = false;
        // rfind with position 0 compares the start of the message only; the code that follows the
        // item is left open.
        for (const auto& m : messages) found |= m.rfind(error, 0) == 0;
        EXPECT_TRUE(found) << error;
      } else if (!c.log_line) {
        EXPECT_TRUE(messages.empty());
      }
    }
  }
}

// network_suspended is the opposite of the requested state, but it is written only after
// VBoxManage has accepted the switch. The caller can therefore compare the flag with what it wants
// and see that a switch is still due.
TEST_F(ResourceTest, NetworkSuspendedFollowsTheSwitchThatHappened) {
  struct Case {
    // The flag before the call is chosen so that a wrong update shows: in the failing cases it has
    // to keep exactly this value.
    bool before;
    bool enabled;
    bool fails;
    bool after;
  };
  const Case cases[] = {
      {false, false, false, true},
      {true, true, false, false},
      // A failed switch leaves the flag, so the next pass tries again.
      {false, false, true, false},
      {true, true, true, true},
  };
  // Both states are tried because they lead to different commands, controlvm and modifyvm, which
  // must treat the flag alike.
  for (bool online : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "online " << online << " enabled "
                                      << c.enabled << " fails " << c.fails);
      runner.replies.clear();
      if (c.fails) runner.reply("VBoxManage", failure_output());
      vm.online = online;
      vm.network_suspended = c.before;
      vm.set_network_access(c.enabled);
      EXPECT_EQ(vm.network_suspended, c.after);
    }
  }
}

// Adds up the c="..." values of the counters in the output. Two devices with 100 and 2.5e3 give
// 2600, and a value cut off before its closing quote still counts as 77.
TEST_F(ResourceTest, TrafficIsTheSumOfAllMatchingCounters) {
  const struct {
    const char* name;
    std::string output;
    // A double, since a counter such as 123456789012 does not fit into 32 bits and the values may
    // come in exponent form. 1e400 is beyond the range of a double and is left out like "inf".
    double bytes;
  } cases[] = {
      {"two devices",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
       "<Statistics>\n"
       "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
       "<Counter c=\"2.5e3\" unit=\"bytes\" name=\"/Devices/e1000#1/TransmitBytes\"/>\n"
       "</Statistics>\n\n",
       2600},
      {"large counter",
       "<Counter c=\"123456789012\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n",
       123456789012.0},
      {"no counter",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
       "<Statistics>\n</Statistics>\n\n",
       0},
      {"cut short", "<Counter c=\"77", 77},
      // Not a count of bytes: left out, so the client never gets "nan".
      {"not counts",
       "<Counter c=\"nan\"/>\n<Counter c=\"inf\"/>\n<Counter c=\"-500\"/>\n"
       "<Counter c=\"1e400\"/>\n<Counter c=\"40\"/>\n",
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.replies.clear();
    // The key matches the queries for both directions, so one answer serves sent and received
    // bytes.
    runner.reply("debugvm", c.output);
    // Starting at -1 shows that a successful query without any counter really writes 0 and does
    // not just leave the variable alone.
    double sent = -1, received = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
    EXPECT_EQ(vm.get_vm_network_bytes_received(received), 0);
    EXPECT_DOUBLE_EQ(sent, c.bytes);
    EXPECT_DOUBLE_EQ(received, c.bytes);
  }
}

// The output parameter is written only on success. Otherwise a passing VBoxManage error would make
// the traffic total drop to zero and jump back later.
TEST_F(ResourceTest, AFailedTrafficQueryKeepsThePreviousValue) {
  runner.reply("debugvm", failure_output());
  double sent = 1234, received = 5678;
  EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), kFailure);
  EXPECT_EQ(vm.get_vm_network_bytes_received(received), kFailure);
  EXPECT_EQ(sent, 1234);
  EXPECT_EQ(received, 5678);
}

TEST_F(ResourceTest, ProcessIdComesFromTheVmLogHeader) {
  struct Case {
    const char* name;
    const char* log;  // nullptr: no log file
    // ERR_NOT_FOUND covers a missing file, a missing line and an unusable number alike.
    int result;
    int pid;
  };
  // The number must be positive and fit a process id. Zero and negative values are refused because
  // calls such as waitpid() and kill() take them as process groups or as any process, and
  // 99999999999 is beyond 32 bits.
  const Case cases[] = {
      {"header",
       "00:00:00.000000 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
       "00:00:00.000052 Executable: /usr/lib/virtualbox/VBoxHeadless\n"
       "00:00:00.000052 Process ID: 12345\n"
       "00:00:00.000053 Package type: LINUX_64BITS_GENERIC\n",
       0, 12345},
      {"white space and CRLF", "00:00:00.000052 Process ID:   4321 \r\n", 0,
       4321},
      {"last line without newline", "00:00:00.000052 Process ID: 77", 0, 77},
      {"no process id line", "00:00:00.000000 VirtualBox VM\n", ERR_NOT_FOUND,
       0},
      {"empty value", "00:00:00.000052 Process ID: \n", ERR_NOT_FOUND, 0},
      {"no log", nullptr, ERR_NOT_FOUND, 0},
      // The guest writes into the same log; its process ids are not ours.
      {"guest line only",
       "00:00:25.123456 VMMDev: Guest Log: 12:35:20.001234 main     "
       "Process ID: 1\n",
       ERR_NOT_FOUND, 0},
      {"guest line before the header",
       "00:00:25.123456 VMMDev: Guest Log: Process ID: 1\n"
       "00:00:00.000052 Process ID: 999\n",
       0, 999},
      {"zero", "00:00:00.000052 Process ID: 0\n", ERR_NOT_FOUND, 0},
      {"negative", "00:00:00.000052 Process ID: -1\n", ERR_NOT_FOUND, 0},
      {"too large", "00:00:00.000052 Process ID: 99999999999\n", ERR_NOT_FOUND,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A slot and a VM record of its own for every case, so that neither a log file nor a process
    // id from the case before can be found.
    TEMP_SLOT own_slot;
    VBOX_VM fresh;
    fresh.vm_master_name = kVm;
    // With a null log no file is written at all, which is different from a log without the wanted
    // line.
    if (c.log) own_slot.write(std::string(kVm) + "/Logs/VBox.log", c.log);
    EXPECT_EQ(fresh.get_vm_process_id(), c.result);
    // After a failed search the id must still be 0, the value that the other methods take as "no
    // process known".
    EXPECT_EQ(fresh.vm_pid, c.pid);
  }
}

TEST_F(ResourceTest, ExitCodeIsTheRawWaitStatusOfTheVmProcess) {
  pid_t ended = fork();
  // _exit() leaves without running the exit handlers and buffers copied from the test process,
  // which would otherwise print GoogleTest output twice.
  if (ended == 0) _exit(3);
  // Let it end before asking, without collecting it.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child waitable, so its status is still there for
  // get_vm_exit_code() to collect.
  ASSERT_EQ(waitid(P_PID, ended, &info, WEXITED | WNOWAIT), 0);
  vm.vm_pid = ended;
  // The odd start value shows that the call always sets its result, even when there is nothing to
  // report.
  unsigned long code = 99;
  EXPECT_EQ(vm.get_vm_exit_code(code), 0);
  // The wait status is handed on undecoded. A normal exit stores its code in the second byte, so
  // exit code 3 reads as 3 << 8 = 768.
  EXPECT_EQ(code, 3u << 8);
  // Collected once; afterwards there is nothing to report.
  EXPECT_EQ(vm.get_vm_exit_code(code), 0);
  EXPECT_EQ(code, 0u);

  // A process that is still running must be reported as 0 at once; a blocking wait would hang
  // here.
  FAKE_VM_PROCESS running;
  vm.vm_pid = running.pid;
  code = 99;
  EXPECT_EQ(vm.get_vm_exit_code(code), 0);
  EXPECT_EQ(code, 0u);
}

// Passing 0 to waitpid() would mean any child of the same process group, and the ended child here
// is one. It has to remain for the waitpid() below, which gets its exit code 5.
TEST_F(ResourceTest, ExitCodeOfAnUnknownProcessCollectsNoOtherChild) {
  pid_t other = fork();
  if (other == 0) _exit(5);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, other, &info, WEXITED | WNOWAIT), 0);
  vm.vm_pid = 0;
  unsigned long code = 99;
  EXPECT_EQ(vm.get_vm_exit_code(code), 0);
  EXPECT_EQ(code, 0u);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// Burns `seconds` of CPU time.
void burn(double seconds) {
  // clock() counts the CPU time of this process and not the time on the wall, so the loop does the
  // full amount of work even on a busy machine.
  clock_t end = clock() + static_cast<clock_t>(seconds * CLOCKS_PER_SEC);
  // volatile makes every addition a real memory access, so the loop body is not optimized away.
  volatile unsigned long x = 0;
  while (clock() < end) x = x + 1;
}

// Builds a front process with a working child, then replaces both by a fresh process. The reported
// time has to include the child and must not fall back when the VM is restarted.
TEST_F(ResourceTest, CpuTimeCoversTheProcessTreeAndNeverDecreases) {
  // The VM front end does little itself; its child does the work.
  int ready[2];
  // The pipe tells the test when the work is done. Without it the CPU time could be read before
  // the worker has used any.
  ASSERT_EQ(pipe(ready), 0);
  pid_t front = fork();
  if (front == 0) {
    // Puts the front process into a group of its own. The worker is forked afterwards and inherits
    // it, so that one signal reaches both and not the test itself.
    setpgid(0, 0);
    pid_t worker = fork();
    if (worker == 0) {
      burn(0.3);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      // The worker stays alive after reporting, so that it is still part of the process tree when
      // its time is read.
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  close(ready[1]);
  char c;
  // Blocks until the worker has burned its time. By then the process group has been set up too, so
  // the kill below finds it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  vm.vm_pid = front;
  double first = vm.get_vm_cpu_time();
  // The worker used about 0.3 seconds and the front process next to nothing, so 0.2 leaves room
  // for coarse clock ticks and still fails if the child is not counted.
  EXPECT_GE(first, 0.2);
  EXPECT_EQ(vm.vm_cpu_time, first);

  // Killed and restarted: the new tree starts from zero again.
  kill(-front, SIGKILL);
  waitpid(front, nullptr, 0);
  FAKE_VM_PROCESS restarted;
  vm.vm_pid = restarted.pid;
  // The new process has used hardly any time, so the larger earlier value is returned again.
  EXPECT_EQ(vm.get_vm_cpu_time(), first);

  // A value already held in the record acts as the lower bound, whether or not a process is
  // running.
  vm.vm_cpu_time = 120;
  EXPECT_EQ(vm.get_vm_cpu_time(), 120);
  vm.vm_pid = 0;
  EXPECT_EQ(vm.get_vm_cpu_time(), 120);
}

TEST_F(ResourceTest, PriorityOfTheVmProcess) {
  // No VM process known: nothing is touched (0 would be this process).
  errno = 0;
  // Taken before the calls, as the nice value of the test process need not be 0.
  int own = getpriority(PRIO_PROCESS, 0);
  vm.vm_pid = 0;
  EXPECT_EQ(vm.lower_vm_process_priority(), 0);
  EXPECT_EQ(vm.reset_vm_process_priority(), 0);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);

  FAKE_VM_PROCESS process;
  vm.vm_pid = process.pid;
  EXPECT_EQ(vm.lower_vm_process_priority(), 0);
  // Lowering the priority means raising the nice value to 10, which a process may do without
  // special rights.
  EXPECT_EQ(getpriority(PRIO_PROCESS, process.pid), 10);
  // Going back from 10 to 0 raises the priority, and the system may refuse that to an ordinary
  // user. Both outcomes are accepted, but result and actual nice value must agree.
  int rc = vm.reset_vm_process_priority();
  if (rc == 0) {
    EXPECT_EQ(getpriority(PRIO_PROCESS, process.pid), 0);
  } else {
    // Without the right to raise a priority the process stays low.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, process.pid), 10);
  }
}

}  // namespace
