// SPDX-License-Identifier: LGPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "orvane/command_runner.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/vm_commands_fixture.h"

namespace {

// VBoxManage prints its result codes as unsigned hex, but the methods under test return int, so
// both constants are cast to the same negative value. For example 0x80004005 becomes -2147467259,
// the number the failed registration test looks for in the log.
constexpr int kFileError = static_cast<int>(0x80BB0004u);
constexpr int kFail = static_cast<int>(0x80004005u);

// The hex code in parentheses is what callers are expected to get back: tests that feed this text
// to the runner compare the result with kFail.
const char kFailOutput[] =
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
    "component MachineWrap, interface IMachine\n";
// Carries the code that becomes kFileError. The disk look-up tests use it for a medium that
// VirtualBox cannot find.
const char kMissingMedium[] =
    "VBoxManage: error: Could not find file for the medium '/s/vm_image.vdi' "
    "(VERR_FILE_NOT_FOUND)\n"
    "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), "
    "component MediumWrap, interface IMedium, callee nsISupports\n";
// Differs from kUsedMedium by the absent "In use by VMs" line, which is how a free disk is told
// from one that is attached to a VM.
const char kUnusedMedium[] =
    "UUID:           5b1d8e0a-2f43-4c9e-9d3e-6a7b8c9d0e1f\n"
    "Parent UUID:    base\n"
    "State:          created\n"
    "Location:       /s/vm_image.vdi\n";
// Must stay equal to the first UUID in the "In use by VMs" line of kUsedMedium, because the stale
// VM tests expect exactly this value to be taken from that text.
const char kStaleUuid[] = "0f3c1c3e-6c1e-4d8f-9a6b-2b0f5b3c1d2e";
// The line names two UUIDs: the VM's own, then the one of the snapshot in square brackets. A
// parser that took the last one would address 1111aaaa-..., which is a snapshot and not a machine.
const char kUsedMedium[] =
    "UUID:           5b1d8e0a-2f43-4c9e-9d3e-6a7b8c9d0e1f\n"
    "Parent UUID:    base\n"
    "State:          created\n"
    "Location:       /s/vm_image.vdi\n"
    "In use by VMs:  tavri_old (UUID: 0f3c1c3e-6c1e-4d8f-9a6b-2b0f5b3c1d2e) "
    "[tavri_60 (UUID: 1111aaaa-0000-0000-0000-000000000000)]\n";

// Builds a forward from the three fields the tests care about; the other fields keep what the type
// gives them by default.
VBOX_PORT_FORWARD rule(int host, int guest, bool remote) {
  VBOX_PORT_FORWARD pf;
  pf.host_port = host;
  pf.guest_port = guest;
  pf.is_remote = remote;
  return pf;
}

// The commands of removal proper (snapshot clean-up left aside).
const std::vector<std::string> kRemoval = {
    "--nicbandwidthgroup1", "bandwidthctl", "storagectl", "unregistervm",
    "closemedium"};

class RegisterTest : public VM_COMMANDS_TEST {};

// The name is spoiled beforehand to show that register_vm() puts the master name back before it
// builds the command. The single timeout entry also proves that a success is sent once, with a
// limit of 45 seconds.
TEST_F(RegisterTest, RegistersTheMachineFileOfTheSlot) {
  vm.vm_name = "something else";
  LOG_CAPTURE log;
  EXPECT_EQ(vm.register_vm(), 0);
  std::vector<std::string> messages = log.messages();
  EXPECT_EQ(vm.vm_name, vm.vm_master_name);
  EXPECT_EQ(runner.commands,
            lines({"registervm \"<slot>/<vm>/<vm>.vbox\" "}));
  EXPECT_EQ(runner.timeouts, std::vector<unsigned int>{45});
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Register VM. (tavri_0123456789abcdef, slot#3)"),
            messages.end());
}

// The failure output answers every attempt, so the call uses up its tries: six commands are
// recorded, and the code parsed from the last output is returned and logged.
TEST_F(RegisterTest, FailedRegistrationIsRetriedAndHandedUp) {
  runner.reply("registervm", kFailOutput);
  LOG_CAPTURE log;
  EXPECT_EQ(vm.register_vm(), kFail);
  std::vector<std::string> messages = log.messages();
  EXPECT_EQ(runner.commands.size(), 6u);
  // rfind with position 0 matches at the start of the message only, so this is a prefix test. The
  // number is kFail printed as a signed int.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](auto& m) {
    return m.rfind("Error in register for VM: -2147467259", 0) == 0;
  }));
}

