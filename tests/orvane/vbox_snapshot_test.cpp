// SPDX-License-Identifier: LGPL-3.0-or-later
// Snapshots and the screenshot of the VBoxManage VM record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/orvane/vm_control_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The quotes are part of the value: expected and recorded commands are compared as whole strings,
// so the shell quoting of the VM name has to match too.
const char kVmArg[] = "\"tavri_0123456789abcdef\"";

// Adds nothing after args, so the trailing space in calls such as snapshot_line("list ") is part
// of the exact text a test expects.
std::string snapshot_line(const std::string& args) {
  return "VBoxManage -q snapshot " + std::string(kVmArg) + " " + args;
}

// `snapshot list` of three checkpoints, the last one current.
const char kThreeSnapshots[] =
    "   Name: tavri_60 (UUID: 11111111-aaaa)\n"
    "      Name: tavri_120 (UUID: 22222222-bbbb)\n"
    "         Name: tavri_180 (UUID: 33333333-cccc) *\n";

using SnapshotTest = VmControlTest;

// The older snapshots stay: the checkpoint file does not name the new one
// yet (the driver cleans up once it does).
TEST_F(SnapshotTest, CheckpointPausesTakesResumesAndNamesTheNewOne) {
  // Scripted before the call because create_snapshot ends with a showvminfo query; suspended and
  // online are checked after that answer.
  vm_state("running");
  LOG_CAPTURE log;
  EXPECT_EQ(vm.create_snapshot(3600.9), 0);
  // The same name, without quotes, goes into the take command below, so the two must stay in step.
  EXPECT_EQ(vm.snapshot_taken, "tavri_3600");
  EXPECT_EQ(log.messages(),
            (Lines{"Creating new snapshot for VM.", "Checkpoint completed."}));
  // The order matters: pause, take, resume, then the state query. Comparing the whole list also
  // proves that no list or delete command was sent. The timeouts are indexed like the commands, so
  // index 1 further down is the take.
  EXPECT_EQ(runner.commands,
            (Lines{line("controlvm \"tavri_0123456789abcdef\" pause"),
                   snapshot_line("take tavri_3600"),
                   line("controlvm \"tavri_0123456789abcdef\" resume"),
                   line("showvminfo \"tavri_0123456789abcdef\" "
                        "--machinereadable ")}));
  // A snapshot of a big VM takes long: the long commands' limit.
  EXPECT_EQ(runner.timeouts[1], VBOX_LONG_COMMAND_TIMEOUT);
  EXPECT_FALSE(vm.suspended);
  EXPECT_TRUE(vm.online);
}

