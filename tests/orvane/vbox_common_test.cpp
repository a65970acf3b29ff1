// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vbox_common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/md5.h"
#include "lib/time_util.h"
#include "orvane/floppyio.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/recording_runner.h"
#include "tests/orvane/stub_vm.h"
#include "tests/orvane/temp_slot.h"

namespace {

// These results do not fit a positive int, so the cast turns them negative: 0x80BB0007 becomes
// -2135228409. Expectations must use the same cast, and the log and trace tests below look for
// that decimal text.
constexpr int kLocked = static_cast<int>(0x80BB0007u);
constexpr int kUnreachable = static_cast<int>(0x80080005u);
constexpr int kRpcGone = static_cast<int>(0x800706BAu);

// Two full lines with a final line end, the code in lower-case hex. Tests compare this text byte
// for byte, in the output and escaped in the trace, so a change here reaches the retry, log and
// trace tests.
const char kLockedOutput[] =
    "VBoxManage: error: The machine 'tavri_x' is already locked for a "
    "session (or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
    "(0x80bb0007), component MachineWrap\n";

// The slot as working directory, a virtual clock and a recording runner.
class RunnerTest : public testing::Test {
 protected:
  // The members are already built here, slot first, so the VM is made with the slot as its working
  // directory. The VM then works through a pointer to the runner member, not a copy.
  RunnerTest() {
    test_set_clock(&clock);
    vm.test_set_runner(&runner);
  }
  // The clock is installed process-wide while the object is a member that dies right after this
  // body, so it has to be taken out here or later tests would read a destroyed clock.
  ~RunnerTest() override { test_set_clock(nullptr); }

  // Scripts the outputs of successive attempts (the last one repeats).
  void script(const std::vector<std::string>& outputs) {
    // Relies on the reply added last being taken first. For {A, B, C} this adds C without limit,
    // then B once, then A once, so the attempts see A, B, C, C and so on. The list must not be
    // empty, as back() needs an element.
    runner.reply("VBoxManage", outputs.back());
    // The index is unsigned, so it is tested before it is lowered. With one output it starts at 0
    // and the body never runs.
    for (size_t i = outputs.size() - 1; i-- > 0;) {
      runner.reply("VBoxManage", outputs[i], 1);
    }
  }

  // The order of the four members matters: they are destroyed in reverse, so the VM goes before
  // the runner it points to, and the slot goes last, when nobody uses its files any more.
  TEMP_SLOT slot;
  VIRTUAL_CLOCK clock;
  RECORDING_RUNNER runner;
  STUB_VM vm;
};

// The runner's own result and the text are set apart, because a non-zero runner result is expected
// to win over whatever the text holds.
struct ResultCase {
  const char* output;
  int runner_result;
  int expected;
};

// The order of precedence under test: a runner error is returned as it is, then the
// RPC_S_SERVER_UNAVAILABLE text gives kRpcGone even after a code, then the first "(0x" number
// counts. So "(0x0000001a) and more (0x5)" gives 0x1a, which is 26, and a "(0x" without hex digits
// behind it gives 0.
TEST_F(RunnerTest, OneAttemptTakesTheResultFromTheOutput) {
  const ResultCase cases[] = {
      {kLockedOutput, 0, kLocked},
      {"error: Details: code E_FAIL (0x80BB0007), component X\n", 0, kLocked},
      {"VBoxManage: error: Could not find a registered machine\n", 0, 0},
      {"", 0, 0},
      {"Value: (0x0000001a) and more (0x5)\n", 0, 0x1a},
      {"cut short (0x1f", 0, 0x1f},
      {"not a number (0xzz)\n", 0, 0},
      {"empty (0x)\n", 0, 0},
      {"first (0x80080005)\nRPC_S_SERVER_UNAVAILABLE\n", 0, kRpcGone},
      {"RPC_S_SERVER_UNAVAILABLE", 0, kRpcGone},
      // A hung VBoxManage was killed: the output it left is not an answer.
      {"half (0x1)", ERR_TIMEOUT, ERR_TIMEOUT},
      {"", ERR_FOPEN, ERR_FOPEN},
      // Not started, died, or not run: no answer, whatever the text says.
      {"VBoxManage: not found\n", ERR_EXEC, ERR_EXEC},
      {"partial\n", ERR_CAUGHT_SIGNAL, ERR_CAUGHT_SIGNAL},
      {"", ERR_INVALID_PARAMETER, ERR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // A fresh runner for each row keeps replies and recorded commands from leaking into the next.
    // It dies with the iteration, so the VM must be given another one before it runs anything
    // more.
    RECORDING_RUNNER r;
    // The empty pattern is meant to fit whatever command comes, and -1 makes the reply repeat
    // without limit.
    r.reply("", c.output, -1, c.runner_result);
    vm.test_set_runner(&r);
    // The output starts as "stale" to prove that the call replaces the text rather than appending
    // to it, also when the runner reports an error.
    std::string command = "VBoxManage -q list vms", output = "stale";
    LOG_CAPTURE log;
    EXPECT_EQ(vm.vbm_popen_raw(command, output, 45), c.expected);
    EXPECT_EQ(output, c.output);
    // The raw call runs the command as given and once. Adding the prefix and retrying are left to
    // vbm_popen, which is why the prefix is written out here.
    EXPECT_EQ(r.commands, std::vector<std::string>{"VBoxManage -q list vms"});
    auto lines = log.messages();
    // Being unable to start has a message of its own, expected first in the log. The number in it
    // varies, so the pattern takes any signed decimal.
    if (c.runner_result == ERR_FOPEN) {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(std::regex_match(
          lines[0], std::regex("vbm_popen popen failed! \\(-?[0-9]+\\)\\.")))
          << lines[0];
    }
  }
}

// An action that exits non-zero has failed even without a code; a query's
// exit status says nothing (some exit 1 with a plain answer).
TEST_F(RunnerTest, ANonZeroExitFailsAnActionButNotAQuery) {
  // The same text and exit status are used with two subcommands below: "restorecurrent" gives 1
  // and "list" gives 0. That shows the kind of command decides, not what it printed.
  const char kNoSnapshots[] = "This machine does not have any snapshots\n";
  // Without a code in the text, an action's exit status becomes the result, so status 2 gives 2.
  // The row with a VM named "list" checks that a quoted name is not taken for the subcommand, and
  // the row with "x y" that a blank inside the quotes does not shift the words.
  struct CASE {
    const char* command;
    const char* output;
    int exit_status;
    int expected;
  } cases[] = {
      {"sharedfolder add \"x\" --name \"shared\" --hostpath \"/s\"", "", 1, 1},
      {"unregistervm \"x\" --delete ", "\x01%$# garbage\n", 2, 2},
      {"snapshot \"x\" restorecurrent ", kNoSnapshots, 1, 1},
      {"snapshot \"list\" take tavri_5", "", 1, 1},
      {"controlvm \"x\" poweroff", "", 0, 0},
      // A code wins over the exit status.
      {"startvm \"x\" --type headless", kLockedOutput, 1, kLocked},
      {"snapshot \"x y\" list ", kNoSnapshots, 1, 0},
      {"showvminfo \"x\" --machinereadable ", "", 1, 0},
      {"showhdinfo \"/s/vm_image.vdi\" ", "", 1, 0},
      {"debugvm \"x\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
       "VBoxManage: error: Machine 'x' is not currently running.\n", 1, 0},
      {"list hostinfo ", "", 1, 0},
      {"--version ", "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RECORDING_RUNNER r;
    // Here the runner itself succeeds and the process exits with the given status, unlike the
    // fourth argument of reply(), which stands for a failure of the runner.
    r.reply_exit("", c.output, c.exit_status);
    vm.test_set_runner(&r);
    std::string command = c.command, output;
    LOG_CAPTURE log;
    EXPECT_EQ(vm.vbm_popen(command, output, "item", false, false, 45, false),
              c.expected);
  }
}

// The retry flag matters for ordinary failures alone: the locked and unreachable rows are tried
// six times without it. The time slept is in seconds of the virtual clock.
struct RetryCase {
  const char* name;
  std::vector<std::string> outputs;  // per attempt; the last repeats
  int runner_result;                 // of every attempt
  bool retry_failures;
  int expected;
  size_t attempts;
  double slept;
};

// At most six attempts are made, with five waits between them. A locked or unreachable result
// doubles the wait, 1 + 2 + 4 + 8 + 16 = 31 seconds, while other failures wait one second each
// time, 5 in all, and are retried only when asked for.
TEST_F(RunnerTest, RetriesFollowTheTable) {
  const std::string other = "error (0x80004005)\n";
  const std::string unreachable = "error (0x80080005)\n";
  const std::string locked = kLockedOutput;
  const RetryCase cases[] = {
      {"success", {"ok\n"}, 0, false, 0, 1, 0},
      {"locked, no retries asked", {locked}, 0, false, kLocked, 6, 31},
      {"locked, retries asked", {locked}, 0, true, kLocked, 6, 31},
      {"unreachable", {unreachable}, 0, false, kUnreachable, 6, 31},
      {"other, no retries", {other}, 0, false, static_cast<int>(0x80004005u),
       1, 0},
      {"other, retries", {other}, 0, true, static_cast<int>(0x80004005u), 6, 5},
      {"service gone, no retries", {"RPC_S_SERVER_UNAVAILABLE"}, 0, false,
       kRpcGone, 1, 0},
      {"service gone, retries", {"RPC_S_SERVER_UNAVAILABLE"}, 0, true,
       kRpcGone, 6, 5},
      {"timeout, no retries", {""}, ERR_TIMEOUT, false, ERR_TIMEOUT, 1, 0},
      {"timeout, retries", {""}, ERR_TIMEOUT, true, ERR_TIMEOUT, 6, 5},
      {"cannot start, retries", {""}, ERR_FOPEN, true, ERR_FOPEN, 6, 5},
      {"locked then fine", {locked, locked, "ok\n"}, 0, false, 0, 3, 1 + 2},
      // The delay doubles only on a later attempt that is itself transient.
      {"locked, other, locked, fine", {locked, other, locked, "ok\n"}, 0, true,
       0, 4, 1 + 1 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RECORDING_RUNNER r;
    r.reply("VBoxManage", c.outputs.back(), -1, c.runner_result);
    // The same backwards registration as in script(), repeated here because each row needs its own
    // runner and runner result.
    for (size_t i = c.outputs.size() - 1; i-- > 0;) {
      r.reply("VBoxManage", c.outputs[i], 1, c.runner_result);
    }
    vm.test_set_runner(&r);
    std::string command = "showvminfo \"tavri_x\" --machinereadable ";
    std::string output;
    // The fixture's virtual clock is in force, so the difference is exactly what the retries slept
    // and the test takes no real time for it.
    double t0 = dtime();
    LOG_CAPTURE log;
    EXPECT_EQ(vm.vbm_popen(command, output, "VM state", false,
                           c.retry_failures, 45, false),
              c.expected);
    EXPECT_EQ(r.commands.size(), c.attempts);
    EXPECT_DOUBLE_EQ(dtime() - t0, c.slept);
    // The command is an in-out argument: the caller's string gets the "VBoxManage -q " prefix.
    // After six attempts it must still stand there once, and each attempt must have run that same
    // string.
    EXPECT_EQ(command, "VBoxManage -q showvminfo \"tavri_x\" --machinereadable ");
    for (const auto& line : r.commands) EXPECT_EQ(line, command);
  }
}

TEST_F(RunnerTest, GivingUpLogsTheErrorWithEachNoteOnce) {
  // The six attempts see locked, unreachable, then locked four more times. Locked thus occurs five
  // times but its note is expected once, and the last attempt decides the result.
  script({kLockedOutput, "error (0x80080005)\n", kLockedOutput});
  std::string command = "createvm --name \"tavri_x\" ";
  std::string output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "create", true, false, 45, false),
            kLocked);
  const std::string notes =
      "\nNotes:\n\n"
      "Another VirtualBox management application has locked the session "
      "for\n"
      "this VM. TAVRI cannot properly monitor this VM\n"
      "and so this job will be aborted.\n\n"
      "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
      "be reinstalled.\n\n";
  // The notes go into the caller's output as well, behind the text of the last attempt. The texts
  // of earlier attempts are not kept in it.
  EXPECT_EQ(output, kLockedOutput + notes);
  auto lines = log.messages();
  // A fatal check, because the lines are indexed below and reading past the end of the vector
  // would be undefined.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Error in create for VM: -2135228409");
  EXPECT_EQ(lines[1], "Command:");
  EXPECT_EQ(lines[2], "VBoxManage -q createvm --name \"tavri_x\" ");
  EXPECT_EQ(lines[3], "Output:");
  EXPECT_EQ(lines[4], "VBoxManage: error: The machine 'tavri_x' is already "
                      "locked for a session (or being unlocked)");
}

// Even a failure that was retried to the end stays silent when the caller does not ask for errors:
// the notes are left out of the output too, so callers that parse it see VirtualBox's text alone.
TEST_F(RunnerTest, WithoutLogErrorNothingIsLoggedOrAppended) {
  script({kLockedOutput});
  std::string command = "list vms", output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "list", false, false, 45, false),
            kLocked);
  EXPECT_EQ(output, kLockedOutput);
  auto lines = log.messages();
  // Silence may show as no messages or as a single empty one, and both are accepted.
  EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
}

