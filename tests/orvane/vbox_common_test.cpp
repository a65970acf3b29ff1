#include "orvane/vbox_common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/time_util.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/recording_runner.h"
#include "tests/orvane/stub_vm.h"
#include "tests/orvane/temp_slot.h"

namespace {

constexpr int kLocked = static_cast<int>(0x80BB0007u);
constexpr int kUnreachable = static_cast<int>(0x80080005u);
constexpr int kRpcGone = static_cast<int>(0x800706BAu);

const char kLockedOutput[] =
    "VBoxManage: error: The machine 'tavri_x' is already locked for a "
    "session (or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
    "(0x80bb0007), component MachineWrap\n";

// The slot as working directory, a virtual clock and a recording runner.
class RunnerTest : public testing::Test {
 protected:
  RunnerTest() {
    test_set_clock(&clock);
    vm.test_set_runner(&runner);
  }
  ~RunnerTest() override { test_set_clock(nullptr); }

  // Scripts the outputs of successive attempts (the last one repeats).
  void script(const std::vector<std::string>& outputs) {
    runner.reply("VBoxManage", outputs.back());
    for (size_t i = outputs.size() - 1; i-- > 0;) {
      runner.reply("VBoxManage", outputs[i], 1);
    }
  }

  TEMP_SLOT slot;
  VIRTUAL_CLOCK clock;
  RECORDING_RUNNER runner;
  STUB_VM vm;
};

struct ResultCase {
  const char* output;
  int runner_result;
  int expected;
};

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    RECORDING_RUNNER r;
    r.reply("", c.output, -1, c.runner_result);
    vm.test_set_runner(&r);
    std::string command = "VBoxManage -q list vms", output = "stale";
    LOG_CAPTURE log;
    EXPECT_EQ(vm.vbm_popen_raw(command, output, 45), c.expected);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(r.commands, std::vector<std::string>{"VBoxManage -q list vms"});
    auto lines = log.messages();
    if (c.runner_result == ERR_FOPEN) {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(std::regex_match(
          lines[0], std::regex("vbm_popen popen failed! \\(-?[0-9]+\\)\\.")))
          << lines[0];
    }
  }
}

struct RetryCase {
  const char* name;
  std::vector<std::string> outputs;  // per attempt; the last repeats
  int runner_result;                 // of every attempt
  bool retry_failures;
  int expected;
  size_t attempts;
  double slept;
};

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
    for (size_t i = c.outputs.size() - 1; i-- > 0;) {
      r.reply("VBoxManage", c.outputs[i], 1, c.runner_result);
    }
    vm.test_set_runner(&r);
    std::string command = "showvminfo \"tavri_x\" --machinereadable ";
    std::string output;
    double t0 = dtime();
    LOG_CAPTURE log;
    EXPECT_EQ(vm.vbm_popen(command, output, "VM state", false,
                           c.retry_failures, 45, false),
              c.expected);
    EXPECT_EQ(r.commands.size(), c.attempts);
    EXPECT_DOUBLE_EQ(dtime() - t0, c.slept);
    EXPECT_EQ(command, "VBoxManage -q showvminfo \"tavri_x\" --machinereadable ");
    for (const auto& line : r.commands) EXPECT_EQ(line, command);
  }
}

TEST_F(RunnerTest, GivingUpLogsTheErrorWithEachNoteOnce) {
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
  EXPECT_EQ(output, kLockedOutput + notes);
  auto lines = log.messages();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Error in create for VM: -2135228409");
  EXPECT_EQ(lines[1], "Command:");
  EXPECT_EQ(lines[2], "VBoxManage -q createvm --name \"tavri_x\" ");
  EXPECT_EQ(lines[3], "Output:");
  EXPECT_EQ(lines[4], "VBoxManage: error: The machine 'tavri_x' is already "
                      "locked for a session (or being unlocked)");
}

TEST_F(RunnerTest, WithoutLogErrorNothingIsLoggedOrAppended) {
  script({kLockedOutput});
  std::string command = "list vms", output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "list", false, false, 45, false),
            kLocked);
  EXPECT_EQ(output, kLockedOutput);
  auto lines = log.messages();
  EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
}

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

TEST_F(RunnerTest, PassesTheTimeoutToEveryAttempt) {
  script({"", ""});
  std::string command = "list vms", output;
  vm.vbm_popen(command, output, "list", false, false, 0, false);
  command = "list vms";
  vm.vbm_popen(command, output, "list", false, false, 45, false);
  EXPECT_EQ(runner.timeouts, (std::vector<unsigned int>{0, 45}));
}