// Which media and controllers the job had, and what removal must send.
struct RemovalCase {
  // Becomes the last part of the test name, so it may hold only letters, digits and underscores
  // and must be unique within the table.
  const char* name;
  // iso, cache and floppy switch the job's media on. delete_media is handed to deregister_vm() and
  // decides whether closemedium gets "--delete".
  bool iso, cache, floppy, delete_media;
  // Goes into virtualbox_version_raw as text. It decides whether the bandwidth group commands are
  // expected.
  const char* version;
  // The commands in the order they must be sent, limited to the kinds listed in kRemoval. Snapshot
  // and status queries are therefore not part of it.
  std::vector<std::string> expected;
};

// GoogleTest finds this overload through the argument's type and uses it to show the parameter.
// Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class RemovalTest : public VM_COMMANDS_TEST,
                    public testing::WithParamInterface<RemovalCase> {};

// Sets the job up from the case, removes it and compares the filtered commands as an ordered list,
// so a swapped, missing or additional step fails the test.
TEST_P(RemovalTest, RemovesControllersThenTheVmThenTheMedia) {
  const RemovalCase& c = GetParam();
  vm.enable_isocontextualization = c.iso;
  // A file name is given only together with its switch, so a medium that is off has neither a flag
  // nor a name that could lead to a command.
  vm.iso_image_filename = c.iso ? "vm_isocontext.iso" : "";
  vm.enable_cache_disk = c.cache;
  vm.cache_disk_filename = c.cache ? "vm_cache.vdi" : "";
  vm.enable_floppyio = c.floppy;
  vm.floppy_image_filename = c.floppy ? "vm_floppy_3.img" : "";
  vm.virtualbox_version_raw = c.version;
  // Removal addresses the VM through vm_name, which may also hold the UUID of a stale VM. Here it
  // has to be the job's own name.
  vm.vm_name = vm.vm_master_name;

  EXPECT_EQ(vm.deregister_vm(c.delete_media), 0);
  EXPECT_EQ(recorded(kRemoval), lines(c.expected));
}

// The adapter is unbound first: VirtualBox keeps a group that is in use.
const char kUnbind[] = "modifyvm \"<vm>\" --nicbandwidthgroup1 none ";
// The group is named after the VM with "_net" appended. This must be the same name that
// set_network_usage() addresses when it changes the limit.
const char kBandwidth[] = "bandwidthctl \"<vm>\" remove \"<vm>_net\" ";
const char kDiskController[] =
    "storagectl \"<vm>\" --name \"Hard Disk Controller\" --remove ";
const char kFloppyController[] =
    "storagectl \"<vm>\" --name \"Floppy Controller\" --remove ";
// The "--delete" here belongs to the VM and is expected even where the media are kept. Whether the
// media files go is decided by the separate closemedium commands.
const char kDeleteVm[] = "unregistervm \"<vm>\" --delete ";

// The version boundary lies between 4.2.0 and 4.2.1: from 4.2.1 on the adapter is unbound and the
// group removed, while 4.2.0 and "Unknown" go straight to the disk controller. An ISO job closes
// the ISO and, if it has one, the cache disk, but never vm_image.vdi. So
// "IsoWithoutCacheOnUnknownVersion" ends with a single closemedium for the dvd.
INSTANTIATE_TEST_SUITE_P(
    Jobs, RemovalTest,
    testing::Values(
        RemovalCase{"DiskImageDeleted", false, false, false, true, "7.0.14",
                    {kUnbind, kBandwidth, kDiskController, kDeleteVm,
                     "closemedium disk \"<slot>/vm_image.vdi\" --delete "}},
        RemovalCase{"DiskImageAndFloppyKept", false, false, true, false,
                    "7.0.14",
                    {kUnbind, kBandwidth, kDiskController, kFloppyController, kDeleteVm,
                     "closemedium disk \"<slot>/vm_image.vdi\" ",
                     "closemedium floppy \"<slot>/vm_floppy_3.img\" "}},
        RemovalCase{"IsoCacheAndFloppyKept", true, true, true, false, "7.0.14",
                    {kUnbind, kBandwidth, kDiskController, kFloppyController, kDeleteVm,
                     "closemedium dvd \"<slot>/vm_isocontext.iso\" ",
                     "closemedium disk \"<slot>/vm_cache.vdi\" ",
                     "closemedium floppy \"<slot>/vm_floppy_3.img\" "}},
        RemovalCase{"IsoAndCacheDeletedOn4_2_0", true, true, false, true,
                    "4.2.0",
                    {kDiskController, kDeleteVm,
                     "closemedium dvd \"<slot>/vm_isocontext.iso\" --delete ",
                     "closemedium disk \"<slot>/vm_cache.vdi\" --delete "}},
        RemovalCase{"IsoWithoutCacheOnUnknownVersion", true, false, false,
                    true, "Unknown",
                    {kDiskController, kDeleteVm,
                     "closemedium dvd \"<slot>/vm_isocontext.iso\" --delete "}},
        RemovalCase{"BandwidthGroupFrom4_2_1", false, false, false, false,
                    "4.2.1",
                    {kUnbind, kBandwidth, kDiskController, kDeleteVm,
                     "closemedium disk \"<slot>/vm_image.vdi\" "}}),
    [](const testing::TestParamInfo<RemovalCase>& info) {
      // Names the instances after their case; otherwise GoogleTest would number them, and a
      // failure would show just an index.
      return info.param.name;
    });