// 0x80004005 belongs to neither of the conditions that have a note. The unchanged output proves
// that no heading was appended, and -2147467259 is the same code read as a signed int.
TEST_F(RunnerTest, AFailureWithoutNotesLogsNoNotesHeading) {
  script({"error (0x80004005)\n"});
  std::string command = "list vms", output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "list", true, false, 45, false),
            static_cast<int>(0x80004005u));
  EXPECT_EQ(output, "error (0x80004005)\n");
  auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Error in list for VM: -2147467259");
}

// A job file's text in the command (an OS type here) and VirtualBox's echo
// of it stay on their lines, their control characters spelled out.
TEST_F(RunnerTest, TheLoggedCommandAndOutputHoldNoControlCharacters) {
  // The carriage return before the line feed counts as part of the line end and is dropped,
  // whereas the escape character inside the line has to appear as the four characters \x1b.
  script({"VBoxManage: error: Unknown OS type 'x\x1b[2J'\r\nerror (0x80004005)\n"});
  // The bytes c2 9b are UTF-8 for U+009B, a control character above the ASCII range. A check for
  // bytes below 0x20 would miss it, so both bytes are expected spelled out.
  std::string command = "modifyvm \"tavri_x\" --ostype \"x\x1b[2J\xc2\x9b\" ", output;
  LOG_CAPTURE log;
  vm.vbm_popen(command, output, "modify", true, false, 45, false);
  auto lines = log.messages();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "VBoxManage -q modifyvm \"tavri_x\" --ostype \"x\\x1b[2J\\xc2\\x9b\" ");
  EXPECT_EQ(lines[4], "VBoxManage: error: Unknown OS type 'x\\x1b[2J'");
  EXPECT_EQ(lines[5], "error (0x80004005)");
}

TEST_F(RunnerTest, PassesTheTimeoutToEveryAttempt) {
  script({"", ""});
  std::string command = "list vms", output;
  vm.vbm_popen(command, output, "list", false, false, 0, false);
  // The first call has put the prefix into this string, so it is set afresh before it is used
  // again.
  command = "list vms";
  vm.vbm_popen(command, output, "list", false, false, 45, false);
  // 0 (a long operation) is bounded too: a hung VBoxManage must not hold
  // the job for ever.
  EXPECT_EQ(runner.timeouts,
            (std::vector<unsigned int>{VBOX_LONG_COMMAND_TIMEOUT, 45}));
}

