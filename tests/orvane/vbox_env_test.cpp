// SPDX-License-Identifier: LGPL-3.0-or-later
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/time_util.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/recording_runner.h"
#include "tests/orvane/temp_slot.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class SCOPED_ENV {
 public:
  // A null value unsets the variable for the scope, which lets a test state "not set" as well as a
  // value.
  SCOPED_ENV(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has changed the variable.
    if (old) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // The empty optional records that the variable did not exist, so it is unset again instead of
  // being left as an empty string. This also undoes a change the tested code made to the same
  // variable in the meantime.
  ~SCOPED_ENV() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would write the old value back a second time, at the end of its own life, so copying is
  // ruled out.
  SCOPED_ENV(const SCOPED_ENV&) = delete;
  SCOPED_ENV& operator=(const SCOPED_ENV&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The marker keeps an unset variable apart from one set to an empty string, which plain getenv
// handling would make easy to confuse.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "<unset>";
}

// Fixture for driving a VBOX_VM without real processes or real waiting: commands go to a recording
// runner that gives prepared replies, and time comes from a virtual clock. Tests that need a clean
// command list per case put their own runner in place of the shared one.
class VmEnvTest : public testing::Test {
 protected:
  VmEnvTest() {
    test_set_clock(&clock);
    vm.test_set_runner(&runner);
  }
  // The destructor body runs before the members are destroyed, so the global clock pointer is
  // cleared while the clock it points to still exists.
  ~VmEnvTest() override { test_set_clock(nullptr); }

  // Members are built in this order and destroyed in reverse, so vm goes first and the runner and
  // clock it was set up with outlive it.
  TEMP_SLOT slot;
  VIRTUAL_CLOCK clock;
  RECORDING_RUNNER runner;
  vboxmanage::VBOX_VM vm;
};

// The two flags stand for the tool being found in /usr/local/bin and in /usr/bin. With both set,
// /usr/bin alone is put in front. An empty search path still gets the separator, giving
// "/usr/local/bin/:".
TEST(VboxmanageSearchPath, PutsTheToolsDirectoryFirst) {
  EXPECT_EQ(vboxmanage::vboxmanage_search_path("/bin", false, false), "/bin");
  EXPECT_EQ(vboxmanage::vboxmanage_search_path("/bin", true, false),
            "/usr/local/bin/:/bin");
  EXPECT_EQ(vboxmanage::vboxmanage_search_path("/bin", false, true),
            "/usr/bin/:/bin");
  EXPECT_EQ(vboxmanage::vboxmanage_search_path("/bin", true, true),
            "/usr/bin/:/bin");
  EXPECT_EQ(vboxmanage::vboxmanage_search_path("", true, false),
            "/usr/local/bin/:");
}

TEST_F(VmEnvTest, InitializeReadsHomeVersionAndGuestAdditions) {
  // The file has to exist on disk, since the path reported by the tool is accepted only when it
  // leads to a file.
  slot.write("VBoxGuestAdditions.iso", "iso");
  runner.reply("--version", "7.0.14r161095\n");
  runner.reply("list systemproperties",
               "Default machine folder:          /home/u/VirtualBox VMs\n"
               "Default Guest Additions ISO:     " +
                   slot.path + "/VBoxGuestAdditions.iso\n");
  SCOPED_ENV home("HOME", "/home/volunteer");
  // With no explicit user home, the directory must be derived from HOME, and the variable itself
  // must stay unset afterwards.
  SCOPED_ENV user_home("VBOX_USER_HOME", nullptr);
  std::string path_before = env("PATH");

  EXPECT_EQ(vm.initialize(), 0);
  EXPECT_EQ(runner.commands,
            (std::vector<std::string>{"VBoxManage -q --version ",
                                      "VBoxManage -q list systemproperties"}));
  EXPECT_EQ(vm.virtualbox_home_directory, "/home/volunteer/.VirtualBox");
  EXPECT_EQ(env("VBOX_USER_HOME"), "<unset>");
  // The build suffix is cut off: "7.0.14r161095" is kept as "7.0.14".
  EXPECT_EQ(vm.virtualbox_version_raw, "7.0.14");
  EXPECT_EQ(vm.virtualbox_version_display,
            "VirtualBox VboxManage Interface (Version: 7.0.14)");
  EXPECT_EQ(vm.virtualbox_guest_additions,
            slot.path + "/VBoxGuestAdditions.iso");
  EXPECT_EQ(vm.virtualbox_scratch_directory, "");  // no project directory
  // This host has no VirtualBox in the two standard places.
  if (!tavri_file_exists("/usr/bin/VBoxManage") &&
      !tavri_file_exists("/usr/local/bin/VBoxManage")) {
    EXPECT_EQ(env("PATH"), path_before);
  }
}

// An explicit user home wins over HOME and is taken as it stands, blank included. No reply is
// prepared for the system properties, so this also shows that initialize succeeds with the guest
// additions path left empty.
TEST_F(VmEnvTest, InitializeKeepsAnExplicitUserHome) {
  runner.reply("--version", "6.1.50\n");
  SCOPED_ENV home("HOME", "/home/volunteer");
  SCOPED_ENV user_home("VBOX_USER_HOME", "/data/vbox home");
  EXPECT_EQ(vm.initialize(), 0);
  EXPECT_EQ(vm.virtualbox_home_directory, "/data/vbox home");
  EXPECT_EQ(env("VBOX_USER_HOME"), "/data/vbox home");
  EXPECT_EQ(vm.virtualbox_guest_additions, "");
}

// The init data the client wrote into the slot, read as at start-up.
void use_init_data(const TEMP_SLOT& slot, const std::string& items) {
  slot.write("init_data.xml",
             "<app_init_data>\n" + items + "</app_init_data>\n");
  // ASSERT in a helper returns from the helper alone, so a test calling this goes on after a parse
  // failure, though it is marked as failed.
  ASSERT_EQ(tavri_parse_init_data_file(), 0);
}

// The parsed init data is global to the process and would reach later tests. Parsing again once
// the file is gone replaces it, and stderr is captured to keep any complaint about the missing
// file out of the test output.
void forget_init_data() {
  unlink("init_data.xml");
  testing::internal::CaptureStderr();
  tavri_parse_init_data_file();
  testing::internal::GetCapturedStderr();
}

TEST_F(VmEnvTest, SandboxOrNoHomeUsesTheProjectsOwnUserHome) {
  struct Case {
    const char* name;
    bool sandbox;
    const char* home;
    const char* user_home;
  };
  const Case cases[] = {
      {"sandbox overrides an explicit user home", true, "/home/volunteer",
       "/data/vbox"},
      {"sandbox", true, "/home/volunteer", nullptr},
      {"no home", false, nullptr, "/data/vbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(slot.path + "/virtualbox");
    use_init_data(slot, "<project_dir>" + slot.path +
                            "/projects/p</project_dir>\n<using_sandbox>" +
                            (c.sandbox ? "1" : "0") + "</using_sandbox>\n");
    // The expected home runs through "p/..", which the system can resolve only if the project
    // directory itself exists, so it is made before initialize.
    std::filesystem::create_directories(slot.path + "/projects/p");
    RECORDING_RUNNER r;
    r.reply("--version", "7.0.14\n");
    vm.test_set_runner(&r);
    SCOPED_ENV home("HOME", c.home);
    // Declared inside the loop so that the value initialize exports is undone before the next case
    // sets up its own.
    SCOPED_ENV user_home("VBOX_USER_HOME", c.user_home);
    EXPECT_EQ(vm.initialize(), 0);
    // The comparison is on text, so the ".." must stay in the path and not be resolved.
    const std::string expected = slot.path + "/projects/p/../virtualbox";
    EXPECT_EQ(vm.virtualbox_home_directory, expected);
    EXPECT_EQ(env("VBOX_USER_HOME"), expected);
    EXPECT_TRUE(is_dir(expected.c_str()));
    EXPECT_EQ(vm.virtualbox_scratch_directory,
              slot.path + "/projects/p/scratch");
  }
  forget_init_data();
}

// The failure code is taken from the tool's output: 0x80080005 comes back as the negative int
// -2146959355. Initialize stops there, so the system properties are not asked for and the version
// stays empty.
TEST_F(VmEnvTest, InitializeFailsOnlyThroughTheVersionQuery) {
  runner.reply("--version", "error (0x80080005)\n");
  SCOPED_ENV home("HOME", "/home/volunteer");
  LOG_CAPTURE log;
  EXPECT_EQ(vm.initialize(), static_cast<int>(0x80080005u));
  EXPECT_EQ(runner.matching("list systemproperties").size(), 0u);
  EXPECT_EQ(vm.virtualbox_version_raw, "");
}

// Three numeric parts are needed at the start, after optional blanks. "4.3" has two and gives
// "Unknown", as does a warning line ahead of a good version. An unreadable version is still a
// success, with return value 0.
TEST_F(VmEnvTest, VersionIsReadFromTheStartOfTheOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"5.1.26r117224\n", "5.1.26"},
      {"7.0.10_Debianr158379\r\n", "7.0.10"},
      {"  6.1.0\n", "6.1.0"},
      {"4.3\n", "Unknown"},
      {"WARNING: something\n5.0.0\n", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    RECORDING_RUNNER r;
    r.reply("--version", c.first);
    vm.test_set_runner(&r);
    std::string raw, display;
    EXPECT_EQ(vm.get_version_information(raw, display), 0);
    EXPECT_EQ(raw, c.second);
    EXPECT_EQ(display, std::string("VirtualBox VboxManage Interface (Version: ") +
                           c.second + ")");
    // Comparing the whole list checks two things at once: a single command was run, and it had a
    // 45 second limit.
    EXPECT_EQ(r.timeouts, std::vector<unsigned int>{45});
  }
  RECORDING_RUNNER failing;
  failing.reply("--version", "error (0x80004005)\n");
  vm.test_set_runner(&failing);
  // Both strings start with a known value to show that a failed query leaves the caller's strings
  // alone.
  std::string raw = "old", display = "old";
  LOG_CAPTURE log;
  EXPECT_EQ(vm.get_version_information(raw, display),
            static_cast<int>(0x80004005u));
  EXPECT_EQ(raw, "old");
  EXPECT_EQ(display, "old");
}

struct ReadyCase {
  const char* name;
  std::string output;
  bool ready;
  // The text expected in the caller's string afterwards; "untouched" is the value it starts with,
  // so it means nothing was written.
  const char* message;
  std::vector<std::string> logged;
};

// The warnings are looked for even when the processor count is present, as the kernel module cases
// show. The dependency warning needs both of its parts: with "using older" missing, the system
// still counts as ready.
TEST_F(VmEnvTest, SystemReadyChecksEveryWarning) {
  const std::string good = "Host Information:\nProcessor count: 8\n";
  const ReadyCase cases[] = {
      {"ready", good, true, "untouched", {}},
      {"empty",
       "",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
        "Memory).",
        "WARNING: Communication with VM Hypervisor failed."}},
      {"no processor count",
       "something else\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed."}},
      {"kernel module",
       "WARNING: The vboxdrv kernel module is not loaded. Either\n" + good,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"kernel modules",
       "WARNING: The VirtualBox kernel modules are not loaded.\n" + good,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"dependencies",
       "Warning: program compiled against libxml2 20904 using older 20902\n" +
           good,
       false,
       "Please update/reinstall VirtualBox",
       {"WARNING: VirtualBox incompatible dependencies detected."}},
      {"only half the dependency warning",
       "Warning: program compiled against libxml2\n" + good, true, "untouched",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RECORDING_RUNNER r;
    r.reply("list hostinfo ", c.output);
    vm.test_set_runner(&r);
    std::string message = "untouched";
    LOG_CAPTURE log;
    EXPECT_EQ(vm.is_system_ready(message), c.ready);
    auto lines = log.messages();
    EXPECT_EQ(message, c.message);
    // The whole list is compared, so an extra, missing or reordered line fails the case. Empty
    // output, for example, must log the out-of-memory line first and the general one second.
    EXPECT_EQ(lines, c.logged);
    EXPECT_EQ(r.commands.front(), "VBoxManage -q list hostinfo ");
  }
}