// Removal is best effort: although VBoxManage fails throughout, the call returns 0 and goes
// through all its steps. The failure text also answers the check whether the VM is still there,
// and since that proves nothing, unregistervm is not repeated.
TEST_F(RegisterTest, RemovalDeletesSnapshotsFirstAndTriesEveryStep) {
  vm.vm_name = vm.vm_master_name;
  vm.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy_3.img";
  runner.reply("VBoxManage", kFailOutput);
  // This narrower reply has to win over the general failure above, so that removal sees a snapshot
  // to delete before it starts on the VM.
  runner.reply("snapshot", "   Name: tavri_60 (UUID: 1111aaaa-0000) *\n");
  LOG_CAPTURE log;
  EXPECT_EQ(vm.deregister_vm(true), 0);
  std::vector<std::string> messages = log.messages();

  // Snapshots go before anything else is taken apart.
  std::vector<std::string> snapshots = runner.matching(" snapshot ");
  ASSERT_FALSE(snapshots.empty());
  auto first_removal = std::find_if(
      runner.commands.begin(), runner.commands.end(),
      [](const std::string& c) { return c.find("--nicbandwidthgroup1") != c.npos; });
  // Needed before the comparison below: if the unbind command were missing, first_removal would be
  // the end iterator, and any snapshot command would count as coming before it.
  ASSERT_NE(first_removal, runner.commands.end());
  EXPECT_LT(std::find(runner.commands.begin(), runner.commands.end(),
                      snapshots.back()),
            first_removal);

  // Each failing step is tried once, unlogged, and the next still runs.
  EXPECT_EQ(recorded(kRemoval),
            lines({kUnbind, kBandwidth, kDiskController, kFloppyController, kDeleteVm,
                   "closemedium disk \"<slot>/vm_image.vdi\" --delete ",
                   "closemedium floppy \"<slot>/vm_floppy_3.img\" --delete "}));
  // Searches the whole message and not just its start, so a failure logged with some text in front
  // would be noticed too.
  for (const auto& m : messages) {
    EXPECT_EQ(m.find("Error in "), std::string::npos) << m;
  }
  const std::vector<std::string> expected_logs = {
      "Deregistering VM. (tavri_0123456789abcdef, slot#3)",
      "Removing network bandwidth throttle group from VM.",
      "Removing storage controller(s) from VM.",
      "Removing VM from VirtualBox.",
      "Removing virtual disk drive from VirtualBox.",
      "Removing virtual floppy disk from VirtualBox.",
  };
  // Walks the log once and moves on to the next expected line whenever the current one turns up.
  // Other messages may stand in between, but the order must hold: a line that comes too early is
  // passed over and leaves the count short.
  size_t at = 0;
  for (const auto& m : messages) {
    if (at < expected_logs.size() && m == expected_logs[at]) ++at;
  }
  // The streamed text is evaluated only when the check fails. The index is then below the size, so
  // expected_logs[at] stays in range.
  EXPECT_EQ(at, expected_logs.size()) << "missing: " << expected_logs[at];
}