// The ceiling of long operations may be lowered from the environment, and
// only lowered; anything else leaves it and says so.
TEST_F(RunnerTest, TheLongCommandCeilingComesFromTheEnvironment) {
  // The edges of the range: 3600 is taken and 3601 refused, as are zero, an empty value, a sign
  // and trailing letters. The value of twenty nines is too large for 64 bits and must be refused
  // rather than wrap round to something small.
  struct CASE {
    const char* value;  // nullptr: not set
    unsigned int expected;
    const char* logged;
  } cases[] = {
      {nullptr, VBOX_LONG_COMMAND_TIMEOUT, nullptr},
      {"60", 60, "Long VirtualBox commands bounded at 60 seconds"},
      {"3600", 3600, "bounded at 3600 seconds"},
      {"3601", VBOX_LONG_COMMAND_TIMEOUT, "Ignored ORVANE_LONG_COMMAND_TIMEOUT=\"3601\""},
      {"99999999999999999999", VBOX_LONG_COMMAND_TIMEOUT, "Ignored"},
      {"0", VBOX_LONG_COMMAND_TIMEOUT, "Ignored"},
      {"", VBOX_LONG_COMMAND_TIMEOUT, "Ignored"},
      {"-5", VBOX_LONG_COMMAND_TIMEOUT, "Ignored"},
      {"60s", VBOX_LONG_COMMAND_TIMEOUT, "Ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(VBOX_LONG_COMMAND_TIMEOUT_VARIABLE, c.value, 1);
    } else {
      unsetenv(VBOX_LONG_COMMAND_TIMEOUT_VARIABLE);
    }
    // Each row needs a new VM, since the ceiling that was read stays with the object and would
    // carry over to the next row.
    STUB_VM v;
    RECORDING_RUNNER r;
    v.test_set_runner(&r);
    LOG_CAPTURE log;
    // The variable is read at this call, not when a command runs, so it has to come before the
    // first command that passes 0.
    v.read_long_command_timeout();
    std::string command = "snapshot \"x\" take tavri_1", output;
    v.vbm_popen(command, output, "snapshot", false, false, 0, false);
    // The second command passes its own timeout and must keep it: the ceiling replaces a timeout
    // of 0 and nothing else here.
    command = "list vms";
    v.vbm_popen(command, output, "list", false, false, 45, false);
    EXPECT_EQ(r.timeouts, (std::vector<unsigned int>{c.expected, 45}));
    bool found = false;
    for (const auto& line : log.messages()) {
      // The expected text is tested for nullptr first, because std::string::find must not be
      // handed a null pointer.
      found = found || (c.logged && line.find(c.logged) != std::string::npos);
    }
    EXPECT_EQ(found, c.logged != nullptr);
  }
  // The environment belongs to the whole process, so the last row's value is removed for the tests
  // that follow.
  unsetenv(VBOX_LONG_COMMAND_TIMEOUT_VARIABLE);
}

// The first attempt is locked and the second succeeds, so each file must hold two entries although
// the caller sees a single result of 0.
TEST_F(RunnerTest, TracesEveryAttemptAndListsItForReplay) {
  script({kLockedOutput, "fine\n"});
  std::string command = "startvm \"tavri_x\" --type headless ", output;
  EXPECT_EQ(vm.vbm_popen(command, output, "start", false, false, 45, true), 0);
  const std::string line =
      "VBoxManage -q startvm \"tavri_x\" --type headless ";
  // The command ends in a blank of its own, which the replay file keeps. Every attempt adds one
  // line, so a retried command appears twice.
  EXPECT_EQ(slot.read("vbox_replay.txt"), line + "\n" + line + "\n");
  // The time and the number in parentheses differ from run to run, so they are matched by shape
  // and the rest of the record literally.
  const std::string stamp =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\): ";
  // Puts a backslash before each character special to a regular expression, $& standing for the
  // character found. Without it "(0x80bb0007)" would be read as a group and the literal
  // parentheses would not match.
  std::string escaped = std::regex_replace(
      line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  std::string locked = std::regex_replace(
      std::string(kLockedOutput), std::regex(R"([.^$|()\[\]{}*+?\\])"),
      R"(\$&)");
  // The exit code in the trace is the result worked out from the text, not the status of the
  // process: the scripted reply reported no failure, yet -2135228409 is expected. The output is
  // followed by one more line end, which leaves a blank line between records.
  std::regex record(stamp + "\nCommand: " + escaped +
                    "\nExit Code: -2135228409\nOutput:\n" + locked + "\n" +
                    stamp + "\nCommand: " + escaped +
                    "\nExit Code: 0\nOutput:\nfine\n\n");
  EXPECT_TRUE(std::regex_match(slot.read("vbox_trace.txt"), record))
      << slot.read("vbox_trace.txt");
}

// A failure with retries asked for gives the trace several chances to be written, and still
// neither file may appear.
TEST_F(RunnerTest, WithoutLogTraceNoFilesAreWritten) {
  script({"error (0x1)\n"});
  std::string command = "list vms", output;
  vm.vbm_popen(command, output, "list", false, true, 45, false);
  EXPECT_EQ(slot.read("vbox_trace.txt"), "<missing>");
  EXPECT_EQ(slot.read("vbox_replay.txt"), "<missing>");
}

// Directories are used rather than permission bits, because opening a directory for writing fails
// for root too, so the test holds whichever user runs it.
TEST_F(RunnerTest, AnUnwritableSlotNeverFailsACommand) {
  // A directory where the trace file should be.
  mkdir("vbox_trace.txt", 0700);
  mkdir("vbox_replay.txt", 0700);
  script({"ok\n"});
  std::string command = "list vms", output;
  EXPECT_EQ(vm.vbm_popen(command, output, "list", true, true, 45, true), 0);
  EXPECT_EQ(output, "ok\n");
}

TEST_F(RunnerTest, ATimedOutAttemptIsLoggedAndTraced) {
  script({"started\n"});
  // script() takes texts only, so the failure is patched into the reply it has just added. The
  // text stays, as from a command that printed something before it was killed.
  runner.replies.back().result = ERR_TIMEOUT;
  std::string command = "list hostinfo ", output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "host info", true, false, 45, true),
            ERR_TIMEOUT);
  auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Error in host info for VM: -182");
  EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: -182\n"),
            std::string::npos);
  // One line in the replay file shows that a timeout is not retried unless the caller asks for it.
  EXPECT_EQ(slot.read("vbox_replay.txt"), "VBoxManage -q list hostinfo \n");
}

// Quoting adds no quotes of its own, which is why the empty string stays empty: the caller
// supplies the double quotes. Blanks and single quotes are left alone as they mean nothing special
// inside those, while the double quote, backslash, dollar sign and backquote each get a backslash.
TEST(VbmQuote, EscapesWhatTheShellWouldInterpretInDoubleQuotes) {
  EXPECT_EQ(vbm_quote(""), "");
  EXPECT_EQ(vbm_quote("plain /path with blanks'"), "plain /path with blanks'");
  EXPECT_EQ(vbm_quote("a\"b\\c$d`e"), "a\\\"b\\\\c\\$d\\`e");
}

// Real processes: a stand-in VBoxManage first on the search path.
class ShellRunnerThroughVbmPopen : public testing::Test {
 protected:
  ShellRunnerThroughVbmPopen() {
    // getenv returns a null pointer for an unset variable, and a std::string must not be made from
    // that. The value is also copied, because the setenv below may invalidate the pointer.
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (slot.path + ":" + old_path_).c_str(), 1);
  }
  // This runs before the slot member is destroyed, so the search path no longer names the
  // directory by the time it is removed.
  ~ShellRunnerThroughVbmPopen() override {
    setenv("PATH", old_path_.c_str(), 1);
  }
  // The file has to be made executable separately, since a stream creates it without execute
  // permission. Until this has been called the slot holds no VBoxManage and the rest of the search
  // path would be used.
  void fake_vboxmanage(const std::string& body) {
    slot.write("VBoxManage", "#!/bin/sh\n" + body);
    chmod((slot.path + "/VBoxManage").c_str(), 0755);
  }

  TEMP_SLOT slot;
  // No recording runner is set on this VM, so its commands really pass through the shell.
  STUB_VM vm;

 private:
  std::string old_path_;
};

