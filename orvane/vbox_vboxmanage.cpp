// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vbox_vboxmanage.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "orvane/vboxlogging.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// The rest of the line after the first `label`, white space stripped;
// false when the label is absent.
bool value_after(const std::string& output, const char* label,
                 std::string& value) {
  // Only the first occurrence counts, wherever it stands in a line. With label "Name:", the output
  // "Name:   eth0\nGUID: 1" gives "eth0". A label with nothing after it gives an empty value and
  // true, so callers test for empty themselves.
  size_t at = output.find(label);
  if (at == std::string::npos) return false;
  at += std::string(label).size();
  size_t end = output.find('\n', at);
  // A last line without a newline is taken up to the end of the output.
  value = output.substr(at, end == std::string::npos ? std::string::npos
                                                     : end - at);
  strip_whitespace(value);
  return true;
}

}  // namespace

std::string vboxmanage_search_path(const std::string& path,
                                   bool in_usr_local_bin, bool in_usr_bin) {
  // When both places hold the program, /usr/bin wins and /usr/local/bin is not added. The chosen
  // directory goes in front, so it is searched before the rest: "/bin" becomes "/usr/bin/:/bin".
  if (in_usr_bin) return "/usr/bin/:" + path;
  if (in_usr_local_bin) return "/usr/local/bin/:" + path;
  return path;
}

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

// The order matters: the version check near the end is the first VBoxManage command, so the time
// limit, PATH and VBOX_USER_HOME must be settled before it. Child processes inherit the
// environment set here.
int VBOX_VM::initialize() {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  get_scratch_directory(virtualbox_scratch_directory);
  read_long_command_timeout();
  read_state_query_passes();

  const char* old_path = getenv("PATH");
  std::string path = vboxmanage_search_path(
      old_path ? old_path : "", tavri_file_exists("/usr/local/bin/VBoxManage"),
      tavri_file_exists("/usr/bin/VBoxManage"));
  if (setenv("PATH", path.c_str(), 1) != 0) {
    vboxlog_msg("Failed to modify the search path.");
  }

  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (user_home) {
    virtualbox_home_directory = user_home;
  } else if (home) {
    virtualbox_home_directory = std::string(home) + "/.VirtualBox";
  }
  // This overrides both choices above: under the sandbox even a VBOX_USER_HOME that was already
  // set is replaced. A project directory "/a/b" gives "/a/b/../virtualbox", a sibling of the
  // project directory.
  if (aid.using_sandbox || !home) {
    virtualbox_home_directory =
        std::string(aid.project_dir) + "/../virtualbox";
    if (!tavri_file_exists(virtualbox_home_directory.c_str())) {
      tavri_mkdir(virtualbox_home_directory.c_str());
    }
    if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
      vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
    }
  }

  // A failed version command ends start-up with its error; a version that cannot be read does not,
  // as it is stored as "Unknown" with result 0.
  int rc = get_version_information(virtualbox_version_raw,
                                   virtualbox_version_display);
  if (rc) return rc;
  // The result is ignored on purpose of the flow: without a guest additions image start-up still
  // succeeds.
  get_guest_additions(virtualbox_guest_additions);
  return 0;
}

void VBOX_VM::read_state_query_passes() {
  const char* value = getenv(kStateQueryPassesVariable);
  if (!value) return;
  unsigned int every = 0;
  // A refused value leaves the gate as it was, just like an unset variable.
  if (!parse_state_query_passes(value, every)) {
    vboxlog_msg("Ignored %s=\"%s\": not a whole number of passes from 1 to "
                "%u.", kStateQueryPassesVariable, vboxlog_escape(value).c_str(),
                kStateQueryPassesMax);
    return;
  }
  state_gate_.set_every(every);
  vboxlog_msg("Feature: VM state read at least every %u passes (%s)", every,
              kStateQueryPassesVariable);
}