// A removal that VirtualBox answers as it likes is checked: while the VM
// is still shown it is tried again, three times in all, a second apart.
TEST_F(RegisterTest, RemovalIsRetriedWhileTheVmIsStillShown) {
  // Has both the name line and the VM state, the kind of description that counts as proof that the
  // VM still exists.
  const std::string shown = "name=\"tavri_0123456789abcdef\"\nVMState=\"poweroff\"\n";
  // The answer that ends the retries: VirtualBox states that it knows no machine of that name.
  const std::string gone =
      "VBoxManage: error: Could not find a registered machine named "
      "'tavri_0123456789abcdef'\n"
      "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND "
      "(0x80bb0001), component VirtualBoxWrap\n";
  struct CASE {
    const char* name;
    // A value of 100 is far more than the three attempts can use up, so in that case the VM never
    // disappears.
    int shown_checks;  // checks that still show the VM, then it is gone
    size_t removals;
    bool logged;
  } cases[] = {
      {"removed at once", 0, 1, false},
      {"removed at the second try", 1, 2, false},
      {"never removed", 100, 3, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case starts with no recorded commands, so the counts below belong to
    // this case alone. The VM has to be pointed at it again in each pass.
    RECORDING_RUNNER r;
    vm.test_set_runner(&r);
    vm.vm_name = vm.vm_master_name;
    // The lasting answer is set first and the limited one after it. The limited one is used up
    // first: with shown_checks 1, the check after the first removal still shows the VM, and the
    // one after the second gets "gone".
    r.reply("showvminfo", gone);
    r.reply("showvminfo", shown, c.shown_checks);
    // Every removal answers as if done (exit 0, nothing printed).
    double t0 = dtime();
    LOG_CAPTURE log;
    EXPECT_EQ(vm.deregister_vm(true), 0);
    EXPECT_EQ(r.matching("unregistervm").size(), c.removals);
    // The pauses lie between the attempts, so one, two and three removals take 0, 1 and 2 seconds.
    // The comparison is exact and therefore relies on dtime() moving by nothing but these pauses.
    EXPECT_DOUBLE_EQ(dtime() - t0, (c.removals - 1) * 1.0);
    bool logged = false;
    for (const auto& m : log.messages()) {
      // find() == 0 asks for the text at the very start of the message. The flag is accumulated
      // because other messages are logged as well.
      logged = logged || m.find("ERROR: The VM is still registered after 3 "
                                "attempts to remove it") == 0;
    }
    EXPECT_EQ(logged, c.logged);
    // The media go in every case.
    EXPECT_EQ(r.matching("closemedium").size(), 1u);
  }
  // An answer that cannot tell (a failure, or no description of the VM)
  // is no reason to try again.
  for (const char* answer : {"", "VBoxManage: error: (0x80004005)\n"}) {
    RECORDING_RUNNER r;
    vm.test_set_runner(&r);
    r.reply("showvminfo", answer);
    EXPECT_EQ(vm.deregister_vm(true), 0);
    EXPECT_EQ(r.matching("unregistervm").size(), 1u) << answer;
  }
}

// The look-up of the disk yields the VM that holds it, and vm_name is switched to that VM's UUID,
// so the normal removal steps act on the stale VM instead of the job's own. The media are closed
// without "--delete", because the files belong to the job that is about to start.
TEST_F(RegisterTest, StaleVmHoldingTheDiskIsRemovedWithItsMediaKept) {
  vm.vm_name = vm.vm_master_name;
  vm.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy_3.img";
  runner.reply("showhdinfo", kUsedMedium);
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_EQ(vm.vm_name, kStaleUuid);
  EXPECT_EQ(runner.commands.front(),
            line("showhdinfo \"<slot>/vm_image.vdi\" "));
  // The commands are spelled out with the UUID since they must not contain the job's name. Even
  // the bandwidth group is derived from vm_name and becomes "<uuid>_net".
  const std::string stale = std::string("\"") + kStaleUuid + "\"";
  EXPECT_EQ(
      recorded(kRemoval),
      lines({"modifyvm " + stale + " --nicbandwidthgroup1 none ",
             "bandwidthctl " + stale + " remove \"" + kStaleUuid + "_net\" ",
             "storagectl " + stale + " --name \"Hard Disk Controller\" --remove ",
             "storagectl " + stale + " --name \"Floppy Controller\" --remove ",
             "unregistervm " + stale + " --delete ",
             "closemedium disk \"<slot>/vm_image.vdi\" ",
             "closemedium floppy \"<slot>/vm_floppy_3.img\" "}));
}

// An ISO job has no vm_image.vdi, so the cache disk is the medium that leads to the stale VM. The
// canned answer still gives vm_image.vdi as its location, and the last check shows that the
// commands use the configured file name and not that line.
TEST_F(RegisterTest, StaleVmOfAnIsoJobIsFoundThroughTheCacheDisk) {
  vm.enable_isocontextualization = true;
  vm.iso_image_filename = "vm_isocontext.iso";
  vm.enable_cache_disk = true;
  vm.cache_disk_filename = "vm_cache.vdi";
  runner.reply("showhdinfo", kUsedMedium);
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_EQ(vm.vm_name, kStaleUuid);
  EXPECT_EQ(runner.commands.front(),
            line("showhdinfo \"<slot>/vm_cache.vdi\" "));
  EXPECT_EQ(runner.matching("closemedium disk").size(), 1u);
  EXPECT_TRUE(runner.matching("vm_image.vdi").empty());
}

// With no VM holding the disk there is nothing to unregister. The medium is still closed, which
// drops it from VirtualBox's registry so that it can be attached anew, and vm_name keeps the job's
// name.
TEST_F(RegisterTest, UnattachedDiskIsOnlyClosed) {
  vm.vm_name = vm.vm_master_name;
  vm.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy_3.img";
  runner.reply("showhdinfo", kUnusedMedium);
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_EQ(vm.vm_name, vm.vm_master_name);
  EXPECT_EQ(runner.commands,
            lines({"showhdinfo \"<slot>/vm_image.vdi\" ",
                   "closemedium disk \"<slot>/vm_image.vdi\" ",
                   "closemedium floppy \"<slot>/vm_floppy_3.img\" "}));
}

// Unlike the plain disk above, a free cache disk is not closed: the look-up stays the only
// command.
TEST_F(RegisterTest, UnattachedCacheDiskOfAnIsoJobIsLeftAlone) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.cache_disk_filename = "vm_cache.vdi";
  runner.reply("showhdinfo", kUnusedMedium);
  EXPECT_EQ(vm.deregister_stale_vm(), 0);
  EXPECT_EQ(runner.commands.size(), 1u);
}

