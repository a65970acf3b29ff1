// SPDX-License-Identifier: LGPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "orvane/floppyio.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/vm_commands_fixture.h"

namespace {

// Runs create_vm() on a prepared VM record against a runner that records the VBoxManage command
// lines and plays back canned replies, then checks the commands, log messages, return code and
// changed record fields. The fixture supplies vm, runner, slot and aid; a test changes these
// first, registers replies, and calls create_vm() last. Parameterised suites reduce a variant to a
// setup function, a filter and the expected commands, with <vm>, <slot>, <pf> and <rd> standing
// for values known only at run time. One test near the end replaces the recorder with a real shell
// and a stub program to check the quoting.
constexpr int kFileError = static_cast<int>(0x80BB0004u);

// Passed as the reply to "list extpacks" by the tests that need remote desktop to be available.
// Without a listed pack, create_vm() leaves remote desktop off and still succeeds.
const char kExtpacks[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
    "Version:      7.0.14\n"
    "VRDE Module:  VBoxVRDP\n";

class CreateVmTest : public VM_COMMANDS_TEST {};

TEST_F(CreateVmTest, DefaultJobBuildsTheVmStepByStep) {
  vm.memory_size_mb = 2048.9;  // truncated, not rounded
  LOG_CAPTURE log;
  EXPECT_EQ(vm.create_vm(), 0);
  std::vector<std::string> messages = log.messages();

  // Creation gives the VM its master name, and the commands below address it by that name.
  EXPECT_EQ(vm.vm_name, vm.vm_master_name);
  // The whole list is compared, so an added, dropped or reordered command fails here. The trailing
  // spaces belong to the expected text. The second "--cableconnected1 off" is not a duplicate by
  // mistake: the NAT setup starts with the cable out, and a separate step then sets the final
  // state, which is off because this job has no network access.
  EXPECT_EQ(
      runner.commands,
      lines({
          "createvm --name \"<vm>\" --basefolder \"<slot>\" --ostype "
          "\"Linux26\" --register",
          "modifyvm \"<vm>\" --description \"result_1\" ",
          "modifyvm \"<vm>\" --memory 2048 ",
          "modifyvm \"<vm>\" --cpus 2 ",
          "modifyvm \"<vm>\" --acpi on --ioapic on ",
          "modifyvm \"<vm>\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
          "modifyvm \"<vm>\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
          "modifyvm \"<vm>\" --cableconnected1 off ",
          "modifyvm \"<vm>\" --usb off ",
          "modifyvm \"<vm>\" --uart1 off --uart2 off ",
          "modifyvm \"<vm>\" --audio none ",
          "modifyvm \"<vm>\" --clipboard disabled ",
          "modifyvm \"<vm>\" --draganddrop disabled ",
          "storagectl \"<vm>\" --name \"Hard Disk Controller\" --add \"ide\" "
          "--controller \"PIIX4\" ",
          "storageattach \"<vm>\" --storagectl \"Hard Disk Controller\" --port 0 "
          "--device 0 --type hdd --setuuid \"\" --medium "
          "\"<slot>/vm_image.vdi\" ",
          "bandwidthctl \"<vm>\" add \"<vm>_net\" --type network --limit 1024G ",
          "modifyvm \"<vm>\" --nicbandwidthgroup1 \"<vm>_net\" ",
      }));
  // The same time limit of 45 must be handed to the runner with each command, whatever the step.
  for (unsigned int t : runner.timeouts) EXPECT_EQ(t, 45u);

  const std::vector<std::string> expected_logs = {
      "Create VM. (tavri_0123456789abcdef, slot#3)",
      "Setting Memory Size for VM. (2048MB)",
      "Setting CPU Count for VM. (2)",
      "Setting Chipset Options for VM.",
      "Setting Boot Options for VM.",
      "Setting Network Configuration for NAT.",
      "Disabling VM Network Access.",
      "Disabling USB Support for VM.",
      "Disabling COM Port Support for VM.",
      "Disabling Audio Support for VM.",
      "Disabling Clipboard Support for VM.",
      "Disabling Drag and Drop Support for VM.",
      "Adding storage controller(s) to VM.",
      "Adding virtual disk drive to VM. (vm_image.vdi)",
      "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)",
  };
  // Walks the messages once and moves on only when the next expected text turns up. Other messages
  // in between are skipped, but an expected one that comes too early is not counted, so order
  // matters.
  size_t at = 0;
  for (const auto& m : messages) {
    if (at < expected_logs.size() && m == expected_logs[at]) ++at;
  }
  // The streamed text is evaluated only when the check fails. Then at is below the size and names
  // the first text not found; on success at equals the size and the index would be out of range.
  EXPECT_EQ(at, expected_logs.size())
      << "missing or out of order: " << expected_logs[at];
}

// One variant of the job or of VirtualBox, and the commands among those
// containing one of `filter` that it must produce, exactly and in order.
struct VariantCase {
  const char* name;
  // A plain function pointer, so the lambdas in the cases must not capture anything. It runs
  // before create_vm() and may change both the record and the canned replies.
  void (*setup)(vboxmanage::VBOX_VM& vm, RECORDING_RUNNER& runner);
  std::vector<std::string> filter;
  // An empty list is a real expectation: no recorded command may contain any of the filter texts.
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument type and prints the case name in failure output instead of the
// raw bytes of the struct.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class CreateVariantTest : public VM_COMMANDS_TEST,
                          public testing::WithParamInterface<VariantCase> {};

// The return code must be 0 in all variants, including those whose feature is silently left out.
// Filtering keeps a variant's list short, at the price that changes in other commands are not
// noticed here.
TEST_P(CreateVariantTest, SendsTheCommandsOfTheVariant) {
  GetParam().setup(vm, runner);
  EXPECT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(recorded(GetParam().filter), lines(GetParam().expected));
}

// Catches controllers and drives together, so the order between adding a controller and attaching
// to it is checked too.
const std::vector<std::string> kStorage = {"storagectl", "storageattach"};

// What the default job sends. Unlike the SATA and SCSI forms it carries neither --hostiocache nor
// a port count.
const char kIdeController[] =
    "storagectl \"<vm>\" --name \"Hard Disk Controller\" --add \"ide\" "
    "--controller \"PIIX4\" ";
// Only the common beginning of an attach command; the cases append the port, device, type and
// medium.
const char kAttach[] =
    "storageattach \"<vm>\" --storagectl \"Hard Disk Controller\" ";

VBOX_PORT_FORWARD rule(int host, int guest, bool remote) {
  VBOX_PORT_FORWARD pf;
  pf.host_port = host;
  pf.guest_port = guest;
  pf.is_remote = remote;
  return pf;
}

// Leaves the controller fields alone, so callers can see what create_vm() makes of the default or
// of a model they set themselves.
void iso_job(vboxmanage::VBOX_VM& vm) {
  vm.enable_isocontextualization = true;
  vm.iso_image_filename = "vm_isocontext.iso";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CreateVariantTest,
    testing::Values(
        VariantCase{
            "DiskImageWithGuestAdditions",
            [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
              // The additions disc takes port 1 here, directly after the disk image. With an ISO
              // job it moves to port 2.
              vm.virtualbox_guest_additions = "/opt/VBoxGuestAdditions.iso";
            },
            kStorage,
            {kIdeController,
             std::string(kAttach) +
                 "--port 0 --device 0 --type hdd --setuuid \"\" --medium "
                 "\"<slot>/vm_image.vdi\" ",
             std::string(kAttach) +
                 "--port 1 --device 0 --type dvddrive --medium "
                 "\"/opt/VBoxGuestAdditions.iso\" "}},
        VariantCase{
            "IsoWithDefaultControllerBecomesSata",
            [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
              // The default ide/PIIX4 pair is replaced by sata/IntelAHCI with three ports: 0 for
              // the ISO, 1 for the cache disk, 2 for the guest additions. The commands come in the
              // order 0, 2, 1, so the port numbers must not be derived from the order of
              // attaching.
              iso_job(vm);
              vm.enable_cache_disk = true;
              vm.cache_disk_filename = "vm_cache.vdi";
              vm.virtualbox_guest_additions = "/opt/VBoxGuestAdditions.iso";
            },
            kStorage,
            {"storagectl \"<vm>\" --name \"Hard Disk Controller\" --add "
             "\"sata\" --controller \"IntelAHCI\" --hostiocache off "
             "--portcount 3",
             std::string(kAttach) +
                 "--port 0 --device 0 --type dvddrive --medium "
                 "\"<slot>/vm_isocontext.iso\" ",
             std::string(kAttach) +
                 "--port 2 --device 0 --type dvddrive --medium "
                 "\"/opt/VBoxGuestAdditions.iso\" ",
             std::string(kAttach) +
                 "--port 1 --device 0 --type hdd --setuuid \"\" --medium "
                 "\"<slot>/vm_cache.vdi\" "}},
        VariantCase{"IsoKeepsAnotherControllerModel",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      iso_job(vm);
                      // Only the default model is swapped for SATA. PIIX3 differs from it, so the
                      // ISO job stays on ide and keeps the model given in the record.
                      vm.vm_disk_controller_model = "PIIX3";
                    },
                    kStorage,
                    {"storagectl \"<vm>\" --name \"Hard Disk Controller\" "
                     "--add \"ide\" --controller \"PIIX3\" ",
                     std::string(kAttach) +
                         "--port 0 --device 0 --type dvddrive --medium "
                         "\"<slot>/vm_isocontext.iso\" "}},
        VariantCase{"ScsiGetsNoPortCount",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // The filter is "-q storagectl" and not plain "storagectl", because attach
                      // commands contain "--storagectl" and would match as well. The expected line
                      // ends after --hostiocache off: SCSI shares that option with SATA but gets
                      // no port count.
                      vm.vm_disk_controller_type = "scsi";
                      vm.vm_disk_controller_model = "LsiLogic";
                    },
                    {"-q storagectl"},
                    {"storagectl \"<vm>\" --name \"Hard Disk Controller\" "
                     "--add \"scsi\" --controller \"LsiLogic\" "
                     "--hostiocache off "}},
        VariantCase{"FloppyGetsItsControllerAndDrive",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // Both controllers are added before either drive is attached. The floppy
                      // drive uses port 0 of its own controller, so it does not clash with the
                      // disk on port 0, and its command has no --type.
                      vm.enable_floppyio = true;
                      vm.floppy_image_filename = "vm_floppy_3.img";
                    },
                    kStorage,
                    {kIdeController,
                     "storagectl \"<vm>\" --name \"Floppy Controller\" --add "
                     "floppy ",
                     std::string(kAttach) +
                         "--port 0 --device 0 --type hdd --setuuid \"\" "
                         "--medium \"<slot>/vm_image.vdi\" ",
                     "storageattach \"<vm>\" --storagectl \"Floppy "
                     "Controller\" --port 0 --device 0 --medium "
                     "\"<slot>/vm_floppy_3.img\" "}}),
    [](const testing::TestParamInfo<VariantCase>& info) {
      // The name becomes part of the test's name, so it must be unique within the suite and
      // consist of letters, digits and underscores.
      return info.param.name;
    });