TEST_F(ShellRunnerThroughVbmPopen, ValuesReachVBoxManageAsOneArgument) {
  // Printing each argument in its own brackets shows where the shell split the command line; a
  // plain echo of them all would hide it.
  fake_vboxmanage("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  // Holds the four characters that vbm_quote escapes, single quotes, blanks and a two-byte UTF-8
  // letter. Unquoted, $HOME and `id` would be replaced by the shell and the comparison would fail.
  const std::string value = "/slots/Jos\xC3\xA9 \"q\" back\\slash $HOME `id` 'x'";
  std::string command = "showvminfo \"" + vbm_quote(value) + "\" ", output;
  EXPECT_EQ(vm.vbm_popen(command, output, "VM state", true, false, 45, false),
            0);
  EXPECT_EQ(output, "[-q]\n[showvminfo]\n[" + value + "]\n");
}

TEST_F(ShellRunnerThroughVbmPopen, MessagesInEnglishCharacterTypeKept) {
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so one set to
  // an empty value would show as empty and fail the test.
  fake_vboxmanage(
      "echo \"all=${LC_ALL-unset} msg=${LC_MESSAGES-unset} "
      "ctype=${LC_CTYPE-unset} language=${LANGUAGE-unset}\"\n");
  // LC_ALL overrides the single categories, so setting LC_MESSAGES alone would have no effect. The
  // expected result is that LC_ALL is gone and its value has moved to LC_CTYPE, so the treatment
  // of non-ASCII text stays.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  std::string command = "--version ", output;
  int rc = vm.vbm_popen(command, output, "version check", true, false, 45,
                        false);
  // Removed before the results are checked, so that the changed locale cannot reach later tests.
  unsetenv("LC_ALL");
  unsetenv("LANGUAGE");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(output,
            "all=unset msg=C ctype=de_DE.UTF-8 language=unset\n");
}

// Also a step that logs no error of its own says that it hung, and how
// long it was waited for.
TEST_F(ShellRunnerThroughVbmPopen, AHungVBoxManageIsCutOffAtTheTimeout) {
  // The sleep of 30 seconds is far longer than the timeout of 1, so the test cannot pass by the
  // command ending by itself. With exec the sleep takes the place of the script's shell instead of
  // running as its child.
  fake_vboxmanage("echo waiting; exec sleep 30\n");
  std::string command = "list vms", output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "list", false, false, 1, true),
            ERR_TIMEOUT);
  // What was printed before the cut-off is kept for the caller, though the result says that it is
  // not an answer.
  EXPECT_EQ(output, "waiting\n");
  EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: -182"),
            std::string::npos);
  // The whole log is compared: the message about giving up is wanted although errors are not to be
  // logged, and nothing else may come with it.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Command given up after 1 s without an "
                                      "answer: VBoxManage -q list vms"}));
}

// Without VBoxManage nothing may count as done: not a registration, not a
// VM, not a checkpoint.
TEST_F(ShellRunnerThroughVbmPopen, AMissingVBoxManageFailsTheOperations) {
  setenv("PATH", slot.path.c_str(), 1);  // no VBoxManage on it
  // The operations may wait between retries, and on this clock that costs no real time. The clock
  // is local, so it has to be uninstalled before the test returns.
  VIRTUAL_CLOCK clock;
  test_set_clock(&clock);
  // The real class is needed, as the stub records operations such as create_vm instead of running
  // their commands.
  vboxmanage::VBOX_VM real;
  real.vm_master_name = real.vm_name = "tavri_x";
  real.set_vm_cpu_count("1");
  real.image_filename = "vm_image.vdi";
  LOG_CAPTURE log;
  // A missing program must not look like a missing VM: ERR_NOT_FOUND from here would make run() go
  // on to register or create one.
  int registered = real.is_registered();
  int created = real.create_vm();
  int snapshot = real.create_snapshot(60);
  auto lines = log.messages();
  test_set_clock(nullptr);
  EXPECT_EQ(registered, ERR_EXEC);
  EXPECT_EQ(created, ERR_EXEC);
  EXPECT_EQ(snapshot, ERR_EXEC);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Could not start VBoxManage (No such file or directory): "
                      "VBoxManage -q showvminfo \"tavri_x\" --machinereadable "),
            lines.end());
  // -148 is ERR_EXEC as it appears in the trace, so a failed start leaves a record as well.
  EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: -148"),
            std::string::npos);
}

TEST_F(ShellRunnerThroughVbmPopen, AVBoxManageKilledByASignalIsAFailure) {
  // The text breaks off at "(0x", which by itself would be read as code 0, a success. The script
  // kills its own shell through $$, and the signal has to win over that text.
  fake_vboxmanage("echo 'Snapshot taken (0x'; kill -KILL $$\n");
  std::string command = "snapshot \"x\" take tavri_1", output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "create new snapshot", true, false,
                         0, false),
            ERR_CAUGHT_SIGNAL);
  auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Command killed by signal 9 (Killed): "
                      "VBoxManage -q snapshot \"x\" take tavri_1");
}

TEST_F(ShellRunnerThroughVbmPopen, ErrorCodeInRealOutput) {
  // The message goes to standard error, so this also checks that both streams are read. showvminfo
  // is a query whose exit status is ignored, hence the result can come only from the code in the
  // text.
  fake_vboxmanage(
      "echo 'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND "
      "(0x80bb0001), component X' >&2; exit 1\n");
  std::string command = "showvminfo \"x\" ", output;
  EXPECT_EQ(vm.vbm_popen(command, output, "VM state", false, false, 45,
                         false),
            static_cast<int>(0x80BB0001u));
}

}  // namespace

namespace {

// The CPU count stands unquoted in a command line: digits only.
TEST(VmCpuCount, OnlyADecimalNumberIsTaken) {
  STUB_VM vm;
  const char* taken[] = {"1", "2", "32", "48"};
  for (const char* count : taken) {
    EXPECT_EQ(vm.set_vm_cpu_count(count), 0) << count;
    EXPECT_EQ(vm.vm_cpu_count, count);
  }
  // A check with strtol would let " 2", "+2" and "2.5" pass in part, so every character must be a
  // digit. Values with a blank or a semicolon could otherwise add an option or a second command.
  const char* refused[] = {"", "2 4", "2;touch X", "2 --memory 1", " 2", "-1",
                           "+2", "2.5", "\"2\""};
  for (const char* count : refused) {
    SCOPED_TRACE(count);
    // Set beforehand to show that a refused value leaves the earlier count in place.
    vm.vm_cpu_count = "4";
    LOG_CAPTURE log;
    EXPECT_EQ(vm.set_vm_cpu_count(count), ERR_INVALID_PARAMETER);
    auto lines = log.messages();
    EXPECT_EQ(vm.vm_cpu_count, "4");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Refused CPU count \"" + std::string(count) +
                            "\": not a decimal number.");
  }
}

// ---- The launch sequence, clean-up and the floppy channel ----

struct RunCase {
  const char* name;
  std::map<std::string, int> results;
  bool machine_file;
  bool register_only;
  bool online;
  bool restore;
  int expected;
  std::vector<std::string> calls;
};