// Comparing the two sizes shows that every command sent was a look-up, however often it was tried.
// Nothing may be closed or removed when it is unknown who holds the disk.
TEST_F(RegisterTest, FailedDiskLookUpIsHandedUp) {
  runner.reply("showhdinfo", kMissingMedium);
  EXPECT_EQ(vm.deregister_stale_vm(), kFileError);
  EXPECT_EQ(runner.matching("showhdinfo").size(), runner.commands.size());
}

struct RegisteredCase {
  const char* name;
  // What the runner itself returns, apart from the text. A non-zero value such as ERR_TIMEOUT
  // means the command gave no usable answer.
  int runner_result;
  const char* output;
  // 0 stands for registered. ERR_NOT_FOUND is the clear "no", and any other value means that the
  // question could not be answered.
  int expected;
  // Whether the full report with arguments and output must appear in the log. It is independent of
  // the result: two cases return 0 and are logged all the same.
  bool logged;
};

void PrintTo(const RegisteredCase& c, std::ostream* os) { *os << c.name; }

class IsRegisteredTest : public VM_COMMANDS_TEST,
                         public testing::WithParamInterface<RegisteredCase> {};

// Gives showvminfo one canned answer and checks the result, the log and that the command was sent
// exactly once. Failures are not retried here, unlike in register_vm().
TEST_P(IsRegisteredTest, ReadsTheAnswerOfShowvminfo) {
  const RegisteredCase& c = GetParam();
  runner.reply("showvminfo", c.output, -1, c.runner_result);
  LOG_CAPTURE log;
  EXPECT_EQ(vm.is_registered(), c.expected);
  std::vector<std::string> messages = log.messages();

  const std::string command =
      line("showvminfo \"<vm>\" --machinereadable ");
  EXPECT_EQ(runner.commands, std::vector<std::string>{command});
  // The report quotes the result, the command and the raw output, so the text expected here is
  // built from the same parts, for example "Error in registration for VM: 0" for a missing name
  // line.
  const std::string error = "Error in registration for VM: " +
                            std::to_string(c.expected) + "\nArguments:\n" +
                            command + "\nOutput:\n" + c.output;
  // The report spans several lines. Joining the messages finds it whether it was logged in one
  // piece or line by line.
  std::string all;
  for (const auto& m : messages) all += m + "\n";
  EXPECT_EQ(all.find(error) != std::string::npos, c.logged) << all;
  // The runner's own error message is not wanted here.
  EXPECT_EQ(all.find("Error in registration detection"), std::string::npos);
}