// The commands that depend on the VirtualBox version: the spelling of the port count option, and
// the bandwidth group, which needs one command to make it and another to assign it.
const std::vector<std::string> kVersioned = {"-q storagectl", "bandwidthctl",
                                             "nicbandwidthgroup1"};

// The count option goes last without a trailing space, so callers pass it complete, as in
// "--portcount 3". The two bandwidth commands follow only if the version supports groups; they
// come as a pair because the second refers to the group made by the first.
std::vector<std::string> sata_at(const char* count, bool bandwidth_group) {
  std::vector<std::string> out = {
      std::string("storagectl \"<vm>\" --name \"Hard Disk Controller\" --add "
                  "\"SATA\" --controller \"IntelAHCI\" --hostiocache off ") +
      count};
  if (bandwidth_group) {
    out.push_back(
        "bandwidthctl \"<vm>\" add \"<vm>_net\" --type network --limit 1024G ");
    out.push_back("modifyvm \"<vm>\" --nicbandwidthgroup1 \"<vm>_net\" ");
  }
  return out;
}

// Upper case on purpose: the type is handed to --add as written, yet it must still be recognised
// as SATA and get its port count, just like the lower-case "sata" of the ISO job.
void sata(vboxmanage::VBOX_VM& vm) {
  vm.vm_disk_controller_type = "SATA";
  vm.vm_disk_controller_model = "IntelAHCI";
}

