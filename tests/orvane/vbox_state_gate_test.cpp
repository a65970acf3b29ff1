// SPDX-License-Identifier: LGPL-3.0-or-later
// The monitoring loop's state queries: left out while nothing the VM's
// state shows has moved, back at once when something did.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/time_util.h"
#include "orvane/state_query_gate.h"
#include "tests/orvane/vm_control_fixture.h"

namespace {

constexpr const char* kVm = "tavri_0123456789abcdef";

// A VBoxManage VM record whose VM runs (a stand-in process, its log, a
// runner that answers "running"), on a virtual clock.
struct GATE_RIG {
  GATE_RIG() {
    test_set_clock(&clock);
    vboxmanage::test_reset_poll_state();
    vm.test_set_runner(&runner);
    vm.vm_master_name = kVm;
    vm.vm_name = kVm;
    vm.vm_started = true;
    vm.vm_pid = process.pid;
    vm_state("running");
    log_text = "00:00:00.000100 Process ID: " + std::to_string(process.pid) +
               "\n00:00:00.000200 Changing the VM state from 'POWERING_ON' to "
               "'RUNNING'\n";
    slot.write(log_path(), log_text);
  }
  ~GATE_RIG() {
    vm.test_set_runner(nullptr);
    test_set_clock(nullptr);
  }
  GATE_RIG(const GATE_RIG&) = delete;
  GATE_RIG& operator=(const GATE_RIG&) = delete;

  static std::string log_path() { return std::string(kVm) + "/Logs/VBox.log"; }

  // The state showvminfo reports, `times` times (-1: from now on).
  void vm_state(const std::string& state, int times = -1) {
    runner.reply("showvminfo",
                 "name=\"" + std::string(kVm) + "\"\nVMState=\"" + state + "\"\n",
                 times);
  }

  // One pass of the loop on the virtual clock: the poll, then the rest of
  // the second.
  int pass() {
    int rc = vm.loop_poll();
    clock.sleep(1);
    return rc;
  }

  // Passes until the state queries settle (the first two always ask).
  void settle() {
    pass();
    pass();
  }

  void append_vm_log(const std::string& line) {
    log_text += line + "\n";
    slot.write(log_path(), log_text);
  }

  void kill_vm() {
    kill(process.pid, SIGKILL);
    process.wait();
  }

  size_t queries() const { return runner.matching("showvminfo").size(); }

  TEMP_SLOT slot;
  SCRIPTED_CLOCK clock;
  RECORDING_RUNNER runner;
  vboxmanage::VBOX_VM vm;
  FAKE_VM_PROCESS process;
  std::string log_text;
};

TEST(StateGate, SteadyVmIsAskedAtLeastEveryTenthPass) {
  GATE_RIG t;
  t.settle();
  size_t before = t.queries();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(t.pass(), 0);
    EXPECT_TRUE(t.vm.online);
  }
  EXPECT_EQ(t.queries() - before, 3u);

  // The documented way back to one query a pass.
  t.vm.test_state_gate().set_every(1);
  before = t.queries();
  for (int i = 0; i < 5; ++i) t.pass();
  EXPECT_EQ(t.queries() - before, 5u);
}