// "OtherNameOnly" has the wanted name with one more character, so a plain prefix match would take
// the wrong VM for this one. Output without the right name line still returns 0 but is logged as
// odd. "Not found" is an ordinary answer and stays quiet, with or without the hex code, and a
// timeout is passed through unlogged.
INSTANTIATE_TEST_SUITE_P(
    Answers, IsRegisteredTest,
    testing::Values(
        RegisteredCase{"Registered", 0,
                       "name=\"tavri_0123456789abcdef\"\ngroups=\"/\"\n"
                       "VMState=\"poweroff\"\n",
                       0, false},
        RegisteredCase{"NameLineMissing", 0, "groups=\"/\"\n", 0, true},
        RegisteredCase{"OtherNameOnly", 0, "name=\"tavri_0123456789abcdef0\"\n",
                       0, true},
        RegisteredCase{"NotFound", 0,
                       "VBoxManage: error: Could not find a registered machine "
                       "named 'tavri_0123456789abcdef'\n"
                       "VBoxManage: error: Details: code "
                       "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
                       "VirtualBoxWrap\n",
                       ERR_NOT_FOUND, false},
        RegisteredCase{"NotFoundWithoutCode", 0,
                       "VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND\n",
                       ERR_NOT_FOUND, false},
        RegisteredCase{"OtherFailure", 0, kFailOutput, kFail, true},
        RegisteredCase{"TimedOut", ERR_TIMEOUT, "", ERR_TIMEOUT, false}),
    [](const testing::TestParamInfo<RegisteredCase>& info) {
      return info.param.name;
    });

struct DiskCase {
  const char* name;
  // Both must be set for the cache disk to be asked about; either one alone leaves a single query.
  bool iso, cache;
  // Two separate answers, so that a case can have the image missing and the cache disk known, or
  // the other way round.
  const char* image_output;
  const char* cache_output;
  bool expected;
  // The full list of commands in order. It shows whether the second query was left out and not
  // merely ignored.
  std::vector<std::string> commands;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskRegisteredTest : public VM_COMMANDS_TEST,
                           public testing::WithParamInterface<DiskCase> {};

TEST_P(DiskRegisteredTest, AsksAboutTheDiskThenTheCacheDisk) {
  const DiskCase& c = GetParam();
  vm.enable_isocontextualization = c.iso;
  vm.enable_cache_disk = c.cache;
  // Set in every case, even with the cache disk switched off, so that the switches decide about
  // the second query and not an empty name.
  vm.cache_disk_filename = "vm_cache.vdi";
  // The replies are chosen by file name, which ties each answer to its disk whatever the order of
  // the queries.
  runner.reply("vm_image.vdi", c.image_output);
  runner.reply("vm_cache.vdi", c.cache_output);
  EXPECT_EQ(vm.is_disk_image_registered(), c.expected);
  EXPECT_EQ(runner.commands, lines(c.commands));
}

const char kImageQuery[] = "showhdinfo \"<slot>/vm_image.vdi\" ";
const char kCacheQuery[] = "showhdinfo \"<slot>/vm_cache.vdi\" ";
// An answer without any error prefix or code. The medium is in the registry, but under another
// UUID, and has to count as not registered.
const char kMismatch[] =
    "State:          inaccessible\n"
    "Access Error:   UUID {d850} of the medium '/s/vm_image.vdi' does not "
    "match the value {1f88} stored in the media registry\n";

// In "IsoWithoutCacheDisk" and "CacheDiskWithoutIso" the cache disk would be reported as known. A
// query sent by mistake would therefore turn the result to true as well as lengthen the command
// list.
INSTANTIATE_TEST_SUITE_P(
    Answers, DiskRegisteredTest,
    testing::Values(
        DiskCase{"Known", false, false, kUnusedMedium, "", true, {kImageQuery}},
        DiskCase{"Missing", false, false, kMissingMedium, "", false,
                 {kImageQuery}},
        DiskCase{"UuidMismatch", false, false, kMismatch, "", false,
                 {kImageQuery}},
        DiskCase{"NotFoundText", false, false,
                 "VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND\n", "", false,
                 {kImageQuery}},
        DiskCase{"FileErrorText", false, false,
                 "VBoxManage: error: VBOX_E_FILE_ERROR\n", "", false,
                 {kImageQuery}},
        DiskCase{"IsoCacheDiskKnown", true, true, kMissingMedium,
                 kUnusedMedium, true, {kImageQuery, kCacheQuery}},
        DiskCase{"IsoCacheDiskMissing", true, true, kMissingMedium,
                 kMissingMedium, false, {kImageQuery, kCacheQuery}},
        DiskCase{"IsoWithoutCacheDisk", true, false, kMissingMedium,
                 kUnusedMedium, false, {kImageQuery}},
        DiskCase{"CacheDiskWithoutIso", false, true, kMissingMedium,
                 kUnusedMedium, false, {kImageQuery}}),
    [](const testing::TestParamInfo<DiskCase>& info) {
      return info.param.name;
    });

}  // namespace