int VBOX_VM::get_version_information(std::string& version_raw,
                                     std::string& version_display) {
  std::string command = "--version ";
  std::string output;
  int rc = vbm_popen(command, output, "version check", true, true, 45, true);
  if (rc) return rc;

  std::string text;
  // Line ends are dropped, so the scan sees one string. It must begin with the three numbers, and
  // whatever follows them is ignored: "1.2.3r456" gives "1.2.3", while a warning printed ahead of
  // the version gives "Unknown".
  for (char c : output) {
    if (c != '\n' && c != '\r') text += c;
  }
  int major, minor, release;
  if (sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &release) == 3) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%d.%d.%d", major, minor, release);
    version_raw = buf;
    snprintf(buf, sizeof(buf),
             "VirtualBox VboxManage Interface (Version: %d.%d.%d)", major,
             minor, release);
    version_display = buf;
  } else {
    version_raw = "Unknown";
    version_display = "VirtualBox VboxManage Interface (Version: Unknown)";
  }
  return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
  std::string command = "list hostinfo ";
  std::string output;
  bool ready =
      vbm_popen(command, output, "host info", true, true, 45, true) == 0;

  if (output.empty()) {
    vboxlog_msg(
        "WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
        "Memory).");
    message = "Communication with VM Hypervisor failed. (Possibly Out of "
              "Memory).";
    ready = false;
  }
  // A zero exit code is not enough: the listing must also hold the processor line to count as an
  // answer from VirtualBox.
  if (!contains(output, "Processor count:")) {
    vboxlog_msg("WARNING: Communication with VM Hypervisor failed.");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // Either wording of the warning can come along with a complete host listing, so this test is
  // made even when the command succeeded and the processor line was found.
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
      contains(output, "WARNING: The VirtualBox kernel modules are not "
                       "loaded.")) {
    vboxlog_msg("WARNING: The VirtualBox kernel modules are not loaded.");
    vboxlog_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  // The text between the two fragments varies, so they are looked for separately and both must be
  // present.
  if (contains(output, "Warning: program compiled against ") &&
      contains(output, " using older ")) {
    vboxlog_msg("WARNING: VirtualBox incompatible dependencies detected.");
    message = "Please update/reinstall VirtualBox";
    ready = false;
  }
  return ready;
}

bool VBOX_VM::is_extpack_installed() {
  std::string command = "list extpacks";
  std::string output;
  // Error logging and retries are switched off here: a failure simply counts as no extension pack.
  int rc =
      vbm_popen(command, output, "extpack detection", false, false, 45, true);
  // VirtualBox 7.1 renamed the pack "Oracle VirtualBox Extension Pack".
  bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
              contains(output, "Oracle VirtualBox Extension Pack");
  // The pack's name alone does not suffice; the listing must also mention VBoxVRDP.
  return rc == 0 && pack && contains(output, "VBoxVRDP");
}

int VBOX_VM::get_guest_additions(std::string& path) {
  std::string command = "list systemproperties";
  std::string output;
  // The command's result is held back until the end: a missing label or file gives ERR_NOT_FOUND
  // first, and a failed command that still printed a usable path sets `path` but returns its own
  // error.
  int rc =
      vbm_popen(command, output, "guest additions", true, true, 45, true);
  std::string value;
  if (!value_after(output, "Default Guest Additions ISO:", value)) {
    return ERR_NOT_FOUND;
  }
  // Until here `path` keeps the caller's value, so a listing without the label leaves it
  // untouched.
  path = value;
  if (path.empty()) return ERR_NOT_FOUND;
  if (!tavri_file_exists(path.c_str())) {
    // Cleared so that the caller is not left with the name of an image that does not exist.
    path.clear();
    return ERR_NOT_FOUND;
  }
  return rc;
}

int VBOX_VM::get_default_network_interface(std::string& name) {
  std::string command = "list bridgedifs";
  std::string output;
  int rc =
      vbm_popen(command, output, "default interface", true, true, 45, true);
  std::string value;
  // The first "Name:" in the listing decides, so the interface VirtualBox lists first is taken as
  // the default. With no interface listed the label is absent and `name` stays unchanged.
  if (!value_after(output, "Name:", value)) return ERR_NOT_FOUND;
  name = value;
  if (name.empty()) return ERR_NOT_FOUND;
  return rc;
}

}  // namespace vboxmanage