INSTANTIATE_TEST_SUITE_P(
    VirtualBoxVersions, CreateVariantTest,
    testing::Values(
        VariantCase{"V4_3_0",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // 4.3.0 is the last version that gets --sataportcount. The next case, 4.3.1,
                      // gets --portcount, so the limit itself counts as old.
                      sata(vm);
                      vm.virtualbox_version_raw = "4.3.0";
                    },
                    kVersioned, sata_at("--sataportcount 3", true)},
        VariantCase{"V4_3_1",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      sata(vm);
                      vm.virtualbox_version_raw = "4.3.1";
                    },
                    kVersioned, sata_at("--portcount 3", true)},
        VariantCase{"V4_2_0",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // The same kind of edge for the bandwidth group: 4.2.0 gets none and 4.2.1
                      // does, while both still use the old port count option.
                      sata(vm);
                      vm.virtualbox_version_raw = "4.2.0";
                    },
                    kVersioned, sata_at("--sataportcount 3", false)},
        VariantCase{"V4_2_1",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      sata(vm);
                      vm.virtualbox_version_raw = "4.2.1";
                    },
                    kVersioned, sata_at("--sataportcount 3", true)},
        VariantCase{"Unknown",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // A version that cannot be read is treated like the oldest one: the old
                      // option name and no bandwidth group. Creation still has to succeed.
                      sata(vm);
                      vm.virtualbox_version_raw = "Unknown";
                    },
                    kVersioned, sata_at("--sataportcount 3", false)}),
    [](const testing::TestParamInfo<VariantCase>& info) {
      return info.param.name;
    });