// Against the VirtualBox double: what is created is what VirtualBox
// accepts, and removal leaves nothing of the job's VM behind.
class AgainstDoubleTest : public VM_COMMANDS_TEST {
 protected:
  // Saves the two environment variables before changing them, since they belong to the whole test
  // process and would otherwise carry over into later tests.
  AgainstDoubleTest() {
    const char* path = getenv("PATH");
    // getenv() gives a null pointer for an unset variable, and building a std::string from that is
    // undefined, hence the fallback.
    saved_path_ = path ? path : "";
    const char* home = getenv("VBOX_USER_HOME");
    // Remembers whether the variable existed at all; an empty saved_home_ could not tell "unset"
    // from "set to nothing".
    had_home_ = home != nullptr;
    if (home) saved_home_ = home;
    // The directory of the double goes in front of the old path, so "VBoxManage" resolves there
    // first while the other programs are still found.
    setenv("PATH",
           (std::string(ORVANE_SOURCE_DIR) + "/testbed/vboxmanage:" +
            saved_path_)
               .c_str(),
           1);
    // Puts the registry into the slot's own directory, so that machines and disks registered by
    // one test are not seen by another or by an installed VirtualBox.
    setenv("VBOX_USER_HOME", (slot.path + "/vbox_home").c_str(), 1);
    // Takes the recording runner away, so that commands are really run and change the state the
    // tests look at afterwards.
    vm.test_set_runner(nullptr);
    vm.virtualbox_version_raw = "6.1.50";
  }
  // GoogleTest makes a new fixture object for every test, so this runs after each of them.
  // VBOX_USER_HOME is removed again if it did not exist before.
  ~AgainstDoubleTest() override {
    setenv("PATH", saved_path_.c_str(), 1);
    if (had_home_) {
      setenv("VBOX_USER_HOME", saved_home_.c_str(), 1);
    } else {
      unsetenv("VBOX_USER_HOME");
    }
  }

  // Runs VBoxManage directly; its output.
  static std::string vboxmanage(const std::string& args) {
    SHELL_RUNNER shell;
    std::string output;
    // The result of the command is not used. Callers judge by the output or by the files left on
    // disk.
    shell.run("VBoxManage -q " + args, output, 60);
    return output;
  }

  // Leaves a disk file that VirtualBox does not know: closing it without "--delete" drops the
  // registry entry and keeps the file. The ASSERT ends just this helper, and the calling test goes
  // on after a failure.
  void make_disk(const std::string& name) {
    vboxmanage("createmedium disk --filename \"" + slot.path + "/" + name +
               "\" --size 16");
    vboxmanage("closemedium disk \"" + slot.path + "/" + name + "\"");
    ASSERT_TRUE(std::filesystem::exists(slot.path + "/" + name));
  }

 private:
  std::string saved_path_;
  std::string saved_home_;
  bool had_home_ = false;
};