TEST_F(VmEnvTest, SystemNotReadyWhenTheQueryFails) {
  // The output holds a processor count, which would pass the text check, so a false result here
  // can come only from the error code.
  runner.reply("list hostinfo ", "Processor count: 2\nerror (0x80004005)\n");
  std::string message = "untouched";
  LOG_CAPTURE log;
  EXPECT_FALSE(vm.is_system_ready(message));
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(runner.commands.size(), 6u);  // retried
}

// The Oracle pack's name alone is not enough, and neither is a pack listing that names another
// pack such as VNC. The name is accepted with or without "VM" in it. An error in the output
// overrides an otherwise complete listing.
TEST_F(VmEnvTest, ExtensionPackNeedsBothTexts) {
  const std::string pack =
      "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
      "Version:      7.0.14\nVRDE Module:  VBoxVRDP\n";
  const std::tuple<std::string, bool> cases[] = {
      {pack, true},
      {"Extension Packs: 0\n", false},
      {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", false},
      {pack + "error (0x80004005)\n", false},
      {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
       "Version:        7.1.4\nVRDE Module:    VBoxVRDP\n",
       true},
      {"Extension Packs: 1\nPack no. 0:   VNC\nVRDE Module:  VBoxVNC\n", false},
  };
  for (const auto& [output, installed] : cases) {
    SCOPED_TRACE(output);
    RECORDING_RUNNER r;
    r.reply("list extpacks", output);
    vm.test_set_runner(&r);
    LOG_CAPTURE log;
    EXPECT_EQ(vm.is_extpack_installed(), installed);
    // One command in each case, the failing one included, shows that this query is not retried.
    EXPECT_EQ(r.commands, std::vector<std::string>{"VBoxManage -q list extpacks"});
    auto lines = log.messages();
    EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
  }
}

// The value ends at the line's end or the end of the output, and blanks or a tab around it are
// dropped. If the line is present but names no existing file, the caller's path is cleared; if the
// line is absent, the path keeps its old value.
TEST_F(VmEnvTest, GuestAdditionsMustExist) {
  slot.write("additions.iso", "iso");
  const std::string iso = slot.path + "/additions.iso";
  struct Case {
    std::string output;
    int expected;
    std::string path;
  };
  const Case cases[] = {
      {"Default Guest Additions ISO:     " + iso + "  \nNext: x\n", 0, iso},
      {"Default Guest Additions ISO:\t" + iso, 0, iso},
      {"Default Guest Additions ISO:     /nowhere/additions.iso\n",
       ERR_NOT_FOUND, ""},
      {"Default Guest Additions ISO:   \n", ERR_NOT_FOUND, ""},
      {"Default machine folder: /x\n", ERR_NOT_FOUND, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    RECORDING_RUNNER r;
    r.reply("list systemproperties", c.output);
    vm.test_set_runner(&r);
    std::string path = "untouched";
    EXPECT_EQ(vm.get_guest_additions(path), c.expected);
    EXPECT_EQ(path, c.path);
    // A missing file or line is a result of reading the output, not a failed command, so it causes
    // no second attempt.
    EXPECT_EQ(r.commands,
              std::vector<std::string>{"VBoxManage -q list systemproperties"});
  }
}

// The name runs to the end of its line, so a colon inside it, as in "en0: Wi-Fi (AirPort)", is
// kept. Empty output leaves the caller's string alone, while a blank name clears it.
TEST_F(VmEnvTest, DefaultInterfaceIsTheFirstListed) {
  struct Case {
    std::string output;
    int expected;
    std::string name;
  };
  const Case cases[] = {
      {"Name:            eth0\nGUID:            1234\n"
       "VBoxNetworkName: HostInterfaceNetworking-eth0\n\n"
       "Name:            wlan0\n",
       0, "eth0"},
      {"Name:            en0: Wi-Fi (AirPort)", 0, "en0: Wi-Fi (AirPort)"},
      {"", ERR_NOT_FOUND, "untouched"},
      {"Name:   \n", ERR_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    RECORDING_RUNNER r;
    r.reply("list bridgedifs", c.output);
    vm.test_set_runner(&r);
    std::string name = "untouched";
    EXPECT_EQ(vm.get_default_network_interface(name), c.expected);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(r.commands,
              std::vector<std::string>{"VBoxManage -q list bridgedifs"});
  }
}

// Each query's item and flags, seen through a failure that is not transient:
// log_error logs "Error in <item>", retry_failures makes six attempts,
// log_trace writes the replay list.
TEST_F(VmEnvTest, QueriesUseTheirItemsAndFlags) {
  struct Case {
    const char* item;
    std::function<void()> call;
    bool log_error, retry_failures, log_trace;
  };
  // Shared by the calls below, which capture it by reference; its content does not matter here.
  std::string s;
  const Case cases[] = {
      {"version check",
       [&] {
         std::string a, b;
         vm.get_version_information(a, b);
       },
       true, true, true},
      {"host info", [&] { vm.is_system_ready(s); }, true, true, true},
      {"extpack detection", [&] { vm.is_extpack_installed(); }, false, false,
       true},
      {"guest additions", [&] { vm.get_guest_additions(s); }, true, true,
       true},
      {"default interface", [&] { vm.get_default_network_interface(s); },
       true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    RECORDING_RUNNER r;
    // The empty key makes this the reply to whatever command the query sends, so one runner setup
    // serves all the cases.
    r.reply("", "error (0x80004005)\n");
    vm.test_set_runner(&r);
    // The replay list is removed first so that its presence afterwards can be put down to this
    // case and not to an earlier one.
    unlink("vbox_replay.txt");
    LOG_CAPTURE log;
    c.call();
    auto lines = log.messages();
    bool logged = false;
    for (const auto& l : lines) {
      // The code 0x80004005 is logged as a signed number: 2147500037 - 4294967296 = -2147467259.
      if (l == std::string("Error in ") + c.item + " for VM: -2147467259") {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.log_error);
    EXPECT_EQ(r.commands.size(), c.retry_failures ? 6u : 1u);
    EXPECT_EQ(slot.read("vbox_replay.txt") != "<missing>", c.log_trace);
    // Each attempt, retries included, must carry the same 45 second limit.
    for (unsigned int t : r.timeouts) EXPECT_EQ(t, 45u);
  }
}

}  // namespace