INSTANTIATE_TEST_SUITE_P(
    Settings, CreateVariantTest,
    testing::Values(
        VariantCase{"BootFromIso",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // Swaps the first two boot devices compared with the default job, which
                      // tries the disk before the dvd.
                      vm.boot_iso = true;
                    },
                    {"--boot1"},
                    {"modifyvm \"<vm>\" --boot1 dvd --boot2 disk --boot3 none "
                     "--boot4 none "}},
        VariantCase{"BridgedToTheFirstInterface",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER& runner) {
                      vm.network_bridged_mode = true;
                      vm.enable_network = true;
                      // The first of the two interfaces is taken. Its name itself contains a
                      // colon, so the line may only be split at the first one; a split at the last
                      // would yield "Wi-Fi" instead of "en0: Wi-Fi". With network access enabled,
                      // the later cable step switches on what the bridged setup left off.
                      runner.reply("list bridgedifs",
                                   "Name:            en0: Wi-Fi\n"
                                   "GUID:            00000000\n\n"
                                   "Name:            en1\n");
                    },
                    {"--nic1", "--bridgeadapter1", "--cableconnected1"},
                    {"modifyvm \"<vm>\" --nic1 bridged --cableconnected1 off ",
                     "modifyvm \"<vm>\" --bridgeadapter1 \"en0: Wi-Fi\" ",
                     "modifyvm \"<vm>\" --cableconnected1 on "}},
        VariantCase{"BridgedWithoutInterface",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // No interface list is supplied here. The adapter command is still sent,
                      // with an empty name, and creation does not fail over it.
                      vm.network_bridged_mode = true;
                    },
                    {"--bridgeadapter1"},
                    {"modifyvm \"<vm>\" --bridgeadapter1 \"\" "}},
        VariantCase{"ForwardsJobRulesThenTheWebRule",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // The rules of the job come first and the web rule is added after them. <pf>
                      // stands for the host port that create_vm() picks, since none is given.
                      vm.enable_network = true;
                      vm.pf_guest_port = 80;
                      vm.port_forwards = {rule(100, 22, false),
                                          rule(8022, 2222, true)};
                    },
                    {"--natpf1"},
                    {"modifyvm \"<vm>\" --natpf1 \",tcp,127.0.0.1,100,,22\" ",
                     "modifyvm \"<vm>\" --natpf1 \",tcp,,8022,,2222\" ",
                     "modifyvm \"<vm>\" --natpf1 \",tcp,127.0.0.1,<pf>,,80\" "}},
        VariantCase{"WebRuleKeepsAGivenHostPort",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      vm.enable_network = true;
                      vm.pf_guest_port = 80;
                      // A host port that is already set is used as it is; a free one is looked for
                      // only when the field is 0.
                      vm.pf_host_port = 8080;
                    },
                    {"--natpf1"},
                    {"modifyvm \"<vm>\" --natpf1 \",tcp,127.0.0.1,8080,,80\" "}},
        VariantCase{"NoNetworkNoForwarding",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // enable_network stays off, which suppresses both the web rule and the rules
                      // that came with the job.
                      vm.pf_guest_port = 80;
                      vm.port_forwards = {rule(100, 22, false)};
                    },
                    {"--natpf1"},
                    {}},
        VariantCase{"RemoteDesktopOnLoopbackOnly",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER& runner) {
                      vm.enable_remotedesktop = true;
                      runner.reply("list extpacks", kExtpacks);
                    },
                    {"--vrde"},
                    {"modifyvm \"<vm>\" --vrde on --vrdeextpack default "
                     "--vrdeauthlibrary default --vrdeauthtype null "
                     "--vrdeport <rd> --vrdeaddress 127.0.0.1 "}},
        VariantCase{"RemoteDesktopNeedsTheExtensionPack",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER& runner) {
                      // Enabling the feature is not enough: with zero packs listed, no --vrde
                      // command is sent, and the job still goes on.
                      vm.enable_remotedesktop = true;
                      runner.reply("list extpacks", "Extension Packs: 0\n");
                    },
                    {"--vrde"},
                    {}},
        VariantCase{"SharedAndScratchDirectories",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // The two host paths have different sources: the shared directory lies in
                      // the slot, the scratch directory comes from the record as it stands.
                      vm.enable_shared_directory = true;
                      vm.enable_scratch_directory = true;
                      vm.virtualbox_scratch_directory = "/projects/p/scratch";
                    },
                    {"sharedfolder"},
                    {"sharedfolder add \"<vm>\" --name \"shared\" --hostpath "
                     "\"<slot>/shared\"",
                     "sharedfolder add \"<vm>\" --name \"scratch\" --hostpath "
                     "\"/projects/p/scratch\""}},
        VariantCase{"NoScratchDirectoryWithoutAProjectDirectory",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      vm.enable_shared_directory = true;
                      vm.enable_scratch_directory = true;
                      // The empty path alone drops the scratch share although its flag is on; the
                      // other share is unaffected.
                      vm.virtualbox_scratch_directory.clear();
                    },
                    {"sharedfolder"},
                    {"sharedfolder add \"<vm>\" --name \"shared\" --hostpath "
                     "\"<slot>/shared\""}},
        VariantCase{"ValuesAreQuotedForTheShell",
                    [](vboxmanage::VBOX_VM& vm, RECORDING_RUNNER&) {
                      // Inside double quotes the shell still interprets the quote, the dollar
                      // sign, the backtick and the backslash, so each gets a backslash in front.
                      // The value here ends in a backslash and the letter n, not a newline, and
                      // becomes two backslashes and n. The expected createvm comes first because
                      // results follow the order of sending, not that of the filter.
                      vm.vm_master_description = "say \"hi\" $HOME `id` \\n";
                      vm.os_name = "Other$(reboot)";
                    },
                    {"--description", "createvm"},
                    {"createvm --name \"<vm>\" --basefolder \"<slot>\" "
                     "--ostype \"Other\\$(reboot)\" --register",
                     "modifyvm \"<vm>\" --description "
                     "\"say \\\"hi\\\" \\$HOME \\`id\\` \\\\n\" "}}),
    [](const testing::TestParamInfo<VariantCase>& info) {
      return info.param.name;
    });