// ERR_NOT_FOUND leads to registering a machine file, or to creating the VM once a stale holder of
// the disk is gone. A timeout or an unreachable service postpones the launch, a lock is returned
// as it is, and any other answer goes on as if registered. Register-only ends before the poll;
// otherwise a running VM is powered off, a snapshot restored if asked, and the result of start
// returned.
TEST(VmRecordRun, FollowsTheLaunchSequence) {
  const int locked = kLocked;
  const RunCase cases[] = {
      {"registration check timed out", {{"is_registered", ERR_TIMEOUT}},
       false, false, false, false, VBOX_LAUNCH_POSTPONED, {"is_registered"}},
      {"already registered", {{"start", 7}}, false, false, false, false, 7,
       {"is_registered", "poll(0)", "start"}},
      {"machine file left", {{"is_registered", ERR_NOT_FOUND}}, true, false,
       false, false, 0, {"is_registered", "register_vm", "poll(0)", "start"}},
      {"registering fails",
       {{"is_registered", ERR_NOT_FOUND}, {"register_vm", -5}}, true, false,
       false, false, -5, {"is_registered", "register_vm"}},
      {"nothing left", {{"is_registered", ERR_NOT_FOUND}}, false, false, false,
       false, 0,
       {"is_registered", "is_disk_image_registered", "create_vm", "poll(0)",
        "start"}},
      {"stale VM holds the disk",
       {{"is_registered", ERR_NOT_FOUND}, {"is_disk_image_registered", 1}},
       false, false, false, false, 0,
       {"is_registered", "is_disk_image_registered", "deregister_stale_vm",
        "create_vm", "poll(0)", "start"}},
      {"stale VM cannot be removed",
       {{"is_registered", ERR_NOT_FOUND},
        {"is_disk_image_registered", 1},
        {"deregister_stale_vm", -3}},
       false, false, false, false, -3,
       {"is_registered", "is_disk_image_registered", "deregister_stale_vm"}},
      {"creating fails", {{"is_registered", ERR_NOT_FOUND}, {"create_vm", -9}},
       false, false, false, false, -9,
       {"is_registered", "is_disk_image_registered", "create_vm"}},
      {"register only, registered", {}, false, true, false, false, ERR_FOPEN,
       {"is_registered"}},
      {"register only, created", {{"is_registered", ERR_NOT_FOUND}}, false,
       true, false, false, ERR_FOPEN,
       {"is_registered", "is_disk_image_registered", "create_vm"}},
      {"left running", {}, false, false, true, false, 0,
       {"is_registered", "poll(0)", "poweroff", "start"}},
      {"left running, will not stop", {{"poweroff", -1}}, false, false, true,
       false, ERR_PROCESS_DIDN_T_EXIT, {"is_registered", "poll(0)", "poweroff"}},
      {"restore", {}, false, false, false, true, 0,
       {"is_registered", "poll(0)", "restore_snapshot", "start"}},
      {"restore fails", {{"restore_snapshot", -4}}, false, false, false, true,
       -4, {"is_registered", "poll(0)", "restore_snapshot"}},
      {"registration locked", {{"is_registered", locked}}, false, false,
       false, false, locked, {"is_registered"}},
      {"service unreachable", {{"is_registered", kUnreachable}}, false, false,
       false, false, VBOX_LAUNCH_POSTPONED, {"is_registered"}},
      {"other registration error goes on", {{"is_registered", kRpcGone}}, false,
       false, false, false, 0, {"is_registered", "poll(0)", "start"}},
      {"undetermined answer goes on", {{"is_registered", 1}}, false, false,
       false, false, 0, {"is_registered", "poll(0)", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEMP_SLOT slot;
    STUB_VM vm;
    vm.vm_master_name = "tavri_0123456789abcdef";
    if (c.machine_file) {
      // The machine file counts only in a folder and under a name both equal to the master name,
      // relative to the working directory.
      slot.write("tavri_0123456789abcdef/tavri_0123456789abcdef.vbox", "<x/>");
    }
    vm.results = c.results;
    vm.register_only = c.register_only;
    // This is what the poll will find, not what the VM believes beforehand: run() learns of a VM
    // left running from its own poll.
    vm.poll_online = c.online;
    EXPECT_EQ(vm.run(c.restore), c.expected);
    EXPECT_EQ(vm.calls, c.calls);
    // A launch that worked leaves vm_name equal to the master name. Failed launches are left out,
    // since they may stop before it is set.
    if (c.expected == 0) {
      EXPECT_EQ(vm.vm_name, vm.vm_master_name);
    }
  }
}

// Start-up's answer serves the launch: a hung VirtualBox is waited for
// once, and a kept answer serves one launch only.
TEST(VmRecordRun, AKeptRegistrationAnswerIsUsedOnce) {
  TEMP_SLOT slot;
  STUB_VM vm;
  vm.vm_master_name = "tavri_x";
  // The kept timeout stands in for the question itself: the launch is postponed and no call at all
  // is recorded, not even is_registered.
  vm.keep_registration_answer(ERR_TIMEOUT);
  EXPECT_EQ(vm.run(false), VBOX_LAUNCH_POSTPONED);
  EXPECT_TRUE(vm.calls.empty());
  // The timeout above is used up, so a new answer has to be kept. This launch follows the
  // not-found path and again skips is_registered.
  vm.keep_registration_answer(ERR_NOT_FOUND);
  EXPECT_EQ(vm.run(false), 0);
  EXPECT_EQ(vm.calls, (std::vector<std::string>{"is_disk_image_registered",
                                                "create_vm", "poll(0)",
                                                "start"}));
  // The stub's list grows over launches, so it is emptied to make front() the first call of the
  // third one, which must ask again.
  vm.calls.clear();
  EXPECT_EQ(vm.run(false), 0);
  EXPECT_EQ(vm.calls.front(), "is_registered");
}

TEST(VmRecordRun, TheClientAskingToStopKeepsTheVmFromStarting) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which ? "no heartbeat" : "quit request");
    TEMP_SLOT slot;
    STUB_VM vm;
    vm.vm_master_name = "tavri_x";
    (which ? tavri_status.no_heartbeat : tavri_status.quit_request) = 1;
    int rc = vm.run(false);
    // The status is global, so both flags are cleared before the checks and whatever their
    // outcome.
    tavri_status.no_heartbeat = 0;
    tavri_status.quit_request = 0;
    EXPECT_EQ(rc, VBOX_LAUNCH_POSTPONED);
    // The request is looked at after the poll and before the start: the list ends with poll(0),
    // and the launch counts as postponed rather than failed.
    EXPECT_EQ(vm.calls, (std::vector<std::string>{"is_registered", "poll(0)"}));
  }
}

// A restart finds its VM registered: the channel to the guest must be
// there all the same, or the guest never gets its message.
TEST(VmRecordRun, AVmSetUpEarlierGetsItsFloppyChannel) {
  TEMP_SLOT slot;
  STUB_VM vm;
  vm.vm_master_name = "tavri_x";
  vm.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy_0.img";
  // Old content in the image must not be mistaken for a message or hide the new one, so the file
  // starts out full of other bytes.
  slot.write("vm_floppy_0.img", std::string(28672, 'x'));  // last run's
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(vm.floppy_channel && vm.floppy_channel->ready());
  std::string message = "<app_init_data/>";
  EXPECT_EQ(vm.write_floppy(message), 0);
  // The second object opens the same file from the other end. It has to keep the data, or the
  // host's message would be wiped before it is read.
  FloppyIONS::FloppyIO guest("vm_floppy_0.img", FloppyIONS::F_NOCREATE |
                                                    FloppyIONS::F_KEEPDATA |
                                                    FloppyIONS::F_GUESTSIDE);
  std::string got;
  // receive returns the number of bytes in the message, so a success is not 0 here, unlike
  // write_floppy.
  EXPECT_EQ(guest.receive(&got), static_cast<int>(message.size()));
  EXPECT_EQ(got, message);
}

// get_scratch_directory returns 1 when there is a directory and 0 when there is none, the reverse
// of the calls where 0 means success. It reads what the last parse of init_data.xml left behind,
// so each change to the file needs a new parse.
TEST(VmRecordDirectories, ScratchIsInTheProjectDirectory) {
  TEMP_SLOT slot;
  slot.write("init_data.xml",
             "<app_init_data>\n<project_dir>/projects/example.org_x</project_dir>"
             "\n</app_init_data>\n");
  ASSERT_EQ(tavri_parse_init_data_file(), 0);
  std::string dir;
  EXPECT_EQ(VBOX_BASE::get_scratch_directory(dir), 1);
  EXPECT_EQ(dir, "/projects/example.org_x/scratch");
  // No project directory, or one too long to read: nothing to share, never
  // "/scratch" at the host's root.
  for (const std::string& project :
       {std::string(), "<project_dir>/" + std::string(300, 'p') + "</project_dir>"}) {
    slot.write("init_data.xml", "<app_init_data>\n" + project + "\n</app_init_data>\n");
    // Parsing may print messages about such a file; they are caught and dropped to keep the test's
    // output readable.
    testing::internal::CaptureStderr();
    ASSERT_EQ(tavri_parse_init_data_file(), 0);
    testing::internal::GetCapturedStderr();
    // A value left from before would look like a usable directory, so the call must empty the
    // string when it returns 0.
    dir = "x";
    EXPECT_EQ(VBOX_BASE::get_scratch_directory(dir), 0) << project;
    EXPECT_EQ(dir, "");
  }
  // What was parsed outlives the slot, so the file is removed and parsed once more while the slot
  // is still the working directory. Otherwise later tests would see this project directory.
  unlink("init_data.xml");
  testing::internal::CaptureStderr();
  tavri_parse_init_data_file();  // back to no init data
  testing::internal::GetCapturedStderr();
}