// The fraction is cut off, not rounded: 59.999 gives 59 and 0.4 gives 0. The thirty-day case,
// 86400 * 30 = 2592000, shows that a large number is written out digit by digit and not in
// exponent form.
TEST_F(SnapshotTest, SnapshotNumberIsTheWholeElapsedSeconds) {
  const struct {
    double elapsed;
    const char* name;
  } cases[] = {{3600.9, "tavri_3600"}, {0.4, "tavri_0"}, {59.999, "tavri_59"},
               {86400.0 * 30, "tavri_2592000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, front() would keep returning the first case's take, tavri_3600, in each later
    // round.
    runner.commands.clear();
    vm.create_snapshot(c.elapsed);
    EXPECT_EQ(runner.matching("take").front(),
              snapshot_line(std::string("take ") + c.name));
  }
}

TEST_F(SnapshotTest, AFailedSnapshotLeavesTheVmPausedAndTheOldOnes) {
  runner.reply("take", failure_output());
  LOG_CAPTURE log;
  EXPECT_EQ(vm.create_snapshot(120), kFailure);
  // Retried like every failure of this command.
  EXPECT_EQ(runner.matching("take").size(), 6u);
  // The failure returns before the resume, which is why suspended is still true below. A caller
  // that wants the VM to go on must resume it itself.
  EXPECT_TRUE(runner.matching("resume").empty());
  EXPECT_TRUE(runner.matching("list").empty());
  EXPECT_TRUE(vm.suspended);
  Lines messages = log.messages();
  EXPECT_EQ(messages.front(), "Creating new snapshot for VM.");
  // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
  // text after the prefix is left open. Index 1 puts the first error right behind the opening
  // message.
  EXPECT_EQ(messages[1].rfind("Error in create new snapshot for VM: ", 0), 0u);
}

// Both calls answer 0 here, so a 0 does not prove that a snapshot was taken or restored.
TEST_F(SnapshotTest, DisabledCheckpointsIssueNoCommand) {
  vm.disable_automatic_checkpoints = true;
  LOG_CAPTURE log;
  EXPECT_EQ(vm.create_snapshot(3600), 0);
  EXPECT_EQ(vm.restore_snapshot(), 0);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(runner.commands.empty());
}

// One list command is read, then each UUID found in it gets its own delete, from the bottom of the
// list up. The snapshot marked with * is skipped unless delete_active is set: for the three
// checkpoints, false deletes 2222 and then 1111, while true starts with 3333.
TEST_F(SnapshotTest, CleanupDeletesStaleSnapshotsLastListedFirst) {
  struct Case {
    const char* name;
    std::string list;
    bool delete_active;
    Lines deleted;  // UUIDs, in order
  };
  // The odd inputs fix the parser's limits. A line counts only if it ends in a newline, so u2 in
  // the unterminated list is not deleted. A UUID ends at the closing parenthesis or, lacking one,
  // at the end of its line. Lists without any UUID lead to no deletion and still return 0.
  const Case cases[] = {
      {"keep current", kThreeSnapshots, false,
       {"22222222-bbbb", "11111111-aaaa"}},
      {"delete all", kThreeSnapshots, true,
       {"33333333-cccc", "22222222-bbbb", "11111111-aaaa"}},
      {"current in the middle",
       "   Name: a (UUID: u1)\n      Name: b (UUID: u2) *\n"
       "      Name: c (UUID: u3)\n",
       false,
       {"u3", "u1"}},
      {"no snapshots", "This machine does not have any snapshots\n", true, {}},
      {"descriptions have no UUID",
       "   Name: a (UUID: u1)\n   Description:\nfirst one\n"
       "   Name: b (UUID: u2) *\n",
       false,
       {"u1"}},
      {"last line without newline is not looked at",
       "   Name: a (UUID: u1)\n   Name: b (UUID: u2)", true, {"u1"}},
      {"UUID without closing parenthesis",
       "   Name: a (UUID: u1\n", true, {"u1"}},
      {"empty list", "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies outlive a round, so the previous case's list has to go before the next one is
    // scripted.
    runner.replies.clear();
    runner.commands.clear();
    runner.reply("list", c.list);
    EXPECT_EQ(vm.cleanup_snapshots(c.delete_active), 0);
    Lines expected{snapshot_line("list ")};
    for (const auto& uuid : c.deleted) {
      expected.push_back(snapshot_line("delete \"" + uuid + "\" "));
    }
    EXPECT_EQ(runner.commands, expected);
  }
}

TEST_F(SnapshotTest, ListedUuidsReachVBoxManageAsOneArgument) {
  // The UUID comes from command output and ends up inside double quotes, where the quote, $,
  // backquote and backslash keep a meaning for the shell. Each gets a backslash: a"b$c`d\e becomes
  // a\"b\$c\`d\\e.
  runner.reply("list", "   Name: x (UUID: a\"b$c`d\\e)\n");
  EXPECT_EQ(vm.cleanup_snapshots(true), 0);
  EXPECT_EQ(runner.commands.back(),
            snapshot_line("delete \"a\\\"b\\$c\\`d\\\\e\" "));
}

TEST_F(SnapshotTest, AFailedDeletionStopsTheCleanup) {
  runner.reply("list", kThreeSnapshots);
  // The pattern takes in the word delete and the opening quote, so the list command and the other
  // two deletions still succeed. With delete_active false this is the first deletion, with true it
  // is the second, after 3333.
  runner.reply("delete \"22222222", failure_output());
  for (bool delete_active : {false, true}) {
    SCOPED_TRACE(delete_active);
    runner.commands.clear();
    LOG_CAPTURE log;
    EXPECT_EQ(vm.cleanup_snapshots(delete_active), kFailure);
    Lines deletes = runner.matching("delete");
    ASSERT_FALSE(deletes.empty());
    // Not retried, and the older snapshot is left for the next clean-up.
    EXPECT_EQ(deletes.back(), snapshot_line("delete \"22222222-bbbb\" "));
    EXPECT_TRUE(runner.matching("11111111").empty());
    // At the end of a job nobody needs to read about it.
    bool logged = false;
    for (const auto& m : log.messages()) {
      if (m.rfind("Error in delete stale snapshot for VM: ", 0) == 0) {
        logged = true;
      }
    }
    // With delete_active set, the return code is the only sign of the failure.
    EXPECT_EQ(logged, !delete_active);
  }
}

TEST_F(SnapshotTest, AFailedListIsReturned) {
  runner.reply("list", failure_output());
  EXPECT_EQ(vm.cleanup_snapshots(false), kFailure);
  // A single command: unlike a failed take, a failed list is not repeated, and its output leads to
  // no deletion.
  EXPECT_EQ(runner.commands, Lines{snapshot_line("list ")});
}

TEST_F(SnapshotTest, RestoreGoesBackToTheCurrentSnapshot) {
  {
    LOG_CAPTURE log;
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(log.messages(), (Lines{"Restore from previously saved snapshot.",
                                     "Restore completed."}));
    EXPECT_EQ(runner.commands, Lines{snapshot_line("restorecurrent ")});
    EXPECT_EQ(runner.timeouts, std::vector<unsigned int>{VBOX_LONG_COMMAND_TIMEOUT});
  }
  runner.commands.clear();
  runner.reply("restorecurrent", failure_output());
  LOG_CAPTURE log;
  EXPECT_EQ(vm.restore_snapshot(), kFailure);
  // One command means the restore is not retried, unlike the take.
  EXPECT_EQ(runner.commands.size(), 1u);
  EXPECT_NE(log.messages().back(), "Restore completed.");
}

// The snapshot the checkpoint file names is restored, not a newer current
// one; when it cannot be, the current one is as before.
TEST_F(SnapshotTest, RestoreGoesBackToTheCheckpointsSnapshot) {
  vm.snapshot_to_restore = "tavri_24";
  {
    LOG_CAPTURE log;
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(log.messages(), (Lines{"Restore from previously saved snapshot.",
                                     "Restore completed."}));
    EXPECT_EQ(runner.commands, Lines{snapshot_line("restore \"tavri_24\" ")});
  }
  runner.commands.clear();
  // The space and quote after restore keep this pattern from matching restorecurrent, so only the
  // restore by name fails and the fallback can succeed, giving the 0 below.
  runner.reply("restore \"", failure_output());
  LOG_CAPTURE log;
  EXPECT_EQ(vm.restore_snapshot(), 0);
  EXPECT_EQ(runner.commands, (Lines{snapshot_line("restore \"tavri_24\" "),
                                    snapshot_line("restorecurrent ")}));
  EXPECT_EQ(log.messages().back(), "Restore completed.");
}

// What VirtualBox answers for a VM without snapshots: no code, exit 1. The
// VM would start from its disk as if restored.
TEST_F(SnapshotTest, RestoreWithoutASnapshotFails) {
  runner.reply_exit("restorecurrent",
                    "This machine does not have any snapshots\n", 1);
  LOG_CAPTURE log;
  // Any nonzero result will do; the test does not tie callers to a particular code.
  EXPECT_NE(vm.restore_snapshot(), 0);
  EXPECT_NE(log.messages().back(), "Restore completed.");
}

using ScreenshotTest = VmControlTest;

TEST_F(ScreenshotTest, WakesTheScreenThenCapturesIntoTheSlot) {
  vm.enable_screenshots_on_error = true;
  vm.virtualbox_version_raw = "5.0.1";
  LOG_CAPTURE log;
  EXPECT_EQ(vm.capture_screenshot(), 0);
  EXPECT_EQ(log.messages(),
            (Lines{"Capturing screenshot.", "Screenshot completed."}));
  std::string slot_dir;
  vm.get_slot_directory(slot_dir);
  // The key press must precede the capture, or the picture could show a blanked screen. The single
  // sleep counted below runs on the scripted clock, so the test does not really wait.
  EXPECT_EQ(runner.commands,
            (Lines{line("controlvm \"tavri_0123456789abcdef\" "
                        "keyboardputscancode 39"),
                   line("controlvm \"tavri_0123456789abcdef\" screenshotpng \"" +
                        slot_dir + "/vbox_screenshot.png\"")}));
  EXPECT_EQ(clock.sleeps, 1);
}

TEST_F(ScreenshotTest, ASlotPathWithShellCharactersStaysOneArgument) {
  vm.enable_screenshots_on_error = true;
  std::string odd = slot.path + "/a \"b\" $c `d` \\e";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  // The screenshot path follows the current directory, so entering the odd directory is what puts
  // its characters into the command.
  ASSERT_EQ(chdir(odd.c_str()), 0);
  vm.capture_screenshot();
  ASSERT_EQ(chdir(slot.path.c_str()), 0);
  EXPECT_EQ(runner.commands.back(),
            line("controlvm \"tavri_0123456789abcdef\" screenshotpng \"" +
                 slot.path +
                 "/a \\\"b\\\" \\$c \\`d\\` \\\\e/vbox_screenshot.png\""));
}

// The version must be above 5.0.0 itself: 5.0.0 is refused, 5.0.1 accepted, and text that is no
// version counts as too old. Skipping is no error, so the result is 0 either way; two commands
// mean key press plus capture.
TEST_F(ScreenshotTest, OnlyWhenAskedForAndOnVirtualBoxNewerThan5) {
  struct Case {
    bool enabled;
    const char* version;
    bool captured;
  };
  const Case cases[] = {
      {true, "5.0.0", false}, {true, "4.3.40", false}, {true, "Unknown", false},
      {false, "7.0.14", false}, {true, "5.0.1", true},   {true, "7.0.14", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    runner.commands.clear();
    vm.enable_screenshots_on_error = c.enabled;
    vm.virtualbox_version_raw = c.version;
    EXPECT_EQ(vm.capture_screenshot(), 0);
    EXPECT_EQ(runner.commands.size(), c.captured ? 2u : 0u);
  }
}

TEST_F(ScreenshotTest, AFailedCaptureIsReturnedAFailedKeyPressIsNot) {
  vm.enable_screenshots_on_error = true;
  runner.reply("keyboardputscancode", failure_output());
  EXPECT_EQ(vm.capture_screenshot(), 0);
  // The key press still fails in this second call, so the code returned comes from the capture
  // alone.
  runner.reply("screenshotpng", failure_output());
  EXPECT_EQ(vm.capture_screenshot(), kFailure);
}

}  // namespace