// The switch to SATA is written back to the record and not just used for the commands, so whoever
// reads these fields afterwards sees the controller the VM really has.
TEST_F(CreateVmTest, IsoJobChangesTheRecordsController) {
  iso_job(vm);
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vm.vm_disk_controller_type, "sata");
  EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
}

TEST_F(CreateVmTest, WebRuleTakesAFreeLoopbackPortAndKeepsIt) {
  vm.enable_network = true;
  vm.pf_guest_port = 80;
  ASSERT_EQ(vm.create_vm(), 0);
  // The port is chosen at run time, so its exact value cannot be tested, only that it is set and
  // that the stored rule carries the same number.
  EXPECT_GT(vm.pf_host_port, 0);
  ASSERT_EQ(vm.port_forwards.size(), 1u);
  EXPECT_EQ(vm.port_forwards[0].host_port, vm.pf_host_port);
  EXPECT_EQ(vm.port_forwards[0].guest_port, 80);
  EXPECT_FALSE(vm.port_forwards[0].is_remote);
}

// Without network access the web rule must leave no trace: the host port stays 0 and no rule is
// added to the record.
TEST_F(CreateVmTest, NoNetworkChoosesNoPorts) {
  vm.pf_guest_port = 80;
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vm.pf_host_port, 0);
  EXPECT_TRUE(vm.port_forwards.empty());
}

TEST_F(CreateVmTest, RemoteDesktopPortIsChosenOnlyWithTheExtensionPack) {
  vm.enable_remotedesktop = true;
  // Set to 0 so that a later non-zero value proves that create_vm() chose the port. The first run,
  // without a pack, must leave it alone; the second run uses the same record with the pack reply
  // in place.
  vm.rd_host_port = 0;
  {
    LOG_CAPTURE log;
    ASSERT_EQ(vm.create_vm(), 0);
    std::vector<std::string> messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Required extension pack not installed, remote "
                        "desktop not enabled."),
              messages.end());
  }
  EXPECT_EQ(vm.rd_host_port, 0);

  runner.commands.clear();
  runner.reply("list extpacks", kExtpacks);
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_GT(vm.rd_host_port, 0);
}

// The host and client facts that decide about hardware acceleration.
struct AccelerationCase {
  const char* name;
  const char* features;
  int major, minor, release;
  // Says that acceleration failed in an earlier run. It counts only for clients newer than 7.2.16.
  bool extensions_disabled;
  const char* cpus;
  const char* os;
  // Return code of create_vm(): 0, or ERR_INVALID_PARAMETER when a 64-bit guest would be left
  // without acceleration.
  int expected;
  // Whether the command that turns acceleration off is sent. It stays false for refused cases,
  // since those end with an error instead of switching off.
  bool switched_off;
  std::vector<std::string> logs;  // expected among the messages, in order
};

void PrintTo(const AccelerationCase& c, std::ostream* os) { *os << c.name; }

class AccelerationTest : public VM_COMMANDS_TEST,
                         public testing::WithParamInterface<AccelerationCase> {
};

TEST_P(AccelerationTest, DecidesAboutHardwareAcceleration) {
  const AccelerationCase& c = GetParam();
  set_features(c.features);
  aid.major_version = c.major;
  aid.minor_version = c.minor;
  aid.release = c.release;
  aid.vm_extensions_disabled = c.extensions_disabled;
  // The host features and client facts are filled in first and loaded here, before create_vm()
  // judges them.
  load_init_data();
  vm.vm_cpu_count = c.cpus;
  vm.os_name = c.os;

  LOG_CAPTURE log;
  EXPECT_EQ(vm.create_vm(), c.expected);
  std::vector<std::string> messages = log.messages();

  // Exactly one command when switched off and none otherwise; a repeated command would fail too.
  EXPECT_EQ(runner.matching("--hwvirtex off ").size(), c.switched_off ? 1u : 0u);
  // A refused configuration stops before the storage is set up.
  EXPECT_EQ(runner.matching("storagectl").empty(), c.expected != 0);
  size_t at = 0;
  for (const auto& m : messages) {
    if (at < c.logs.size() && m == c.logs[at]) ++at;
  }
  // As in the first test, c.logs[at] is evaluated only on failure, when at is still a valid index.
  // Cases with an empty list pass at once and do not forbid additional messages.
  EXPECT_EQ(at, c.logs.size()) << "missing: " << c.logs[at];
}

const char kNoExtensions[] =
    "Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
    "hardware acceleration support.";
const char kUnderHypervisor[] =
    "Running under Hypervisor. Disabling VirtualBox hardware acceleration "
    "support.";