// The poll comes first because the object does not yet know that the VM runs, and without it the
// power-off would be left out. The failures scripted for both later steps must not stop the
// clean-up, and the 1 in deregister_vm(1) stands for deleting the media.
TEST(VmRecordCleanup, PowersOffRemovesWithMediaAndWaits) {
  VIRTUAL_CLOCK clock;
  test_set_clock(&clock);
  STUB_VM vm;
  vm.poll_online = true;  // running, though nobody has polled it yet
  vm.results["poweroff"] = -1;  // results are ignored
  vm.results["deregister_vm"] = -1;
  double t0 = dtime();
  vm.cleanup();
  // The wait passes on the virtual clock, so the five seconds are measured without being spent.
  EXPECT_DOUBLE_EQ(dtime() - t0, 5.0);
  test_set_clock(nullptr);
  EXPECT_EQ(vm.calls,
            (std::vector<std::string>{"poll(0)", "poweroff",
                                      "deregister_vm(1)"}));
  EXPECT_TRUE(vm.online);
}

// Both the setting and an open channel are needed. The first two parts leave out one or both, and
// each call must then return 1 and leave the caller's text alone.
TEST(VmRecordFloppy, GuardsAndExchangesMessages) {
  TEMP_SLOT slot;
  STUB_VM vm;
  std::string data = "unchanged";
  EXPECT_EQ(vm.read_floppy(data), 1);
  vm.enable_floppyio = true;
  EXPECT_EQ(vm.read_floppy(data), 1);
  EXPECT_EQ(vm.write_floppy(data), 1);
  EXPECT_EQ(data, "unchanged");

  std::string image = slot.path + "/vm_floppy.img";
  vm.floppy_channel.reset(new FloppyIONS::FloppyIO(image.c_str(), 0));
  ASSERT_TRUE(vm.floppy_channel->ready());
  vm.enable_floppyio = false;
  EXPECT_EQ(vm.read_floppy(data), 1);
  EXPECT_EQ(vm.write_floppy(data), 1);
  EXPECT_EQ(data, "unchanged");

  vm.enable_floppyio = true;
  std::string env = "USER=volunteer";
  EXPECT_EQ(vm.write_floppy(env), 0);
  FloppyIONS::FloppyIO guest(image.c_str(), FloppyIONS::F_NOCREATE |
                                                FloppyIONS::F_KEEPDATA |
                                                FloppyIONS::F_GUESTSIDE);
  std::string got;
  EXPECT_EQ(guest.receive(&got), static_cast<int>(env.size()));
  EXPECT_EQ(got, env);
  // The same image carries messages both ways, so the answer from the guest's end is read by the
  // host without opening anything anew.
  guest.send("from the guest");
  EXPECT_EQ(vm.read_floppy(data), 0);
  EXPECT_EQ(data, "from the guest");
}

// ---- Logs and failure signatures ----

class VmLogs : public testing::Test {
 protected:
  // The log readers build their paths from the master name, here tavri_x/Logs inside the slot.
  VmLogs() { vm.vm_master_name = "tavri_x"; }
  TEMP_SLOT slot;
  STUB_VM vm;
};

TEST_F(VmLogs, TailDropsThePartialFirstLineOnlyWhenCut) {
  // 20,000 bytes of numbered 10-byte lines.
  std::string big;
  for (int i = 0; big.size() < 20000; ++i) {
    char line[16];
    snprintf(line, sizeof(line), "%09d\n", i);
    big += line;
  }
  slot.write("tavri_x/Logs/VBox.log", big);
  std::string log;
  EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
  std::string tail = big.substr(big.size() - 8192);
  EXPECT_EQ(log, tail.substr(tail.find('\n') + 1));

  // The file of 100 bytes is far below the limit, so its first line is whole and must stay.
  slot.write("tavri_x/Logs/VBox.log", std::string(99, 'a') + "\n");
  EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(log, std::string(99, 'a') + "\n");

  // Close enough to the limit to count as cut.
  std::string near = "first\n" + std::string(8100, 'b') + "\n";
  // The file has 6 + 8101 = 8107 bytes, 85 below the limit, and still loses its first line. A file
  // just short of the limit may therefore come back without a line that was complete.
  slot.write("tavri_x/Logs/VBox.log", near);
  EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(log, std::string(8100, 'b') + "\n");

  // One line longer than the limit and without a line end: no whole line is left after the cut, so
  // the result is empty rather than a fragment.
  slot.write("tavri_x/Logs/VBox.log", std::string(9000, 'c'));
  EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(log, "");

  // Without the tail option the limit is ignored and the file comes back complete, partial lines
  // included.
  EXPECT_EQ(vm.get_vm_log(log, false, 8192), 0);
  EXPECT_EQ(log, std::string(9000, 'c'));
}

TEST_F(VmLogs, ReadersFindTheirFilesAndLeaveTheTextWhenMissing) {
  std::string log = "kept";
  // The trace reader reports a missing file while the other three return 0 for it. What they share
  // is that the caller's text is left as it was, so 0 does not prove that something was read.
  EXPECT_EQ(vm.get_trace_log(log, true, 8192), ERR_NOT_FOUND);
  EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(vm.get_startup_log(log, true, 8192), 0);
  vm.virtualbox_home_directory = slot.path + "/home";
  EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
  EXPECT_EQ(log, "kept");

  slot.write("vbox_trace.txt", "trace\n");
  slot.write("tavri_x/Logs/VBoxStartup.log", "startup\n");
  slot.write("home/VBoxSVC.log", "service\n");
  EXPECT_EQ(vm.get_trace_log(log, true, 8192), 0);
  EXPECT_EQ(log, "trace\n");
  EXPECT_EQ(vm.get_startup_log(log, false, 0), 0);
  EXPECT_EQ(log, "startup\n");
  EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
  EXPECT_EQ(log, "service\n");
}

TEST_F(VmLogs, GuestLogLinesAreEchoedOnceInTimeOrder) {
  // A line is echoed only if its time is later than the last one echoed. Hence the second line
  // stamped 1.000100 and the one at 1.5 after 2.0 are dropped, as is the one without a stamp. The
  // last line has no line end and may still be growing, so it has to wait.
  slot.write("tavri_x/Logs/VBox.log",
             "00:00:01.000100 VMMDev: Guest Log: booting\n"
             "00:00:01.000200 Other line\n"
             "00:00:01.000100 VMMDev: Guest Log: same stamp\n"
             "00:00:02.000000 VMMDev: Guest Log: 50% done %s %n\n"
             "garbage Guest Log: no stamp\n"
             "00:00:01.500000 VMMDev: Guest Log: out of order\n"
             "00:00:03.000000 VMMDev: Guest Log: partial");
  {
    LOG_CAPTURE log;
    vm.dump_vmguestlog_entries();
    auto lines = log.messages();
    EXPECT_EQ(lines, (std::vector<std::string>{"Guest Log: booting",
                                                "Guest Log: 50% done %s %n"}));
  }
  // The mark stands at the last line echoed, not at the unfinished one at 3 seconds. Had it moved
  // on, that line would be taken for an old one in the next dump and lost.
  EXPECT_EQ(vm.vm_log_timestamp.seconds, 2);
  // The log is read again from its start, so the mark alone keeps the first two lines from being
  // echoed twice. The last stamp has zero minutes and seconds, so the hours must count in the
  // comparison.
  slot.write("tavri_x/Logs/VBox.log",
             "00:00:01.000100 VMMDev: Guest Log: booting\n"
             "00:00:02.000000 VMMDev: Guest Log: 50% done %s %n\n"
             "00:00:03.000000 VMMDev: Guest Log: partial now whole\n"
             "01:00:00.000000 VMMDev: Guest Log: an hour on\n");
  LOG_CAPTURE log;
  vm.dump_vmguestlog_entries();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Guest Log: partial now whole",
                                      "Guest Log: an hour on"}));
}