TEST_F(RunnerTest, TracesEveryAttemptAndListsItForReplay) {
  script({kLockedOutput, "fine\n"});
  std::string command = "startvm \"tavri_x\" --type headless ", output;
  EXPECT_EQ(vm.vbm_popen(command, output, "start", false, false, 45, true), 0);
  const std::string line =
      "VBoxManage -q startvm \"tavri_x\" --type headless ";
  EXPECT_EQ(slot.read("vbox_replay.txt"), line + "\n" + line + "\n");
  const std::string stamp =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\): ";
  std::string escaped = std::regex_replace(
      line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  std::string locked = std::regex_replace(
      std::string(kLockedOutput), std::regex(R"([.^$|()\[\]{}*+?\\])"),
      R"(\$&)");
  std::regex record(stamp + "\nCommand: " + escaped +
                    "\nExit Code: -2135228409\nOutput:\n" + locked + "\n" +
                    stamp + "\nCommand: " + escaped +
                    "\nExit Code: 0\nOutput:\nfine\n\n");
  EXPECT_TRUE(std::regex_match(slot.read("vbox_trace.txt"), record))
      << slot.read("vbox_trace.txt");
}

TEST_F(RunnerTest, WithoutLogTraceNoFilesAreWritten) {
  script({"error (0x1)\n"});
  std::string command = "list vms", output;
  vm.vbm_popen(command, output, "list", false, true, 45, false);
  EXPECT_EQ(slot.read("vbox_trace.txt"), "<missing>");
  EXPECT_EQ(slot.read("vbox_replay.txt"), "<missing>");
}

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
  EXPECT_EQ(slot.read("vbox_replay.txt"), "VBoxManage -q list hostinfo \n");
}

TEST(VbmQuote, EscapesWhatTheShellWouldInterpretInDoubleQuotes) {
  EXPECT_EQ(vbm_quote(""), "");
  EXPECT_EQ(vbm_quote("plain /path with blanks'"), "plain /path with blanks'");
  EXPECT_EQ(vbm_quote("a\"b\\c$d`e"), "a\\\"b\\\\c\\$d\\`e");
}

// Real processes: a stand-in VBoxManage first on the search path.
class ShellRunnerThroughVbmPopen : public testing::Test {
 protected:
  ShellRunnerThroughVbmPopen() {
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (slot.path + ":" + old_path_).c_str(), 1);
  }
  ~ShellRunnerThroughVbmPopen() override {
    setenv("PATH", old_path_.c_str(), 1);
  }
  void fake_vboxmanage(const std::string& body) {
    slot.write("VBoxManage", "#!/bin/sh\n" + body);
    chmod((slot.path + "/VBoxManage").c_str(), 0755);
  }

  TEMP_SLOT slot;
  STUB_VM vm;

 private:
  std::string old_path_;
};

TEST_F(ShellRunnerThroughVbmPopen, ValuesReachVBoxManageAsOneArgument) {
  fake_vboxmanage("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  const std::string value = "/slots/Jos\xC3\xA9 \"q\" back\\slash $HOME `id` 'x'";
  std::string command = "showvminfo \"" + vbm_quote(value) + "\" ", output;
  EXPECT_EQ(vm.vbm_popen(command, output, "VM state", true, false, 45, false),
            0);
  EXPECT_EQ(output, "[-q]\n[showvminfo]\n[" + value + "]\n");
}

TEST_F(ShellRunnerThroughVbmPopen, MessagesInEnglishCharacterTypeKept) {
  fake_vboxmanage(
      "echo \"all=${LC_ALL-unset} msg=${LC_MESSAGES-unset} "
      "ctype=${LC_CTYPE-unset} language=${LANGUAGE-unset}\"\n");
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  std::string command = "--version ", output;
  int rc = vm.vbm_popen(command, output, "version check", true, false, 45,
                        false);
  unsetenv("LC_ALL");
  unsetenv("LANGUAGE");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(output,
            "all=unset msg=C ctype=de_DE.UTF-8 language=unset\n");
}

TEST_F(ShellRunnerThroughVbmPopen, AHungVBoxManageIsCutOffAtTheTimeout) {
  fake_vboxmanage("echo waiting; exec sleep 30\n");
  std::string command = "list vms", output;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.vbm_popen(command, output, "list", true, false, 1, true),
            ERR_TIMEOUT);
  EXPECT_EQ(output, "waiting\n");
  EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: -182"),
            std::string::npos);
}

TEST_F(ShellRunnerThroughVbmPopen, ErrorCodeInRealOutput) {
  fake_vboxmanage(
      "echo 'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND "
      "(0x80bb0001), component X' >&2; exit 1\n");
  std::string command = "showvminfo \"x\" ", output;
  EXPECT_EQ(vm.vbm_popen(command, output, "VM state", false, false, 45,
                         false),
            static_cast<int>(0x80BB0001u));
}

}  // namespace