const char kFailedBefore[] =
    "Hardware acceleration failed with previous execution. Disabling "
    "VirtualBox hardware acceleration support.";
const char kLegacy[] =
    "Legacy fallback configuration detected. Disabling VirtualBox hardware "
    "acceleration support.";
const char kUpgrade[] =
    "NOTE: Upgrading to TAVRI 7.2.16 or better may re-enable hardware "
    "acceleration.";
const char kSwitchOff[] =
    "Disabling hardware acceleration support for virtualization.";
// Takes the place of kSwitchOff when the guest is 64-bit: the reason is still logged first, then
// creation is refused.
const char kRefused[] =
    "ERROR: Invalid configuration.  VM type requires acceleration but the "
    "current configuration cannot support it.";

// Clients newer than 7.2.16 look at the CPU features, a hypervisor and an earlier failure, and log
// all the reasons that apply. Older ones, 7.2.16 included, go by the CPU count: "1" disables
// acceleration, while "2" keeps it even after an earlier failure. Once it is disabled, a guest
// such as Linux26 runs with acceleration off, whereas Linux26_64 or Windows7_64 is refused.
INSTANTIATE_TEST_SUITE_P(
    Decisions, AccelerationTest,
    testing::Values(
        AccelerationCase{"VmxHostKeepsIt", "fpu vmx sse2", 7, 4, 0, false, "1",
                         "Linux26_64", 0, false, {}},
        AccelerationCase{"SvmHostKeepsIt", "fpu svm", 7, 4, 0, false, "2",
                         "Linux26", 0, false, {}},
        AccelerationCase{"NoExtensions", "fpu sse2", 7, 4, 0, false, "2",
                         "Linux26", 0, true, {kNoExtensions, kSwitchOff}},
        AccelerationCase{"NoExtensions64BitGuest", "fpu sse2", 7, 4, 0, false,
                         "2", "Linux26_64", ERR_INVALID_PARAMETER, false,
                         {kNoExtensions, kRefused}},
        AccelerationCase{"UnderHypervisor", "vmx hypervisor", 7, 4, 0, false,
                         "2", "Linux26", 0, true, {kUnderHypervisor, kSwitchOff}},
        AccelerationCase{"AllReasonsAreLogged", "hypervisor", 7, 4, 0, true,
                         "2", "Linux26", 0, true,
                         {kNoExtensions, kUnderHypervisor, kFailedBefore,
                          kSwitchOff}},
        AccelerationCase{"FailedBeforeOnNewClient", "vmx", 7, 2, 17, true, "2",
                         "Linux26", 0, true, {kFailedBefore, kSwitchOff}},
        AccelerationCase{"NewClientSingleCpuKeepsIt", "vmx", 7, 3, 0, false,
                         "1", "Linux26", 0, false, {}},
        AccelerationCase{"Client7_2_16IsLegacy", "vmx", 7, 2, 16, false, "1",
                         "Linux26", 0, true, {kLegacy, kUpgrade, kSwitchOff}},
        AccelerationCase{"LegacyIgnoresThePreviousFailure", "vmx", 7, 2, 16,
                         true, "2", "Linux26", 0, false, {}},
        AccelerationCase{"LegacySingleCpu64BitGuest", "vmx", 6, 12, 0, false,
                         "1", "Windows7_64", ERR_INVALID_PARAMETER, false,
                         {kLegacy, kUpgrade, kRefused}}),
    [](const testing::TestParamInfo<AccelerationCase>& info) {
      return info.param.name;
    });