TEST_F(VmLogs, AGuestLineCannotForgeALogLine) {
  // A bare carriage return followed by text shaped like a log prefix would overwrite the real
  // prefix on a terminal. In guest lines even the tab is spelled out.
  slot.write("tavri_x/Logs/VBox.log",
             "00:00:01.000000 VMMDev: Guest Log: done\r2026-12-24 10:00:00 "
             "(1): Job finished\n"
             "00:00:02.000000 VMMDev: Guest Log: \x1b[2J\x7f\x01\tend\n");
  // Standard error is read raw here, since the point is the line structure that reaches the log
  // file, prefix included.
  testing::internal::CaptureStderr();
  vm.dump_vmguestlog_entries();
  std::string out = testing::internal::GetCapturedStderr();
  // Two lines, each the wrapper's own, with the guest's controls spelled out.
  std::vector<std::string> lines;
  // Collects only text that ends in a line feed; the count checked below would therefore also
  // catch a line that was split in two.
  for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos;
       pos = end + 1) {
    lines.push_back(out.substr(pos, end - pos));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  const std::string expected[] = {
      "Guest Log: done\\x0d2026-12-24 10:00:00 (1): Job finished",
      "Guest Log: \\x1b[2J\\x7f\\x01\\x09end"};
  for (int i = 0; i < 2; ++i) {
    // The first "): " closes the log's own prefix. The guest's text contains the same three
    // characters, but further on, so the search from the front finds the right one.
    size_t mark = lines[i].find("): ");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(lines[i].substr(mark + 3), expected[i]);
  }

  // The same in the dump of the execution log; VirtualBox's lines, tabs
  // and all, are copied as written.
  slot.write("tavri_x/Logs/VBox.log",
             "00:00:00.500000 VirtualBox\tVM starting\n"
             "00:00:01.000000 VMMDev: Guest Log: done\r2026-12-24 10:00:00 "
             "(1): Job finished\n"
             "00:00:02.000000 VMMDev: Guest Log: cut\x1b");
  testing::internal::CaptureStderr();
  // The last guest line has no line end in the file, and the expected text has one, so the next
  // heading cannot be joined to it. The tab in VirtualBox's own line stays a tab.
  vm.dump_hypervisor_logs(true);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("\n    VM Execution Log:\n\n"
                     "00:00:00.500000 VirtualBox\tVM starting\n"
                     "00:00:01.000000 VMMDev: Guest Log: done\\x0d2026-12-24 "
                     "10:00:00 (1): Job finished\n"
                     "00:00:02.000000 VMMDev: Guest Log: cut\\x1b\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

// The exit code and the logs are independent: a non-zero code is printed even when logs are not
// asked for, and a code of 0 prints nothing. With logs, the order is system, execution, startup,
// trace.
TEST_F(VmLogs, HypervisorLogsAreDumpedWithTheExitCode) {
  vm.virtualbox_home_directory = slot.path;
  slot.write("VBoxSVC.log", "SVC\n");
  slot.write("tavri_x/Logs/VBox.log", "EXEC\n");
  slot.write("tavri_x/Logs/VBoxStartup.log", "STARTUP\n");
  slot.write("vbox_trace.txt", "TRACE\n");

  testing::internal::CaptureStderr();
  vm.dump_hypervisor_logs(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  vm.exit_code = 1;
  testing::internal::CaptureStderr();
  vm.dump_hypervisor_logs(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n    VM Exit Code: 1 (0x1)\n\n");

  vm.exit_code = 0;
  testing::internal::CaptureStderr();
  vm.dump_hypervisor_logs(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n    Hypervisor System Log:\n\nSVC\n\n    VM Execution Log:\n\n"
            "EXEC\n\n    VM Startup Log:\n\nSTARTUP\n\n    VM Trace Log:\n\n"
            "TRACE\n");
}

// The clean-up deletes the VM's folder, logs and all, before a failed job
// dumps its logs: they are copied into the slot first, and read from there.
TEST_F(VmLogs, CleanUpKeepsTheVmLogsForTheDumpAndTheSlot) {
  // The override deletes the folder as the real command would, then lets the stub record the call.
  // The object hides the fixture's vm, which is why the master name is set again below.
  class REMOVED_VM : public STUB_VM {
   public:
    int deregister_vm(bool delete_media) override {
      std::error_code ec;
      std::filesystem::remove_all(vm_master_name, ec);  // as --delete does
      return STUB_VM::deregister_vm(delete_media);
    }
  } vm;
  vm.vm_master_name = "tavri_x";
  slot.write("tavri_x/Logs/VBox.log", "00:00:01.000 Process ID: 42\n");
  slot.write("tavri_x/Logs/VBoxStartup.log", "STARTUP\n");
  VIRTUAL_CLOCK clock;
  test_set_clock(&clock);
  vm.cleanup();
  test_set_clock(nullptr);
  EXPECT_EQ(vm.calls.back(), "deregister_vm(1)");
  // A fatal check that the originals are gone, so what the dump prints later can come only from
  // the copies in vbox_logs.
  ASSERT_EQ(slot.read("tavri_x/Logs/VBox.log"), "<missing>");
  EXPECT_EQ(slot.read("vbox_logs/VBox.log"), "00:00:01.000 Process ID: 42\n");
  EXPECT_EQ(slot.read("vbox_logs/VBoxStartup.log"), "STARTUP\n");

  testing::internal::CaptureStderr();
  vm.dump_hypervisor_logs(true);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("    VM Execution Log:\n\n00:00:01.000 Process ID: 42\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("    VM Startup Log:\n\nSTARTUP\n"), std::string::npos)
      << out;
}

// A missing screenshot is no error: the call returns 0 and prints nothing.
TEST_F(VmLogs, ScreenshotIsDumpedAsBase64WithItsDigest) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.dump_screenshot(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The length is given so that exactly these eight bytes are written. They become twelve Base64
  // characters, one of them padding, and the digest is taken over the bytes themselves, not over
  // the encoded text.
  slot.write("vbox_screenshot.png", std::string("\x89PNG\r\n\x1a\n", 8));
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.dump_screenshot(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nScreen Shot Information (Base64 Encoded PNG):\n"
            "MD5 Signature: " +
                md5_string(std::string("\x89PNG\r\n\x1a\n", 8)) +
                "\nData: iVBORw0KGgo=\n\n");
}

TEST_F(VmLogs, MachineFileMustBeNamedAfterTheVm) {
  EXPECT_FALSE(vm.is_vm_machine_configuration_available());
  // A machine file under another name in the right folder must not count, or run() would try to
  // register a VM that is not its own.
  slot.write("tavri_x/other.vbox", "<x/>");
  EXPECT_FALSE(vm.is_vm_machine_configuration_available());
  slot.write("tavri_x/tavri_x.vbox", "<x/>");
  EXPECT_TRUE(vm.is_vm_machine_configuration_available());
}

TEST(VmFailureSignatures, EachCheckKnowsItsTexts) {
  // The values are used as indexes: their order must stay the same as that of the calls in the
  // array below.
  enum { kDisabled, kInUse, kNone, kPowerup, kHostMemory, kGuestMemory };
  const std::pair<const char*, int> cases[] = {
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", kDisabled},
      {"VERR_SVM_DISABLED", kDisabled},
      {"VERR_VMX_MSR_VMXON_DISABLED", kDisabled},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", kDisabled},
      {"VERR_VMX_MSR_VMX_DISABLED", kDisabled},
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", kDisabled},
      {"VERR_VMX_MSR_LOCKING_FAILED", kDisabled},
      {"VERR_VMX_IN_VMX_ROOT_MODE", kInUse},
      {"VERR_SVM_IN_USE", kInUse},
      {"VERR_VMX_NO_VMX", kNone},
      {"VERR_SVM_NO_SVM", kNone},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", kPowerup},
      {"VERR_EM_NO_MEMORY", kHostMemory},
      {"VERR_NO_MEMORY", kHostMemory},
      {"EXIT_OUT_OF_MEMORY", kGuestMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    STUB_VM vm;
    // The checks read this string and no file, so it is filled directly.
    vm.vm_log_tail = std::string("00:00:01.0 rc=") + c.first + " seen\n";
    // All six checks run for each text, and exactly the one at the expected index may be true.
    // This also catches a text that one check shares with another.
    bool got[] = {vm.is_logged_failure_vm_extensions_disabled(),
                  vm.is_logged_failure_vm_extensions_in_use(),
                  vm.is_logged_failure_vm_extensions_not_supported(),
                  vm.is_logged_failure_vm_powerup(),
                  vm.is_logged_failure_host_out_of_memory(),
                  vm.is_logged_failure_guest_job_out_of_memory()};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], i == c.second) << i;
  }
  STUB_VM clean;
  // The words "Power up failed" are not enough: without the vrc part and the code the power-up
  // check must stay false.
  clean.vm_log_tail = "all fine, Power up failed (rc=E_FAIL)";
  EXPECT_FALSE(clean.is_logged_failure_vm_powerup());
}

// The guest writes its own lines into the VM log; only the guest's memory
// check may believe them.
TEST(VmFailureSignatures, TheGuestsLinesMakeNoHostDiagnosis) {
  const char* texts[] = {
      "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_IN_USE", "VERR_VMX_NO_VMX",
      "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
      "VERR_NO_MEMORY", "EXIT_OUT_OF_MEMORY"};
  // The list opens with a line from VirtualBox itself that holds no signature, so the guest's
  // lines are not simply the whole text.
  std::string guest_lines = "00:00:01.000000 VirtualBox VM starting\n";
  for (const char* t : texts) {
    // Each guest line also carries a carriage return followed by a made-up stamp and the
    // signature. A check that took it for a line end would believe the second half to be
    // VirtualBox's own line.
    guest_lines += std::string("00:00:02.000000 VMMDev: Guest Log: rc=") + t +
                   "\r00:00:02.000001 " + t + "\n";
  }
  struct Case {
    const char* name;
    std::string tail;
    bool host;  // the five host checks
  } cases[] = {
      {"guest lines only", guest_lines, false},
      {"guest lines only, the last without its line end",
       guest_lines + "00:00:03.000000 VMMDev: Guest Log: VERR_SVM_DISABLED",
       false},
  };
  // The second case ends in a guest line without a line end, which a search for complete lines
  // could wrongly treat as the host's. The guest memory check stays true because
  // EXIT_OUT_OF_MEMORY is among the texts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STUB_VM vm;
    vm.vm_log_tail = c.tail;
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_disabled());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_in_use());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_not_supported());
    EXPECT_FALSE(vm.is_logged_failure_vm_powerup());
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    EXPECT_TRUE(vm.is_logged_failure_guest_job_out_of_memory());
  }

  // VirtualBox's own line among them is still seen, also as the last
  // line, also without its line end.
  for (const char* end : {"\n", ""}) {
    STUB_VM vm;
    vm.vm_log_tail = guest_lines +
                     "00:00:04.000000 HM: HMR3Init: rc=VERR_SVM_DISABLED" +
                     end;
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_disabled());
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    // The host's line now comes first, so leaving out the guest's lines may not depend on where
    // they stand.
    vm.vm_log_tail = "00:00:04.000000 PGM: VERR_NO_MEMORY\n" + guest_lines;
    EXPECT_TRUE(vm.is_logged_failure_host_out_of_memory());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_disabled());
  }
}