// Switches on floppy, network, port forwarding, remote desktop and shared directory together, so
// that create_vm() has to produce a full set of options that the double accepts, and removal has
// to undo all of it.
TEST_F(AgainstDoubleTest, FullJobIsAcceptedAndRemovedWithItsMedia) {
  make_disk("vm_image.vdi");
  // The directory has to exist before the VM is created with sharing switched on.
  std::filesystem::create_directory(slot.path + "/shared");
  vm.get_guest_additions(vm.virtualbox_guest_additions);
  ASSERT_FALSE(vm.virtualbox_guest_additions.empty());
  vm.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy_3.img";
  vm.enable_network = true;
  vm.pf_guest_port = 80;
  vm.port_forwards = {rule(2222, 22, true)};
  vm.enable_remotedesktop = true;
  vm.enable_shared_directory = true;

  // Fatal on failure, because the port numbers and the VM checked below exist only after a
  // successful creation.
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vm.is_registered(), 0);
  const std::string info =
      vboxmanage("showvminfo \"" + vm.vm_name + "\" --machinereadable");
  // Remote desktop and the web port must be bound to the loopback address. The host ports are read
  // back from the VM record, as they are not fixed by the test.
  EXPECT_NE(info.find("vrdeaddress=\"127.0.0.1\""), std::string::npos) << info;
  EXPECT_NE(info.find("vrdeport=\"" + std::to_string(vm.rd_host_port) + "\""),
            std::string::npos)
      << info;
  // The empty field between the commas is the guest address, which is left open; the host port
  // goes before it and guest port 80 after it.
  EXPECT_NE(info.find("127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80"),
            std::string::npos)
      << info;

  EXPECT_EQ(vm.deregister_vm(true), 0);
  EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(slot.path + "/vm_image.vdi"));
  EXPECT_FALSE(std::filesystem::exists(slot.path + "/vm_floppy_3.img"));
  // The machine file lies in a directory of the VM's own name inside the slot, and unregistering
  // with "--delete" has to take it away.
  EXPECT_FALSE(std::filesystem::exists(slot.path + "/" + vm.vm_name + "/" +
                                       vm.vm_name + ".vbox"));
  // A deleted file could still be listed in the registry, so the registry is checked as well.
  EXPECT_EQ(vboxmanage("list hdds").find("vm_image.vdi"), std::string::npos);
}

TEST_F(AgainstDoubleTest, IsoJobIsAcceptedAndKeepsItsFilesWhenAsked) {
  make_disk("vm_cache.vdi");
  // The content does not matter to this test; the file merely has to be there to be attached.
  slot.write("vm_isocontext.iso", std::string(2048, '\0'));
  vm.enable_isocontextualization = true;
  vm.iso_image_filename = "vm_isocontext.iso";
  vm.enable_cache_disk = true;
  vm.cache_disk_filename = "vm_cache.vdi";

  ASSERT_EQ(vm.create_vm(), 0);
  // No vm_image.vdi was made here, so the answer can come only from the second query, the one for
  // the cache disk.
  EXPECT_TRUE(vm.is_disk_image_registered());
  // With false the files stay, yet the VM and the registry entries must go: the checks below find
  // both files on disk and no cache disk in the list.
  EXPECT_EQ(vm.deregister_vm(false), 0);
  EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(slot.path + "/vm_cache.vdi"));
  EXPECT_TRUE(std::filesystem::exists(slot.path + "/vm_isocontext.iso"));
  EXPECT_EQ(vboxmanage("list hdds").find("vm_cache.vdi"), std::string::npos);
}

TEST_F(AgainstDoubleTest, StaleVmHoldingTheDiskMakesRoomForTheNewOne) {
  make_disk("vm_image.vdi");
  // The names of the two VMs differ, so the newcomer cannot find the old VM by name. The shared
  // disk is the only link between them.
  vm.vm_master_name = "tavri_00000000000000aa";
  ASSERT_EQ(vm.create_vm(), 0);

  // Built by hand and not by the fixture, so it needs its own settings. It uses the same image
  // file as the first VM.
  vboxmanage::VBOX_VM next;
  next.vm_master_name = "tavri_00000000000000bb";
  next.vm_cpu_count = "2";
  next.os_name = "Linux26";
  next.memory_size_mb = 512;
  next.image_filename = "vm_image.vdi";
  next.virtualbox_version_raw = "6.1.50";
  // These two answers together are the sign of a stale VM: the job's own name is unknown while its
  // disk is already registered.
  ASSERT_EQ(next.is_registered(), ERR_NOT_FOUND);
  ASSERT_TRUE(next.is_disk_image_registered());
  EXPECT_EQ(next.deregister_stale_vm(), 0);
  // Asked through the first record, which shows that removal by UUID hit the right machine.
  EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(slot.path + "/vm_image.vdi"));

  // Creating the VM is the real proof that the disk is free again, since it has to be attached to
  // the new machine.
  EXPECT_EQ(next.create_vm(), 0);
  EXPECT_EQ(next.is_registered(), 0);
  // The fixture knows nothing of this second VM, so the test removes it itself, together with the
  // disk.
  next.deregister_vm(true);
}