TEST(ClientVersionTest, ComparesTheVersionTriple) {
  struct Case {
    int major, minor, release;
    bool newer;  // than 7.2.16
  };
  // The equal version is not newer. A higher field decides before a lower one: 7.1.99 loses on the
  // minor number despite its release, and 8.0.0 wins although both other numbers are smaller.
  const Case cases[] = {
      {7, 2, 16, false}, {7, 2, 17, true}, {7, 2, 15, false},
      {7, 3, 0, true},   {7, 1, 99, false}, {8, 0, 0, true},
      {6, 99, 99, false}, {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    APP_INIT_DATA aid;
    aid.major_version = c.major;
    aid.minor_version = c.minor;
    aid.release = c.release;
    EXPECT_EQ(vboxmanage::is_tavri_client_version_newer(aid, 7, 2, 16), c.newer)
        << c.major << "." << c.minor << "." << c.release;
  }
}

TEST_F(CreateVmTest, FailedEssentialStepEndsCreationWithItsResult) {
  runner.reply("storageattach",
               "VBoxManage: error: Could not find file for the medium "
               "'/x/vm_image.vdi' (VERR_FILE_NOT_FOUND)\n"
               "VBoxManage: error: Details: code VBOX_E_FILE_ERROR "
               "(0x80bb0004), component MediumWrap\n");
  // The result is taken from the "(0x80bb0004)" in the reply. As a 32-bit int this is negative,
  // -2135228412, which is why the constant is cast from unsigned.
  EXPECT_EQ(vm.create_vm(), kFileError);
  // Retried, then nothing after it; what was made is left for the caller.
  EXPECT_EQ(runner.matching("storageattach").size(), 6u);
  // The failing attach is the last command, so neither later steps nor any cleanup ran after it.
  EXPECT_EQ(runner.commands.back().find("VBoxManage -q storageattach"), 0u);
  EXPECT_TRUE(runner.matching("bandwidthctl").empty());
  EXPECT_TRUE(runner.matching("unregistervm").empty());
}

// "sharedfolder add" prints nothing when it works: what the VM then shows
// decides. A guest without its share could never hand back a result.
TEST_F(CreateVmTest, ASharedFolderIsCheckedAfterItIsAdded) {
  const std::string with_share =
      "name=\"tavri_0123456789abcdef\"\n"
      "SharedFolderNameMachineMapping1=\"shared\"\n"
      "SharedFolderPathMachineMapping1=\"/s/shared\"\n";
  // The name "sharedx" starts with "shared", so a check that compares only the beginning would
  // wrongly accept this answer.
  const std::string without_share =
      "name=\"tavri_0123456789abcdef\"\n"
      "SharedFolderNameMachineMapping1=\"sharedx\"\n";
  struct CASE {
    const char* name;
    std::string final_answer;
    int missing;  // answers without the share before it
    int expected;
    size_t adds;
  } cases[] = {
      {"shown at once", with_share, 0, 0, 1},
      {"shown after a second add", with_share, 1, 0, 2},
      {"never shown", without_share, 0, ERR_NOT_FOUND, 3},
      // An answer that does not describe the VM cannot tell: the add
      // stands.
      {"unreadable answer", "\x01%$# garbage\n", 0, 0, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner per case starts with no commands and no replies, so the counts below belong
    // to this case alone. The VM record is reused.
    RECORDING_RUNNER r;
    vm.test_set_runner(&r);
    vm.enable_shared_directory = true;
    // The final answer is registered first and without a limit. The one registered after it takes
    // precedence for its given number of uses: with missing at 1, the first check sees no share, a
    // second add is sent, and the next check gets the final answer.
    r.reply("showvminfo", c.final_answer);
    r.reply("showvminfo", without_share, c.missing);
    LOG_CAPTURE log;
    EXPECT_EQ(vm.create_vm(), c.expected);
    EXPECT_EQ(r.matching("sharedfolder add").size(), c.adds);
    // Three adds were each followed by a check, so the last command is the third showvminfo and
    // not another step of the setup.
    if (c.expected) {
      // Nothing after the share is made.
      EXPECT_NE(r.commands.back().find("showvminfo"), std::string::npos);
      EXPECT_EQ(log.messages().back(),
                "ERROR: The VM does not have the shared folder 'shared' after 3 "
                "attempts to add it.");
    }
  }
}

TEST_F(CreateVmTest, FailedFirstStepSendsNothingElse) {
  runner.reply("createvm",
               "VBoxManage: error: Machine settings file already exists\n"
               "VBoxManage: error: Details: code VBOX_E_FILE_ERROR "
               "(0x80bb0004)\n");
  EXPECT_EQ(vm.create_vm(), kFileError);
  // Both counts are equal only if nothing but createvm was sent. How often it was tried is left
  // open.
  EXPECT_EQ(runner.matching("createvm").size(), runner.commands.size());
}

TEST_F(CreateVmTest, AMemorySizeBeyondAnIntMakesNothing) {
  // 2147483648 is one more than the largest int, the nearest value that must be refused. NaN
  // compares false with everything, so a test of the form "too small or too large" would let it
  // pass, and converting it or an out-of-range double to int is undefined.
  const double sizes[] = {1e30, -1e30, 2147483648.0, std::nan("")};
  for (double size : sizes) {
    SCOPED_TRACE(size);
    runner.commands.clear();
    vm.memory_size_mb = size;
    LOG_CAPTURE log;
    EXPECT_EQ(vm.create_vm(), ERR_INVALID_PARAMETER);
    std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    // Only the beginning is compared, because the text of the number differs from size to size.
    EXPECT_EQ(messages.back().find("Invalid memory size for VM. ("), 0u);
    // The size is checked before createvm is sent, so a refused job leaves no registered VM
    // behind.
    EXPECT_TRUE(runner.commands.empty());
  }
}

TEST_F(CreateVmTest, FailedOptionalStepsAreTriedOnceAndIgnored) {
  // Fragments that identify one command each; they serve both to attach the failing reply and to
  // count the attempts.
  const char* optional[] = {"--description", "--usb off", "--uart1 off",
                            "--audio none", "--clipboard", "--draganddrop"};
  for (const char* o : optional) {
    runner.reply(o, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  }
  LOG_CAPTURE log;
  EXPECT_EQ(vm.create_vm(), 0);
  std::vector<std::string> messages = log.messages();
  // A count of 1 shows that these steps are not repeated, unlike the failing storageattach above,
  // which is sent six times.
  for (const char* o : optional) EXPECT_EQ(runner.matching(o).size(), 1u) << o;
  for (const auto& m : messages) {
    EXPECT_EQ(m.find("Error in "), std::string::npos) << m;
  }
  // The bandwidth group is made near the end, so this shows that creation went on past all six
  // failures.
  EXPECT_EQ(runner.matching("bandwidthctl").size(), 1u);
}

TEST_F(CreateVmTest, FloppyImageIsCreatedInTheSlot) {
  vm.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy_3.img";
  ASSERT_EQ(vm.create_vm(), 0);
  // Fatal on purpose: the next line dereferences the channel.
  ASSERT_NE(vm.floppy_channel, nullptr);
  EXPECT_TRUE(vm.floppy_channel->ready());
  EXPECT_EQ(std::filesystem::file_size(slot.path + "/vm_floppy_3.img"),
            static_cast<uintmax_t>(FloppyIONS::kImageSize));
}

TEST_F(CreateVmTest, FloppyImageThatCannotBeMadeFailsCreation) {
  vm.enable_floppyio = true;
  // The directory does not exist in the slot, so the image file cannot be created there.
  vm.floppy_image_filename = "no_such_dir/vm_floppy_3.img";
  LOG_CAPTURE log;
  EXPECT_EQ(vm.create_vm(), ERR_FWRITE);
  std::vector<std::string> messages = log.messages();
  // The channel object exists even though its image could not be made, so a non-null pointer alone
  // does not mean that the floppy is usable.
  ASSERT_NE(vm.floppy_channel, nullptr);
  // The text with --port matches the attach command but not the one adding the controller, which
  // has --add after the name. Only the drive must be missing.
  EXPECT_TRUE(runner.matching("\"Floppy Controller\" --port").empty());
  EXPECT_TRUE(runner.matching("bandwidthctl").empty());
  auto it = std::find(messages.begin(), messages.end(),
                      "Creating virtual floppy image failed.");
  ASSERT_NE(it, messages.end());
  // Makes sure there is a following message before it is read; the error details are logged
  // directly after the general one.
  ASSERT_NE(it + 1, messages.end());
  EXPECT_EQ((it + 1)->rfind("Error Code '-3' Error Message '", 0), 0u) << *(it + 1);
}

// The real shell between us and VBoxManage: a slot path full of shell
// characters must arrive as one unchanged argument.
TEST_F(CreateVmTest, ShellHandsQuotedValuesOverUnchanged) {
  const std::string bin = slot.path + "/bin";
  const std::string argv_log = slot.path + "/argv.log";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // The stub writes each argument in brackets and ends the call with a newline. A value split or
  // expanded by the shell would show up as other brackets or other text. It prints nothing to its
  // output, so create_vm() sees empty replies.
  slot.write("bin/VBoxManage",
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$ARGV_LOG\"\n"
             "echo >> \"$ARGV_LOG\"\n");
  ASSERT_EQ(chmod((bin + "/VBoxManage").c_str(), 0755), 0);

  const std::string odd = slot.path + "/a \"b\" $c `d`\\e";
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  // The slot path is taken from the current directory when the data is loaded, so the change of
  // directory has to come before load_init_data().
  ASSERT_EQ(chdir(odd.c_str()), 0);
  load_init_data();

  const char* old_path = getenv("PATH");
  // Copied before setenv(), which may invalidate the pointer from getenv(). The null check matters
  // because a std::string must not be built from a null pointer.
  const std::string saved_path = old_path ? old_path : "";
  // The stub's directory goes in front, so it is found before an installed VBoxManage, while the
  // shell keeps the rest of the search path.
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  setenv("ARGV_LOG", argv_log.c_str(), 1);

  // With no test runner set, commands really go through the shell.
  vm.test_set_runner(nullptr);
  vm.vm_master_description = "it's \"$HOME\"";
  vm.enable_shared_directory = true;
  // The result is kept and tested only after the environment and directory are restored, because a
  // failing ASSERT leaves the function at once and would pass the changed state on to later tests.
  int rc = vm.create_vm();

  setenv("PATH", saved_path.c_str(), 1);
  unsetenv("ARGV_LOG");
  ASSERT_EQ(chdir(slot.path.c_str()), 0);
  ASSERT_EQ(rc, 0);

  const std::string got = slot.read("argv.log");
  const std::string name = vm.vm_master_name;
  // The bracketed line is matched up to its newline, so further arguments after --register would
  // be noticed as well.
  EXPECT_NE(got.find("[-q][createvm][--name][" + name + "][--basefolder][" +
                     odd + "][--ostype][Linux26][--register]\n"),
            std::string::npos)
      << got;
  // The apostrophe, the quotes and the unexpanded $HOME must all survive within one pair of
  // brackets.
  EXPECT_NE(got.find("[-q][modifyvm][" + name +
                     "][--description][it's \"$HOME\"]\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("[--medium][" + odd + "/vm_image.vdi]\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("[--hostpath][" + odd + "/shared]\n"), std::string::npos)
      << got;
}

}  // namespace
