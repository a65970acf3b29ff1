// SPDX-License-Identifier: LGPL-3.0-or-later
// The running VM through VBoxManage: state polling, power control,
// snapshots, the screenshot, resource limits and accounting.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "lib/procinfo.h"
#include "lib/str_util.h"
#include "lib/time_util.h"
#include "orvane/vbox_vboxmanage.h"
#include "orvane/vboxlogging.h"

namespace vboxmanage {

namespace {

// The last state that poll() reported in the log. One VM per process, so
// one value per process.
std::string vmstate_old = "poweroff";

// How long stop() and poweroff() wait for the VM to go down before they
// kill its process.
constexpr double kStopTimeout = 300;

// Polls before start() gives up on seeing the VM process.
constexpr int kStartAttempts = 46;

struct STATE_FLAGS {
  const char* state;
  bool online, saving, restoring, suspended, crashed;
};

// VirtualBox machine states that set a flag; every other state clears all.
constexpr STATE_FLAGS kStateTable[] = {
    {"running", true, false, false, false, false},
    {"paused", true, false, false, true, false},
    {"starting", true, false, false, false, false},
    {"stopping", true, false, false, false, false},
    {"saving", true, true, false, false, false},
    {"restoring", true, false, true, false, false},
    {"livesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    {"aborted", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
};

// `"<value>"` for a command template.
std::string quoted(const std::string& value) {
  return "\"" + vbm_quote(value) + "\"";
}

// The snapshot number: elapsed seconds truncated toward zero.
long long whole_seconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9e18) return 0;
  return static_cast<long long>(seconds);
}

// Sum of the counter values (c="...") of a statistics output. A value that
// is no count of bytes ("nan", "inf", negative, beyond a double) is left
// out: it would reach the client as the VM's traffic.
double sum_counters(const std::string& output) {
  double total = 0;
  static const std::string kMark = "c=\"";
  size_t pos = output.find(kMark);
  while (pos != std::string::npos) {
    size_t begin = pos + kMark.size();
    size_t end = output.find('"', begin);
    double value = atof(output.substr(begin, end == std::string::npos
                                                 ? std::string::npos
                                                 : end - begin)
                            .c_str());
    if (std::isfinite(value) && value >= 0 && std::isfinite(total + value)) {
      total += value;
    }
    pos = output.find(kMark, begin);
  }
  return total;
}

}  // namespace

void test_reset_poll_state() { vmstate_old = "poweroff"; }

int VBOX_VM::poll(bool log_state) {
  if (vm_started && vm_pid != 0 && !process_exists(vm_pid)) {
    vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
  }

  int retval = ERR_EXEC;
  std::string command = "showvminfo " + quoted(vm_name) + " --machinereadable ";
  std::string output;
  int rc = vbm_popen(command, output, "VM state", false, false, 45, false);
  static const std::string kMark = "VMState=\"";
  size_t mark = output.find(kMark);
  if (rc == 0 && mark != std::string::npos) {
    size_t begin = mark + kMark.size();
    size_t end = output.find('"', begin);
    std::string state = output.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);

    const STATE_FLAGS* row = nullptr;
    for (const auto& r : kStateTable) {
      if (state == r.state) row = &r;
    }
    online = row && row->online;
    saving = row && row->saving;
    restoring = row && row->restoring;
    suspended = row && row->suspended;
    crashed = row && row->crashed;

    if (log_state) log_vm_state(state, row != nullptr, vmstate_old);
    retval = 0;
    state_steady_ = state == "running" || state == "paused";
    stuck_ = state == "gurumeditation";
  } else {
    state_steady_ = false;
  }

  refresh_vm_log_tail();
  return retval;
}

void VBOX_VM::refresh_vm_log_tail() {
  // One look at the VM log a poll: the guest's lines and the tail kept
  // for the failure signatures come from the same reading.
  dump_vmguestlog_entries();
  if (!vm_log_tail_as_last_read(vm_log_tail, 8192)) {
    get_vm_log(vm_log_tail, true, 8192);
  }
}

int VBOX_VM::loop_poll() {
  // Only the process that start() found is watched; without one every
  // pass asks.
  VM_SIGNS before = read_vm_signs(vm_started ? vm_pid : 0, vm_log_path(),
                                  commands_sent());
  if (state_gate_.due(before)) {
    int rc = poll(true);
    state_gate_.queried(before, commands_sent(), rc == 0 && state_steady_);
    return rc;
  }
  state_gate_.skipped();
  refresh_vm_log_tail();
  return 0;
}