// Each trace of an outside change brings its new state within two seconds,
// even when VirtualBox's service still gives the old one at the first query
// after the trace.
TEST(StateGate, EachTraceBringsTheNewStateWithinTwoSeconds) {
  struct Case {
    const char* what;
    std::function<void(GATE_RIG&)> change;
    const char* state;
    std::function<bool(const vboxmanage::VBOX_VM&)> seen;
  };
  const Case cases[] = {
      {"paused from outside",
       [](GATE_RIG& t) {
         t.append_vm_log("00:00:09.000000 Changing the VM state from "
                         "'RUNNING' to 'SUSPENDED'");
       },
       "paused", [](const vboxmanage::VBOX_VM& vm) { return vm.suspended; }},
      {"VM process killed", [](GATE_RIG& t) { t.kill_vm(); }, "aborted",
       [](const vboxmanage::VBOX_VM& vm) { return vm.crashed; }},
      {"guru meditation",
       [](GATE_RIG& t) {
         t.append_vm_log("00:00:09.000000 Changing the VM state from "
                         "'RUNNING' to 'GURU_MEDITATION'");
       },
       "gurumeditation",
       [](const vboxmanage::VBOX_VM& vm) { return vm.crashed; }},
      {"service gone, front end exited",
       [](GATE_RIG& t) {
         t.append_vm_log("00:00:09.000000 VBoxHeadless: VBoxSVC became "
                         "unavailable, exiting.");
         t.kill_vm();
       },
       "poweroff", [](const vboxmanage::VBOX_VM& vm) { return !vm.online; }},
      {"a command of ours", [](GATE_RIG& t) { t.vm.set_cpu_usage(50); },
       "saved", [](const vboxmanage::VBOX_VM& vm) { return !vm.online; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GATE_RIG t;
    t.settle();
    for (int i = 0; i < 3; ++i) t.pass();  // well inside the keep-alive
    double changed_at = dtime();
    c.change(t);
    t.vm_state(c.state);
    t.vm_state("running", 1);  // the service lags one query behind
    double seen_at = -1;
    for (int i = 0; i < 9 && seen_at < 0; ++i) {
      t.vm.loop_poll();
      if (c.seen(t.vm)) seen_at = dtime();
      t.clock.sleep(1);
    }
    ASSERT_GE(seen_at, 0) << "not seen before the keep-alive query";
    EXPECT_LE(seen_at - changed_at, 2.0);
  }
}

TEST(StateGate, WhatCannotBeWatchedIsAskedEveryPass) {
  struct Case {
    const char* what;
    std::function<void(GATE_RIG&)> set_up;
  };
  const Case cases[] = {
      {"VM not started by us", [](GATE_RIG& t) { t.vm.vm_started = false; }},
      {"no process id", [](GATE_RIG& t) { t.vm.vm_pid = 0; }},
      {"process gone, service not told yet",
       [](GATE_RIG& t) { t.kill_vm(); }},
      {"a state on its way", [](GATE_RIG& t) { t.vm_state("livesnapshotting"); }},
      {"the query fails",
       [](GATE_RIG& t) { t.runner.reply("showvminfo", failure_output()); }},
      {"a guest that logs all the time",
       [](GATE_RIG& t) { t.clock.on_sleep = [&t](int n) {
         t.append_vm_log("00:00:10.00000" + std::to_string(n % 10) +
                         " VMMDev: Guest Log: tick");
       }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GATE_RIG t;
    c.set_up(t);
    for (int i = 0; i < 6; ++i) t.pass();
    EXPECT_EQ(t.queries(), 6u);
  }
}

TEST(StateGate, PassesBetweenQueriesFromTheEnvironment) {
  GATE_RIG t;
  struct Case {
    const char* value;
    bool valid;
    unsigned int every;
  };
  const Case cases[] = {{"1", true, 1},      {"10", true, 10},
                        {"86400", true, 86400}, {"", false, 0},
                        {"0", false, 0},     {"86401", false, 0},
                        {"-1", false, 0},    {" 5", false, 0},
                        {"5s", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    unsigned int every = 0;
    EXPECT_EQ(parse_state_query_passes(c.value, every), c.valid);
    if (c.valid) {
      EXPECT_EQ(every, c.every);
    }
  }

  setenv(kStateQueryPassesVariable, "1", 1);
  {
    LOG_CAPTURE log;
    t.vm.read_state_query_passes();
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Feature: VM state read at least every "
                                       "1 passes (ORVANE_STATE_QUERY_PASSES)"});
  }
  EXPECT_EQ(t.vm.test_state_gate().every(), 1u);
  setenv(kStateQueryPassesVariable, "often", 1);
  {
    LOG_CAPTURE log;
    t.vm.read_state_query_passes();
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "Ignored ORVANE_STATE_QUERY_PASSES=\"often\": not a whole "
                  "number of passes from 1 to 86400."});
  }
  EXPECT_EQ(t.vm.test_state_gate().every(), 1u);
  unsetenv(kStateQueryPassesVariable);
}

}  // namespace