TEST(VmRecordText, SanitizeFormatDoublesPercentSigns) {
  STUB_VM vm;
  // Every percent sign is doubled, also those already in pairs: four become eight, so printing the
  // text as a format gives back the original.
  std::string text = "100% of %s%%";
  vm.sanitize_format(text);
  EXPECT_EQ(text, "100%% of %%s%%%%");
}

// ---- Host helpers ----

TEST(VmRecordVersion, NewerIsStrictlyGreaterAsATriple) {
  struct Case {
    const char* installed;
    int major, minor, release;
    bool newer;
  };
  // The parts are compared as numbers from the left: 4.3.0 is newer than 4.2.99 since the minor
  // part decides, and 10.0.0 is newer than 9.9.9, which a comparison of text would get wrong. An
  // unreadable version is not newer than even 0.0.0.
  const Case cases[] = {
      {"4.3.0", 4, 3, 0, false},  {"4.3.0", 4, 2, 99, true},
      {"4.3.0", 5, 0, 0, false},  {"5.0.0", 4, 3, 99, true},
      {"5.1.26", 5, 1, 25, true}, {"5.1.26", 5, 2, 0, false},
      {"10.0.0", 9, 9, 9, true},  {"Unknown", 0, 0, 0, false},
      {"", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    STUB_VM vm;
    vm.virtualbox_version_raw = c.installed;
    EXPECT_EQ(vm.is_virtualbox_version_newer(c.major, c.minor, c.release),
              c.newer)
        << c.installed << " vs " << c.major << "." << c.minor << "."
        << c.release;
  }
}

TEST(VmRecordDirectories, SlotDirectoryHasNoLengthLimit) {
  TEMP_SLOT slot;
  std::string deep;
  // Twelve parts of 41 characters make 492. With the slot's own path in front the total passes
  // 500, so a fixed buffer of a few hundred bytes would cut it.
  for (int i = 0; i < 12; ++i) deep += std::string(40, 'd' ) + "/";
  slot.write(deep + "marker", "");
  ASSERT_EQ(chdir(deep.c_str()), 0);
  STUB_VM vm;
  std::string dir = "stale";
  EXPECT_EQ(vm.get_slot_directory(dir), 1);
  // The working directory is reported with symbolic links resolved, and the temporary directory
  // may be reached through one, so the expected path is resolved in the same way.
  char real[4096];
  ASSERT_NE(realpath(slot.path.c_str(), real), nullptr);
  EXPECT_EQ(dir, std::string(real) + "/" + deep.substr(0, deep.size() - 1));
  EXPECT_GT(dir.size(), 500u);
}

TEST(VmRecordDirectories, RemovedSlotDirectoryIsReportedAndEmpty) {
  TEMP_SLOT slot;
  slot.write("gone/x", "");
  // Entered first and deleted afterwards, so the process stands in a directory that has no path
  // any more and asking for it fails. The slot still gets back, as it kept an absolute path.
  ASSERT_EQ(chdir("gone"), 0);
  std::filesystem::remove_all(slot.path + "/gone");
  STUB_VM vm;
  std::string dir = "stale";
  LOG_CAPTURE log;
  // 0 means failure here, and the old text must be gone so that no caller builds paths from a
  // stale directory.
  EXPECT_EQ(vm.get_slot_directory(dir), 0);
  EXPECT_EQ(dir, "");
  auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("slot directory"), std::string::npos);
}

TEST(VmRecordLaunchers, ServiceIsNeverStartedFrontEndIsForked) {
  TEMP_SLOT slot;
  STUB_VM vm;
  // The service launcher must report a failure without starting anything; only the front end below
  // gets a process.
  EXPECT_EQ(vm.launch_vboxsvc(), ERR_EXEC);

  vm.vm_name = "tavri_x";
  EXPECT_EQ(vm.launch_vboxvm(), 0);
  // Checked before waiting, because waitpid treats 0 and negative numbers as groups of children
  // instead of one process.
  ASSERT_GT(vm.vm_pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(vm.vm_pid, &status, 0), vm.vm_pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The launch itself returned 0 because the fork worked. That the program could not be run shows
  // only in the child, which ends with the error number as its exit status.
  EXPECT_EQ(WEXITSTATUS(status), ENOENT);  // no front end in the slot
  EXPECT_EQ(slot.read("vbox_replay.txt"),
            "VboxHeadless.exe --startvm tavri_x --vrde config\n");
  // The trace is written for the launch, so it shows 0 although the child later failed.
  EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: 0\nOutput:\n\n"),
            std::string::npos);
}

}  // namespace