int VBOX_VM::start() {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);

  std::string command = "startvm " + quoted(vm_name);
  if (headless) command += " --type headless";
  std::string output;
  int rc = vbm_popen(command, output, "start VM", true, false, 0, true);
  if (rc) {
    vboxlog_msg("VM failed to start.");
    return rc;
  }

  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    tavri_sleep(1);
    get_vm_process_id();
    if (vm_pid) {
      vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
      vm_started = true;
      return 0;
    }
  }
  vboxlog_msg("VM failed to start.");
  return ERR_TIMEOUT;
}

namespace {

// The common part of stop() and poweroff(): `action` is the controlvm
// action, `refused` the log line for a VM that stays up.
// A VM stuck in a guru meditation is not online, but its process holds the
// VM's session until it is powered off, and such a VM cannot be removed.
// (An aborted VM's process is gone: its pid may be another's by now.)
bool holds_session(const VBOX_VM& vm) {
  return vm.online ||
         (vm.is_stuck() && vm.vm_pid > 0 && process_exists(vm.vm_pid));
}

int bring_down(VBOX_VM& vm, const char* action, const char* item,
               const char* refused) {
  if (!holds_session(vm)) return 0;

  std::string command = "controlvm " + quoted(vm.vm_name) + " " + action;
  std::string output;
  int rc = vm.vbm_popen(command, output, item, true, false, 45, true);
  if (rc == 0) {
    double deadline = dtime() + kStopTimeout;
    do {
      vm.poll(false);
      if (!vm.saving && !holds_session(vm)) break;
      tavri_sleep(1);
    } while (deadline >= dtime());
  } else {
    // Refused, perhaps because the VM went down by itself since the last
    // look: only one that is still up is killed.
    vm.poll(false);
  }

  if (holds_session(vm)) {
    vboxlog_msg("%s", refused);
    rc = kill_program(vm.vm_pid);
    if (rc == 0) {
      vboxlog_msg("VM was successfully terminated.");
      return 0;
    }
    vboxlog_msg("VM was NOT successfully terminated.");
    return rc;
  }
  vboxlog_msg("Successfully stopped VM.");
  return 0;
}

}  // namespace

int VBOX_VM::stop() {
  vboxlog_msg("Stopping VM.");
  return bring_down(*this, "savestate", "stop VM",
                    "VM did not stop when requested.");
}

int VBOX_VM::poweroff() {
  vboxlog_msg("Powering off VM.");
  return bring_down(*this, "poweroff", "poweroff VM",
                    "VM did not power off when requested.");
}

int VBOX_VM::pause() {
  // A paused VM uses no CPU: it may have its normal priority back.
  reset_vm_process_priority();
  std::string command = "controlvm " + quoted(vm_name) + " pause";
  std::string output;
  int rc = vbm_popen(command, output, "pause VM", true, true, 45, true);
  if (rc == 0) suspended = true;
  return rc;
}

int VBOX_VM::resume() {
  lower_vm_process_priority();
  std::string command = "controlvm " + quoted(vm_name) + " resume";
  std::string output;
  int rc = vbm_popen(command, output, "resume VM", true, true, 45, true);
  if (rc == 0) suspended = false;
  return rc;
}

