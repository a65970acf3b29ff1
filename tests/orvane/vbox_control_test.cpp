// SPDX-License-Identifier: LGPL-3.0-or-later
// State polling and power control of the VBoxManage VM record.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "tests/orvane/vm_control_fixture.h"

namespace {

using Messages = std::vector<std::string>;

// Gathers the five state booleans of the VM record so that one EXPECT_EQ compares them all. The
// tables fill it by position, so the field order is part of every row: {true, false, false, true,
// false} means online and suspended.
struct Flags {
  bool online, saving, restoring, suspended, crashed;
  bool operator==(const Flags& o) const {
    return online == o.online && saving == o.saving &&
           restoring == o.restoring && suspended == o.suspended &&
           crashed == o.crashed;
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a failed comparison by
// flag name, so it has to stay in the same namespace as Flags.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "online=" << f.online << " saving=" << f.saving
            << " restoring=" << f.restoring << " suspended=" << f.suspended
            << " crashed=" << f.crashed;
}

Flags flags_of(const vboxmanage::VBOX_VM& vm) {
  return {vm.online, vm.saving, vm.restoring, vm.suspended, vm.crashed};
}

void set_flags(vboxmanage::VBOX_VM& vm, const Flags& f) {
  vm.online = f.online;
  vm.saving = f.saving;
  vm.restoring = f.restoring;
  vm.suspended = f.suspended;
  vm.crashed = f.crashed;
}

// Starting from all flags set proves that a poll also clears the ones that don't belong to the new
// state. From an all-false start, a flag that is never cleared would go unnoticed.
constexpr Flags kAllSet{true, true, true, true, true};

using PollTest = VmControlTest;

// Each row is one state string as VBoxManage reports it. A row can log two lines in a fixed order:
// "saved" gives the not-running line and then the change line, "running" only the change line,
// "poweroff" only the not-running line.
TEST_F(PollTest, StateTableSetsFlagsAndLogsTheChange) {
  struct Case {
    const char* state;
    Flags flags;
    bool not_running;  // logs "no longer is a running state" first
  };
  // The two crashed states are offline yet don't log the not-running line.
  // "deletingsnapshotlivepaused" is online but not suspended, unlike "paused". "Running" falls
  // through to the not-running group because the match is case-sensitive.
  const Case cases[] = {
      {"running", {true, false, false, false, false}, false},
      {"paused", {true, false, false, true, false}, false},
      {"starting", {true, false, false, false, false}, false},
      {"stopping", {true, false, false, false, false}, false},
      {"saving", {true, true, false, false, false}, false},
      {"restoring", {true, false, true, false, false}, false},
      {"livesnapshotting", {true, false, false, false, false}, false},
      {"deletingsnapshotlive", {true, false, false, false, false}, false},
      {"deletingsnapshotlivepaused", {true, false, false, false, false}, false},
      {"aborted", {false, false, false, false, true}, false},
      {"gurumeditation", {false, false, false, false, true}, false},
      {"saved", {false, false, false, false, false}, true},
      {"poweroff", {false, false, false, false, false}, true},
      {"aborted-saved", {false, false, false, false, false}, true},
      {"Running", {false, false, false, false, false}, true},
      {"", {false, false, false, false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Puts the remembered state back to 'poweroff'. Without it, the second row would report the
    // first row's state as the old one.
    vboxmanage::test_reset_poll_state();
    runner.replies.clear();
    vm_state(c.state);
    set_flags(vm, kAllSet);

    LOG_CAPTURE log;
    EXPECT_EQ(vm.poll(true), 0);
    Messages expected;
    if (c.not_running) {
      expected.push_back("VM is no longer is a running state. It is in '" +
                         std::string(c.state) + "'.");
    }
    // 'poweroff' is also the remembered state after the reset, so this row is no change and logs
    // no change line.
    if (std::string(c.state) != "poweroff") {
      expected.push_back("VM state change detected. (old = 'poweroff', new = '" +
                         std::string(c.state) + "')");
    }
    EXPECT_EQ(log.messages(), expected);
    EXPECT_EQ(flags_of(vm), c.flags);
  }
}

// Pins the exact query, including its trailing space. One entry in each list also shows that a
// single poll runs a single command.
TEST_F(PollTest, ReadsTheStateWithAnUntracedQuery) {
  vm_state("running");
  EXPECT_EQ(vm.poll(false), 0);
  EXPECT_EQ(runner.commands,
            (Messages{line("showvminfo \"tavri_0123456789abcdef\" "
                           "--machinereadable ")}));
  EXPECT_EQ(runner.timeouts, (std::vector<unsigned int>{45}));
  // slot.read gives "<missing>" for a file that doesn't exist, so the poll must not even create
  // the trace files.
  EXPECT_EQ(slot.read("vbox_trace.txt"), "<missing>");
  EXPECT_EQ(slot.read("vbox_replay.txt"), "<missing>");
}

// The steps build on each other and must run in this order, with no reset between them. A poll
// with log_state false leaves the remembered state alone: after unlogged "running" and "paused",
// the logged "running" still reports 'poweroff' as the old state. The not-running line is no
// change report, so the second "saved" repeats it.
TEST_F(PollTest, ChangesAreReportedAgainstTheLastLoggedState) {
  struct Step {
    const char* state;
    bool log_state;
    Messages expected;
  };
  const Step steps[] = {
      // No change: the record starts out as powered off.
      {"poweroff", true,
       {"VM is no longer is a running state. It is in 'poweroff'."}},
      {"running", false, {}},
      {"paused", false, {}},
      {"running", true,
       {"VM state change detected. (old = 'poweroff', new = 'running')"}},
      {"running", true, {}},
      {"paused", false, {}},
      {"paused", true,
       {"VM state change detected. (old = 'running', new = 'paused')"}},
      {"saved", true,
       {"VM is no longer is a running state. It is in 'saved'.",
        "VM state change detected. (old = 'paused', new = 'saved')"}},
      {"saved", true,
       {"VM is no longer is a running state. It is in 'saved'."}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.state) + (s.log_state ? " logged" : ""));
    // Earlier replies are not cleared here. The steps rely on the newest reply being the one the
    // runner uses.
    vm_state(s.state);
    LOG_CAPTURE log;
    EXPECT_EQ(vm.poll(s.log_state), 0);
    EXPECT_EQ(log.messages(), s.expected);
  }
}

// When no state can be read, the poll returns ERR_EXEC and must not guess: a VM taken for stopped
// after one failed query would be handled wrongly. The log tail is still refreshed, since it comes
// from the log file and not from the query.
TEST_F(PollTest, UnreadableStateKeepsFlagsButRefreshesTheLogTail) {
  struct Case {
    const char* name;
    std::string output;
  };
  // These are four ways to have no state: an error text, output without a VMState line, a value
  // without its opening quote, and no output. They all give the same error code.
  const Case cases[] = {
      {"command failed",
       "VBoxManage: error: Could not find a registered machine named 'x'\n"
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND "
       "(0x80bb0001), component VirtualBoxWrap\n"},
      {"no state", "name=\"tavri_0123456789abcdef\"\n"},
      {"state without quote", "VMState=running\n"},
      {"empty", ""},
  };
  write_vm_log("00:00:00.000052 Process ID: 4242\n00:00:01.000000 later\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.replies.clear();
    runner.reply("showvminfo", c.output);
    // A mix of set and cleared flags shows both kinds of damage, a flag wrongly cleared and a flag
    // wrongly set.
    const Flags before{true, false, true, true, false};
    set_flags(vm, before);
    // Emptied for each case, so that the text found afterwards can only come from this failing
    // poll.
    vm.vm_log_tail.clear();

    LOG_CAPTURE log;
    EXPECT_EQ(vm.poll(true), ERR_EXEC);
    EXPECT_EQ(log.messages(), Messages{});  // neither logged nor traced
    EXPECT_EQ(flags_of(vm), before);
    EXPECT_EQ(vm.vm_log_tail,
              "00:00:00.000052 Process ID: 4242\n00:00:01.000000 later\n");
  }
  EXPECT_EQ(slot.read("vbox_trace.txt"), "<missing>");
}

// The guest's lines and the tail kept for the failure signatures come
// from one reading of the log a poll, and follow it as it grows.
TEST_F(PollTest, EchoesNewGuestLogLinesAndKeepsTheTail) {
  vm_state("running");
  // The echoed line loses its timestamp and the "VMMDev: " prefix. The percent sign must come
  // through unchanged, which it would not if guest text were used as a printf format.
  std::string text = "00:00:01.000000 VMMDev: Guest Log: booted 100%\n";
  write_vm_log(text);
  {
    LOG_CAPTURE log;
    vm.poll(false);
    // The second poll finds the same log text and must not echo the line again.
    vm.poll(false);
    EXPECT_EQ(log.messages(), (Messages{"Guest Log: booted 100%"}));
  }
  EXPECT_EQ(vm.vm_log_tail, text);
  // Past the kept tail: it loses the line it cuts.
  for (int i = 0; i < 400; ++i) text += "00:00:02.000000 HM: filler line\n";
  // The 400 filler lines of 32 bytes add 12800 bytes, which pushes the first guest line out of the
  // 8192 byte tail. Only the new guest line may be echoed, although the whole file is written
  // anew.
  text += "00:00:03.000000 VMMDev: Guest Log: working\n";
  write_vm_log(text);
  {
    LOG_CAPTURE log;
    vm.poll(false);
    vm.poll(false);
    EXPECT_EQ(log.messages(), (Messages{"Guest Log: working"}));
  }
  // The last 8192 bytes hold this 43 byte guest line, 254 whole filler lines (8128 bytes) and 21
  // bytes of a cut one. Skipping to just after the first newline drops those 21 bytes, so 8171
  // remain.
  std::string tail = text.substr(text.size() - 8192);
  EXPECT_EQ(vm.vm_log_tail, tail.substr(tail.find('\n') + 1));
}

TEST_F(PollTest, ReportsAVmProcessThatHasGone) {
  pid_t gone = fork();
  // The child leaves with _exit so that it neither runs the test program's exit handlers nor
  // flushes its copy of the output buffers.
  if (gone == 0) _exit(0);
  // Reaping is needed: until then the dead child is a zombie whose process id still exists, and it
  // would pass for a running process.
  waitpid(gone, nullptr, 0);
  FAKE_VM_PROCESS alive;
  vm_state("running");

  struct Case {
    bool started;
    int pid;
    bool reported;
  };
  const Case cases[] = {
      {true, gone, true},
      {false, gone, false},  // never started: nothing to miss
      {true, 0, false},      // process id not known yet
      {true, alive.pid, false},
  };
  // VBoxManage answers "running" in each case, so only vm_started, vm_pid and the process itself
  // decide about the message. A missing process is just reported: the poll still returns 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    vm.vm_started = c.started;
    vm.vm_pid = c.pid;
    LOG_CAPTURE log;
    EXPECT_EQ(vm.poll(false), 0);
    Messages expected;
    if (c.reported) {
      expected.push_back(
          "Status Report: virtualbox/vboxheadless is no longer running.");
    }
    EXPECT_EQ(log.messages(), expected);
  }
}

using StartTest = VmControlTest;

TEST_F(StartTest, StartsHeadlessAndWaitsForTheProcessId) {
  // VirtualBox writes the VM log a few seconds into the start.
  clock.on_sleep = [this](int n) {
    // The log appears during the third sleep, so the check after it finds the process id. That is
    // where the 3 sleeps and the 3 seconds below come from.
    if (n == 3) write_vm_log("00:00:00.000052 Process ID: 4242\n");
  };
  double t0 = dtime();
  LOG_CAPTURE log;
  EXPECT_EQ(vm.start(), 0);
  EXPECT_EQ(log.messages(),
            (Messages{"Starting VM. (tavri_0123456789abcdef, slot#0)",
                      "Successfully started VM. (PID = '4242')"}));
  // Only the start command is run. The wait looks for the process id in the VM log and sends no
  // queries to VBoxManage.
  EXPECT_EQ(runner.commands,
            (Messages{line("startvm \"tavri_0123456789abcdef\" --type "
                           "headless")}));
  EXPECT_EQ(runner.timeouts,
            (std::vector<unsigned int>{VBOX_LONG_COMMAND_TIMEOUT}));
  EXPECT_EQ(vm.vm_pid, 4242);
  EXPECT_TRUE(vm.vm_started);
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_NEAR(dtime() - t0, 3, 0.1);
  // Traced: the start is the one command a scientist wants to see.
  EXPECT_NE(slot.read("vbox_replay.txt").find("startvm"), std::string::npos);
}

TEST_F(StartTest, WithAWindowHasNoTypeOption) {
  vm.headless = false;
  // The process id is in the log before the start, so no wait is needed here.
  write_vm_log("00:00:00.000052 Process ID: 4242\n");
  EXPECT_EQ(vm.start(), 0);
  EXPECT_EQ(runner.commands,
            (Messages{line("startvm \"tavri_0123456789abcdef\"")}));
}

TEST_F(StartTest, GivesUpAfter46SecondsWithoutAProcessId) {
  // The log exists but has no "Process ID" line. A log file alone must not count as a started VM.
  write_vm_log("00:00:00.000000 VirtualBox VM starting\n");
  double t0 = dtime();
  LOG_CAPTURE log;
  EXPECT_EQ(vm.start(), ERR_TIMEOUT);
  EXPECT_EQ(log.messages(),
            (Messages{"Starting VM. (tavri_0123456789abcdef, slot#0)",
                      "VM failed to start."}));
  // One sleep a second for 46 seconds. vm_started and vm_pid keep their initial values, so a later
  // poll doesn't miss a process that was never known.
  EXPECT_EQ(clock.sleeps, 46);
  EXPECT_NEAR(dtime() - t0, 46, 0.5);
  EXPECT_FALSE(vm.vm_started);
  EXPECT_EQ(vm.vm_pid, 0);
}

TEST_F(StartTest, AFailedStartCommandIsReturnedWithoutWaiting) {
  runner.reply("startvm", failure_output());
  LOG_CAPTURE log;
  EXPECT_EQ(vm.start(), kFailure);
  // Only the last message is compared, because the failed command may log its own error lines
  // before it. The check for an empty list guards back().
  Messages messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "VM failed to start.");
  // Not retried: a second start of a VM that half started makes it worse.
  EXPECT_EQ(runner.matching("startvm").size(), 1u);
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_FALSE(vm.vm_started);
}

// stop() and poweroff() differ only in command and log lines.
struct BringDown {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  int (vboxmanage::VBOX_VM::*op)();
  const char* command;
  const char* first_line;
  // Logged before the VM process is killed, both when the command fails with the VM still up and
  // when the VM doesn't go down in time.
  const char* refused_line;
};

const BringDown kBringDowns[] = {
    {"stop", &vboxmanage::VBOX_VM::stop,
     "controlvm \"tavri_0123456789abcdef\" savestate", "Stopping VM.",
     "VM did not stop when requested."},
    {"poweroff", &vboxmanage::VBOX_VM::poweroff,
     "controlvm \"tavri_0123456789abcdef\" poweroff", "Powering off VM.",
     "VM did not power off when requested."},
};

class BringDownTest : public VmControlTest,
                      public testing::WithParamInterface<BringDown> {
 protected:
  // Calls stop() or poweroff() on the fixture's VM through the member pointer of the current
  // parameter.
  int call() { return (vm.*GetParam().op)(); }
};

TEST_P(BringDownTest, AVmThatIsNotOnlineIsLeftAlone) {
  vm.online = false;
  LOG_CAPTURE log;
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(log.messages(), Messages{GetParam().first_line});
  EXPECT_TRUE(runner.commands.empty());
}

// A guru meditation leaves the VM process holding the VM's session: it is
// brought down like an online VM, or the VM could not be removed. An
// aborted VM, whose process is gone, is left alone.
TEST_P(BringDownTest, AStuckVmIsBroughtDownAnAbortedOneLeftAlone) {
  FAKE_VM_PROCESS process;
  vm.vm_pid = process.pid;
  // This reply serves one query, the poll below. The "poweroff" reply added later answers the
  // queries made while the VM is brought down.
  vm_state("gurumeditation", 1);
  vm.poll(false);
  ASSERT_TRUE(vm.crashed);
  // With online false, only the crashed state can make the call act. This sets the case apart from
  // a VM that is simply off.
  ASSERT_FALSE(vm.online);
  // Drops the poll's query so that front() below is the controlvm command.
  runner.commands.clear();
  vm_state("poweroff");
  {
    LOG_CAPTURE log;
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(log.messages(),
              (Messages{GetParam().first_line, "Successfully stopped VM."}));
  }
  EXPECT_EQ(runner.commands.front(), line(GetParam().command));
  // With WNOHANG, waitpid returns 0 while the child is still running. A killed child would give
  // its process id instead.
  EXPECT_EQ(waitpid(process.pid, nullptr, WNOHANG), 0);  // not killed

  // Aborted: the process is gone (its pid may be someone else's by now).
  FAKE_VM_PROCESS other;
  // A live process stands in for one that got the old process id, so a wrong kill would show up
  // below.
  vm.vm_pid = other.pid;
  vm_state("aborted", 1);
  vm.poll(false);
  ASSERT_TRUE(vm.crashed);
  runner.commands.clear();
  EXPECT_EQ(call(), 0);
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_EQ(waitpid(other.pid, nullptr, WNOHANG), 0);  // not killed
}

TEST_P(BringDownTest, WaitsUntilTheVmIsDown) {
  // Without this the call would return at once, as for a VM that isn't online.
  vm.online = true;
  // Saving counts as still going down.
  vm_state("saved");
  // The newest reply is used first, so the queries see "running" twice, "saving" twice and then
  // "saved" for good. That makes 5 queries with 4 sleeps of a second between them, which the
  // counts below check.
  vm_state("saving", 2);
  vm_state("running", 2);
  // What the wait saw at each of its pauses: the saving phase as saving.
  Messages seen;
  clock.on_sleep = [&](int) {
    seen.push_back(vm.saving ? "saving" : vm.online ? "online" : "down");
  };
  double t0 = dtime();
  LOG_CAPTURE log;
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(seen, (Messages{"online", "online", "saving", "saving"}));
  EXPECT_EQ(log.messages(),
            (Messages{GetParam().first_line, "Successfully stopped VM."}));
  EXPECT_EQ(runner.commands.front(), line(GetParam().command));
  EXPECT_EQ(runner.timeouts.front(), 45u);
  EXPECT_EQ(runner.matching("showvminfo").size(), 5u);
  EXPECT_NEAR(dtime() - t0, 4, 0.1);
  EXPECT_FALSE(vm.online);
}

TEST_P(BringDownTest, KillsAVmThatStaysUpFor300Seconds) {
  FAKE_VM_PROCESS process;
  vm.vm_pid = process.pid;
  vm.online = true;
  // This reply never runs out, so the VM looks up for the whole wait, though the command itself
  // succeeded.
  vm_state("running");
  double t0 = dtime();
  LOG_CAPTURE log;
  // Returns 0 although the VM ignored the command: the kill brought it down, and that is what the
  // caller asked for.
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(log.messages(),
            (Messages{GetParam().first_line, GetParam().refused_line,
                      "VM was successfully terminated."}));
  double waited = dtime() - t0;
  EXPECT_GE(waited, 300);
  // The upper bound leaves 2 seconds for the step that crosses the limit and for the kill.
  EXPECT_LE(waited, 302);
  int status = process.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_P(BringDownTest, KillsAtOnceWhenTheCommandFails) {
  FAKE_VM_PROCESS process;
  vm.vm_pid = process.pid;
  vm.online = true;
  runner.reply("controlvm", failure_output());
  LOG_CAPTURE log;
  EXPECT_EQ(call(), 0);
  Messages messages = log.messages();
  // Guards the index below: size() is unsigned, so with fewer than two messages the subtraction
  // would wrap around.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], GetParam().refused_line);
  EXPECT_EQ(messages.back(), "VM was successfully terminated.");
  // One look at the VM, no wait.
  EXPECT_EQ(runner.matching("showvminfo").size(), 1u);
  EXPECT_EQ(runner.matching("controlvm").size(), 1u);
  EXPECT_EQ(clock.sleeps, 0);
  int status = process.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// VirtualBox refuses to stop a VM that is already down ("not currently
// running", exit status 1, no code): one that went down by itself since
// the last poll is not killed.
TEST_P(BringDownTest, ARefusalForAVmThatWentDownKillsNothing) {
  FAKE_VM_PROCESS process;
  vm.vm_pid = process.pid;
  vm.online = true;
  // The record still says online, but the query after the refusal finds the VM down. That answer,
  // not the exit status of the command, decides whether to kill.
  vm_state("poweroff");
  runner.reply_exit("controlvm",
                    "VBoxManage: error: Machine 'tavri_0123456789abcdef' is "
                    "not currently running.\n", 1);
  LOG_CAPTURE log;
  EXPECT_EQ(call(), 0);
  Messages messages = log.messages();
  EXPECT_EQ(messages.back(), "Successfully stopped VM.");
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       GetParam().refused_line), 0);
  EXPECT_FALSE(vm.online);
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(waitpid(process.pid, nullptr, WNOHANG), 0);  // still there
}

TEST_P(BringDownTest, AFailedKillIsReported) {
  // No process id known: nothing may be signalled (0 would be our own
  // process group).
  vm.vm_pid = 0;
  vm.online = true;
  runner.reply("controlvm", failure_output());
  LOG_CAPTURE log;
  // The error of the kill is passed on instead of 0, so the caller learns that the VM may still be
  // up.
  EXPECT_EQ(call(), ERR_INVALID_PARAMETER);
  EXPECT_EQ(log.messages().back(), "VM was NOT successfully terminated.");
}

INSTANTIATE_TEST_SUITE_P(StopAndPoweroff, BringDownTest,
                         testing::ValuesIn(kBringDowns),
                         [](const testing::TestParamInfo<BringDown>& info) {
                           // Gives names such as
                           // StopAndPoweroff/BringDownTest.WaitsUntilTheVmIsDown/stop in place of
                           // a bare index.
                           return std::string(info.param.name);
                         });

using PauseResumeTest = VmControlTest;

// The flag follows the result of the command. A failed pause leaves it false and a failed resume
// leaves it true, so the record doesn't claim a change that VirtualBox refused.
TEST_F(PauseResumeTest, SwitchTheSuspendedFlagOnSuccessOnly) {
  struct Case {
    const char* name;
    int (vboxmanage::VBOX_VM::*op)();
    const char* command;
    bool before;
    bool fails;
    bool after;
  };
  const Case cases[] = {
      {"pause", &vboxmanage::VBOX_VM::pause,
       "controlvm \"tavri_0123456789abcdef\" pause", false, false, true},
      {"failed pause", &vboxmanage::VBOX_VM::pause,
       "controlvm \"tavri_0123456789abcdef\" pause", false, true, false},
      {"resume", &vboxmanage::VBOX_VM::resume,
       "controlvm \"tavri_0123456789abcdef\" resume", true, false, false},
      {"failed resume", &vboxmanage::VBOX_VM::resume,
       "controlvm \"tavri_0123456789abcdef\" resume", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the failure reply of "failed pause" would also answer the "resume" case.
    runner.replies.clear();
    runner.commands.clear();
    if (c.fails) runner.reply("controlvm", failure_output());
    vm.suspended = c.before;
    LOG_CAPTURE log;
    EXPECT_EQ((vm.*c.op)(), c.fails ? kFailure : 0);
    EXPECT_EQ(vm.suspended, c.after);
    // Every failure is retried: 6 attempts.
    EXPECT_EQ(runner.commands,
              Messages(c.fails ? 6 : 1, line(c.command)));
    if (c.fails) {
      std::string item = c.op == &vboxmanage::VBOX_VM::pause ? "pause VM"
                                                             : "resume VM";
      // rfind with start position 0 matches only at the front, so this is a prefix test. The rest
      // of the message is left open.
      EXPECT_EQ(log.messages().front().rfind("Error in " + item + " for VM: " +
                                                 std::to_string(kFailure),
                                             0),
                0u);
    }
  }
}

TEST_F(PauseResumeTest, ResumedVmRunsAtLowPriority) {
  FAKE_VM_PROCESS process;
  vm.vm_pid = process.pid;
  EXPECT_EQ(vm.resume(), 0);
  errno = 0;
  // resume() lowers the priority of the VM process to nice value 10, and pause() puts it back to
  // 0.
  EXPECT_EQ(getpriority(PRIO_PROCESS, process.pid), 10);
  // Raising it again needs the right to do so; without it the pause still
  // happens.
  EXPECT_EQ(vm.pause(), 0);
  EXPECT_TRUE(vm.suspended);
  // Lowering a nice value normally takes privileges, so the result is checked only for root.
  if (geteuid() == 0) {
    EXPECT_EQ(getpriority(PRIO_PROCESS, process.pid), 0);
  }
}

// The same operations against the VirtualBox double, real processes and
// real time: the commands must be ones that VirtualBox accepts on a VM in
// the state it is in.
class DoubleTest : public testing::Test {
 protected:
  // The VM name is shared by the record, the raw commands and the cleanup, so all of them address
  // the same VM.
  static constexpr const char* kVm = "tavri_0123456789abcdef";

  // Puts the double's directory first in PATH, so that VBoxManage resolves to it, and keeps its
  // data in the test's own slot directory. The old values are saved first because the environment
  // belongs to the whole test process.
  DoubleTest() {
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    const char* home = getenv("VBOX_USER_HOME");
    // Tells an unset variable from one set to nothing, so the destructor can restore either.
    had_home_ = home != nullptr;
    if (home) old_home_ = home;
    std::string dir = ORVANE_SOURCE_DIR "/testbed/vboxmanage";
    setenv("PATH", (dir + ":" + old_path_).c_str(), 1);
    setenv("VBOX_USER_HOME", (slot.path + "/vbox_home").c_str(), 1);
    vm.vm_master_name = kVm;
    vm.vm_name = kVm;
    vm.virtualbox_version_raw = "6.1.50";
  }
  // Runs even when an ASSERT ended the test early, so no VM process is left behind. The VM is
  // powered off before it is unregistered, and both commands must run before PATH is restored or
  // they would reach another VBoxManage. Their results are ignored, as the VM may be down already
  // or never have been created.
  ~DoubleTest() override {
    std::string out;
    vbm("controlvm \"" + std::string(kVm) + "\" poweroff", out);
    vbm("unregistervm \"" + std::string(kVm) + "\" --delete", out);
    setenv("PATH", old_path_.c_str(), 1);
    if (had_home_) {
      setenv("VBOX_USER_HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("VBOX_USER_HOME");
    }
  }

  int vbm(const std::string& args, std::string& output) {
    std::string command = args;
    return vm.vbm_popen(command, output, "test", false, false, 60, false);
  }

  // A plain substring search in the machine-readable output, so callers pass key and value with
  // their quotes to pin both.
  bool shows(const std::string& text) {
    std::string out;
    vbm("showvminfo \"" + std::string(kVm) + "\" --machinereadable", out);
    return out.find(text) != std::string::npos;
  }

  TEMP_SLOT slot;
  vboxmanage::VBOX_VM vm;

 private:
  std::string old_path_;
  std::string old_home_;
  bool had_home_ = false;
};

// One VM goes through its whole life, and each step needs the state left by the one before. The
// steps that the rest depends on use ASSERT, the others EXPECT.
TEST_F(DoubleTest, RunningVmLife) {
  std::string out;
  ASSERT_EQ(vbm("createvm --name \"" + std::string(kVm) + "\" --basefolder \"" +
                    slot.path + "\" --ostype Linux26_64 --register",
                out),
            0)
      << out;

  ASSERT_EQ(vm.start(), 0);
  EXPECT_TRUE(vm.vm_started);
  EXPECT_TRUE(process_exists(vm.vm_pid));
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_TRUE(vm.online);
  EXPECT_FALSE(vm.suspended);

  EXPECT_EQ(vm.pause(), 0);
  // pause() sets the flag by itself, so this poll is what proves it: it overwrites the flags with
  // the state the double reports.
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_TRUE(vm.online && vm.suspended);
  EXPECT_EQ(vm.resume(), 0);
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_TRUE(vm.online && !vm.suspended);

  // The cable of a running VM: VirtualBox refuses to change its settings.
  EXPECT_EQ(vm.set_network_access(false), 0);
  EXPECT_TRUE(vm.network_suspended);
  EXPECT_TRUE(shows("cableconnected1=\"off\""));
  EXPECT_EQ(vm.set_network_access(true), 0);
  EXPECT_FALSE(vm.network_suspended);
  EXPECT_TRUE(shows("cableconnected1=\"on\""));

  EXPECT_EQ(vm.set_cpu_usage(50), 0);
  // A negative start value shows that the call really stored a result.
  double sent = -1;
  EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
  EXPECT_GE(sent, 0);
  EXPECT_GE(vm.get_vm_cpu_time(), 0);

  EXPECT_EQ(vm.create_snapshot(60), 0);
  EXPECT_EQ(vm.create_snapshot(120.5), 0);
  // The name carries the checkpoint time without its fraction, so 120.5 gives "tavri_120".
  EXPECT_EQ(vm.snapshot_taken, "tavri_120");
  EXPECT_TRUE(vm.online && !vm.suspended);
  // The older one goes once the checkpoint names the new one.
  EXPECT_EQ(vm.cleanup_snapshots(false), 0);
  ASSERT_EQ(vbm("snapshot \"" + std::string(kVm) + "\" list", out), 0);
  EXPECT_EQ(out.find("tavri_60"), std::string::npos) << out;
  // The trailing space ends the name, so a longer one that begins with tavri_120 doesn't match.
  EXPECT_NE(out.find("tavri_120 "), std::string::npos) << out;

  vm.enable_screenshots_on_error = true;
  EXPECT_EQ(vm.capture_screenshot(), 0);
  EXPECT_NE(slot.read("vbox_screenshot.png"), "<missing>");
  std::string calls = slot.read("vbox_home/vboxdouble/calls.jsonl");
  // The closing bracket makes "39" the last argument of the recorded call, passed as two bare hex
  // digits.
  EXPECT_NE(calls.find("\"keyboardputscancode\", \"39\"]"), std::string::npos)
      << calls;
  EXPECT_EQ(slot.read("vbox_trace.txt").find("is not a hex byte"),
            std::string::npos);

  // Capturing starts only here, so the messages of the earlier steps don't enter the comparison.
  LOG_CAPTURE log;
  EXPECT_EQ(vm.poweroff(), 0);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Powering off VM.",
                                      "Successfully stopped VM."}));
  EXPECT_FALSE(vm.online);
  EXPECT_TRUE(shows("VMState=\"poweroff\""));

  // Down: the cable is switched in the settings.
  EXPECT_EQ(vm.set_network_access(false), 0);
  EXPECT_TRUE(shows("cableconnected1=\"off\""));
  // Needs the snapshot tavri_120 that the first cleanup kept, so it must come before the cleanup
  // that removes the rest.
  EXPECT_EQ(vm.restore_snapshot(), 0);
  EXPECT_EQ(vm.cleanup_snapshots(true), 0);
  ASSERT_EQ(vbm("snapshot \"" + std::string(kVm) + "\" list", out), 0);
  EXPECT_NE(out.find("does not have any snapshots"), std::string::npos) << out;
}

}  // namespace