int VBOX_VM::create_snapshot(double elapsed_time) {
  if (disable_automatic_checkpoints) return 0;
  vboxlog_msg("Creating new snapshot for VM.");
  pause();

  const std::string name = "tavri_" + std::to_string(whole_seconds(elapsed_time));
  std::string command = "snapshot " + quoted(vm_name) + " take " + name;
  std::string output;
  int rc =
      vbm_popen(command, output, "create new snapshot", true, true, 0, true);
  // On failure the VM stays paused: the caller decides what happens next.
  if (rc) return rc;
  snapshot_taken = name;

  resume();
  poll(false);
  // The older snapshots stay until the checkpoint file names this one.
  vboxlog_msg("Checkpoint completed.");
  return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
  // At the end of a job (delete_active) a failure is of no interest.
  bool log_error = !delete_active;
  std::string command = "snapshot " + quoted(vm_name) + " list ";
  std::string output;
  int rc = vbm_popen(command, output, "enumerate snapshot(s)", log_error,
                     false, 0, true);
  if (rc) return rc;

  // Every line then starts at a newline, the first one too. The text behind
  // the last newline is not a whole line and is not looked at.
  output = " \n" + output;
  size_t end = output.rfind('\n');
  while (end != std::string::npos && end > 0) {
    size_t begin = output.rfind('\n', end - 1);
    if (begin == std::string::npos) break;
    std::string line = output.substr(begin, end - begin);
    end = begin;

    if (line.find("does not have any snapshots") != std::string::npos) {
      return 0;
    }
    // The current snapshot is marked with "*"; it stays unless asked.
    if (!delete_active && line.find('*') != std::string::npos) continue;
    static const std::string kMark = "(UUID: ";
    size_t mark = line.find(kMark);
    if (mark == std::string::npos) continue;
    size_t uuid_begin = mark + kMark.size();
    size_t uuid_end = line.find(')', uuid_begin);
    std::string uuid = line.substr(uuid_begin, uuid_end == std::string::npos
                                                   ? std::string::npos
                                                   : uuid_end - uuid_begin);

    vboxlog_msg("Deleting stale snapshot.");
    command = "snapshot " + quoted(vm_name) + " delete " + quoted(uuid) + " ";
    std::string delete_output;
    rc = vbm_popen(command, delete_output, "delete stale snapshot", log_error,
                   false, 0, true);
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::restore_snapshot() {
  if (disable_automatic_checkpoints) return 0;
  vboxlog_msg("Restore from previously saved snapshot.");
  std::string output;
  int rc = 0;
  if (!snapshot_to_restore.empty()) {
    // The current snapshot may be newer than the checkpoint file (a kill
    // came before the file was written): its times are not the file's.
    std::string command = "snapshot " + quoted(vm_name) + " restore " +
                          quoted(snapshot_to_restore) + " ";
    rc = vbm_popen(command, output, "restore checkpoint snapshot", true,
                   false, 0, true);
    if (rc == 0) {
      vboxlog_msg("Restore completed.");
      return 0;
    }
    vboxlog_msg("The checkpoint's snapshot %s could not be restored; "
                "restoring the current snapshot.",
                vboxlog_escape(snapshot_to_restore).c_str());
  }
  std::string command = "snapshot " + quoted(vm_name) + " restorecurrent ";
  rc = vbm_popen(command, output, "restore current snapshot", true, false, 0,
                 true);
  if (rc) return rc;
  vboxlog_msg("Restore completed.");
  return 0;
}

int VBOX_VM::capture_screenshot() {
  if (!enable_screenshots_on_error) return 0;
  if (!is_virtualbox_version_newer(5, 0, 0)) return 0;

  std::string slot;
  get_slot_directory(slot);
  vboxlog_msg("Capturing screenshot.");

  // A space-bar press (scan code set 1) wakes a blanked guest screen.
  // VBoxManage takes each code as two bare hex digits.
  std::string command = "controlvm " + quoted(vm_name) + " keyboardputscancode 39";
  std::string output;
  vbm_popen(command, output, "put scancode", true, true, 0, true);
  tavri_sleep(1);

  command = "controlvm " + quoted(vm_name) + " screenshotpng " +
            quoted(slot + "/vbox_screenshot.png");
  int rc = vbm_popen(command, output, "capture screenshot", true, true, 0, true);
  if (rc) return rc;
  vboxlog_msg("Screenshot completed.");
  return 0;
}

int VBOX_VM::set_network_access(bool enabled) {
  const char* state = enabled ? "on" : "off";
  const char* item = enabled ? "enable network" : "disable network";
  vboxlog_msg(enabled ? "Enabling network access for VM."
                      : "Disabling network access for VM.");
  // VirtualBox locks the settings of a running VM: its cable is switched
  // through the console, that of a VM that is down in its settings.
  std::string command =
      online ? "controlvm " + quoted(vm_name) + " setlinkstate1 " + state + " "
             : "modifyvm " + quoted(vm_name) + " --cableconnected1 " + state +
                   " ";
  std::string output;
  int rc = vbm_popen(command, output, item, true, true, 45, true);
  // Only a switch that happened counts, so a failed one is tried again.
  if (rc == 0) network_suspended = !enabled;
  return rc;
}

int VBOX_VM::set_cpu_usage(int percent) {
  vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
  std::string command = "controlvm " + quoted(vm_name) + " cpuexecutioncap " +
                        std::to_string(percent) + " ";
  std::string output;
  return vbm_popen(command, output, "CPU throttle", true, true, 45, true);
}

int VBOX_VM::set_network_usage(int kilobytes) {
  if (kilobytes) {
    vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    vboxlog_msg("Setting network throttle for VM. (1024GB)");
  }

  std::string command;
  const char* item;
  if (is_virtualbox_version_newer(4, 2, 0)) {
    command = "bandwidthctl " + quoted(vm_name) + " set " +
              quoted(vm_name + "_net") + " --limit ";
    if (kilobytes) {
      command += std::to_string(kilobytes) + "K ";
      item = "network throttle (set)";
    } else {
      // No limit.
      command += "1024G ";
      item = "network throttle (set default value)";
    }
  } else {
    command = "modifyvm " + quoted(vm_name) + " --nicspeed1 " +
              std::to_string(kilobytes) + " ";
    item = "network throttle";
  }
  std::string output;
  return vbm_popen(command, output, item, true, true, 45, true);
}

namespace {

// Total of the VM's network counters that match `pattern`.
int network_bytes(VBOX_VM& vm, const char* pattern, const char* item,
                  double& bytes) {
  std::string command = "debugvm " + quoted(vm.vm_name) +
                        " statistics --pattern \"" + pattern + "\" ";
  std::string output;
  int rc = vm.vbm_popen(command, output, item, true, true, 45, true);
  if (rc) return rc;
  // Every device that matches the pattern counts.
  bytes = sum_counters(output);
  return 0;
}

}  // namespace

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
  return network_bytes(*this, "/Devices/*/TransmitBytes", "get bytes sent",
                       bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
  return network_bytes(*this, "/Devices/*/ReceiveBytes", "get bytes received",
                       bytes);
}

int VBOX_VM::get_vm_process_id() {
  std::string log;
  get_vm_log(log, false, 0);

  // VirtualBox names its VM process in the log's header. The guest can
  // write lines of its own into the same log ("Guest Log:"); a process id
  // from there is not ours to signal or renice.
  static const std::string kMark = "Process ID: ";
  size_t pos = 0;
  for (;;) {
    size_t mark = log.find(kMark, pos);
    if (mark == std::string::npos) return ERR_NOT_FOUND;
    size_t line_begin = log.rfind('\n', mark);
    line_begin = line_begin == std::string::npos ? 0 : line_begin + 1;
    size_t line_end = log.find('\n', mark);
    std::string line = log.substr(line_begin, line_end == std::string::npos
                                                  ? std::string::npos
                                                  : line_end - line_begin);
    pos = mark + kMark.size();
    if (line.find("Guest Log:") != std::string::npos) continue;

    std::string value = log.substr(pos, line_end == std::string::npos
                                            ? std::string::npos
                                            : line_end - pos);
    strip_whitespace(value);
    if (value.empty()) return ERR_NOT_FOUND;
    // Zero or below would address a process group, or every process.
    long pid = atol(value.c_str());
    if (pid <= 0 || pid > 0x7fffffff) return ERR_NOT_FOUND;
    vm_pid = static_cast<int>(pid);
    return 0;
  }
}

int VBOX_VM::get_vm_exit_code(unsigned long& code) {
  code = 0;
  // waitpid() with 0 or less would collect some other child of ours.
  if (vm_pid <= 0) return 0;
  int status = 0;
  if (waitpid(vm_pid, &status, WNOHANG) == vm_pid) {
    code = static_cast<unsigned long>(static_cast<unsigned int>(status));
  }
  return 0;
}

double VBOX_VM::get_vm_cpu_time() {
  // A restarted process tree counts from zero again: report the most seen.
  double t = process_tree_cpu_time(vm_pid);
  if (t > vm_cpu_time) vm_cpu_time = t;
  return vm_cpu_time;
}

int VBOX_VM::lower_vm_process_priority() {
  if (vm_pid <= 0) return 0;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
}

int VBOX_VM::reset_vm_process_priority() {
  if (vm_pid <= 0) return 0;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
}

void VBOX_VM::dump_hypervisor_status_reports() {}

}  // namespace vboxmanage
