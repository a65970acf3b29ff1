// SPDX-License-Identifier: LGPL-3.0-or-later
// The VM record: the job's settings, the VM's run-time state and the
// operations on the VM.
//
// VBOX_BASE holds all data and the operations that do not depend on how
// VirtualBox is driven (the launch sequence, clean-up, logs and failure
// signatures, the management command runner, the floppy channel). The one
// concrete class, vboxmanage::VBOX_VM, implements the rest with VBoxManage
// command lines. Used from the driver's main thread only.
#ifndef ORVANE_VBOX_COMMON_H_
#define ORVANE_VBOX_COMMON_H_

#include <memory>
#include <string>
#include <vector>

#include "orvane/command_runner.h"
#include "orvane/vboxjob.h"

namespace FloppyIONS {
class FloppyIO;
}
struct LOG_TAIL;

// Time stamp at the start of a VM log line, "%d:%d:%d.%d".
struct VBOX_TIMESTAMP {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
};

// Seconds a command given timeout 0 (an operation that may take long) may
// run before it is killed: far beyond a real start or snapshot, but a hung
// VBoxManage cannot hold the job for ever. The environment variable below
// may lower it (tests that must see a hang end).
constexpr unsigned int VBOX_LONG_COMMAND_TIMEOUT = 3600;
constexpr char VBOX_LONG_COMMAND_TIMEOUT_VARIABLE[] =
    "ORVANE_LONG_COMMAND_TIMEOUT";

// Result of run() that means the VM must not be started now.
constexpr int VBOX_LAUNCH_POSTPONED = -1000;

// Slot directory that keeps the VM's own logs once the VM and its folder
// are removed (doc/task_files.md).
constexpr char VM_LOGS_DIRECTORY[] = "vbox_logs";

class VBOX_BASE : public VBOX_JOB {
 public:
  VBOX_BASE();
  virtual ~VBOX_BASE();
  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  std::string virtualbox_home_directory;
  std::string virtualbox_scratch_directory;
  std::string virtualbox_guest_additions;
  std::string virtualbox_version_raw;
  std::string virtualbox_version_display;
  std::unique_ptr<FloppyIONS::FloppyIO> floppy_channel;
  std::string vm_log_tail;          // last 8192 bytes of the VM log
  VBOX_TIMESTAMP vm_log_timestamp;  // newest guest-log line already echoed
  std::string vm_master_name;
  std::string vm_master_description;
  std::string vm_name;
  std::string vm_cpu_count;
  std::string image_filename;
  std::string iso_image_filename;
  std::string cache_disk_filename;
  std::string floppy_image_filename;
  double vm_cpu_time = 0.0;  // never decreases
  bool suspended = false;
  bool network_suspended = false;
  bool online = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  bool vm_started = false;
  bool register_only = false;
  int rd_host_port = 0;
  bool headless = true;
  int vm_pid = 0;
  unsigned int long_command_timeout = VBOX_LONG_COMMAND_TIMEOUT;
  // The snapshot that the last successful create_snapshot() took (empty:
  // none, or a backend that does not name them), and the one that
  // restore_snapshot() is to go back to (empty: the current one). Only
  // once the checkpoint file names a new snapshot do the older ones go
  // (cleanup_snapshots, called by the driver): a kill in between leaves
  // the file's own snapshot to restore.
  std::string snapshot_taken;
  std::string snapshot_to_restore;

  virtual int initialize() = 0;
  virtual int create_vm() = 0;
  virtual int register_vm() = 0;
  virtual int deregister_vm(bool delete_media) = 0;
  virtual int deregister_stale_vm() = 0;
  virtual int poll(bool log_state) = 0;
  // The monitoring loop's poll, once a pass: poll(true) here; a record
  // that can tell when nothing has changed may leave the query out.
  virtual int loop_poll() { return poll(true); }
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual int poweroff() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual int capture_screenshot() = 0;
  virtual int create_snapshot(double elapsed_time) = 0;
  virtual int cleanup_snapshots(bool delete_active) = 0;
  virtual int restore_snapshot() = 0;
  virtual int run(bool do_restore_snapshot);
  // Gives run() the answer of an is_registered() that start-up asked, to
  // use instead of asking again: when VirtualBox hangs, each question
  // waits out its timeout. Used by the next run() only.
  void keep_registration_answer(int answer) {
    registration_kept_ = true;
    registration_answer_ = answer;
  }
  // Powers the VM off, keeps its logs (keep_vm_logs) and removes it with
  // its media.
  virtual void cleanup();
  // The VM's own log files, relative to the slot: the ones its removal
  // deletes and that keep_vm_logs copies. A backend names its own.
  virtual std::vector<std::string> vm_log_files();
  // Copies each of vm_log_files() that exists (its last 4 MiB at most)
  // into VM_LOGS_DIRECTORY, under its own name.
  void keep_vm_logs();
  // `path` when it exists, else the copy keep_vm_logs made of it when
  // that exists, else `path`: the logs can still be read, and dumped,
  // once the VM is gone.
  static std::string log_or_kept_copy(const std::string& path);
  virtual void dump_hypervisor_logs(bool include_logs);
  virtual void dump_hypervisor_status_reports() = 0;
  virtual void dump_vmguestlog_entries();
  virtual int dump_screenshot();
  virtual int is_registered() = 0;
  virtual bool is_system_ready(std::string& message) = 0;
  virtual bool is_vm_machine_configuration_available();
  virtual bool is_disk_image_registered() = 0;
  virtual bool is_extpack_installed() = 0;
  virtual bool is_logged_failure_vm_extensions_disabled();
  virtual bool is_logged_failure_vm_extensions_in_use();
  virtual bool is_logged_failure_vm_extensions_not_supported();
  virtual bool is_logged_failure_vm_powerup();
  virtual bool is_logged_failure_host_out_of_memory();
  virtual bool is_logged_failure_guest_job_out_of_memory();
  virtual bool is_virtualbox_version_newer(int major, int minor, int release);
  virtual int get_guest_additions(std::string& path) = 0;
  virtual int get_slot_directory(std::string& dir);
  virtual int get_default_network_interface(std::string& name) = 0;
  virtual int get_vm_network_bytes_sent(double& bytes) = 0;
  virtual int get_vm_network_bytes_received(double& bytes) = 0;
  virtual int get_vm_process_id() = 0;
  virtual int get_vm_exit_code(unsigned long& code) = 0;
  virtual double get_vm_cpu_time() = 0;
  virtual int get_system_log(std::string& log, bool tail_only,
                             unsigned int buffer_size);
  virtual int get_vm_log(std::string& log, bool tail_only,
                         unsigned int buffer_size);
  virtual int get_trace_log(std::string& log, bool tail_only,
                            unsigned int buffer_size);
  virtual int get_startup_log(std::string& log, bool tail_only,
                              unsigned int buffer_size);
  virtual int set_network_access(bool enabled) = 0;
  virtual int set_cpu_usage(int percent) = 0;
  virtual int set_network_usage(int kilobytes) = 0;
  virtual int read_floppy(std::string& data);
  virtual int write_floppy(std::string& data);
  // Creates the floppy image and its channel; 0, or ERR_FWRITE (logged).
  int create_floppy_channel();
  // Adds the job's web application port (`pf_guest_port`, when set) to
  // `port_forwards`, on a free loopback port when `pf_host_port` is 0,
  // which it then holds. 0, or the error of finding a free port.
  int add_web_port_forward();
  // The state lines a poll logs: the VM no longer running (`running`
  // false), and a state other than `previous`, which then becomes it.
  static void log_vm_state(const std::string& state, bool running,
                           std::string& previous);
  virtual int lower_vm_process_priority() = 0;
  virtual int reset_vm_process_priority() = 0;
  virtual int launch_vboxsvc();
  virtual int launch_vboxvm();

  // The management command runner. `command` holds the VBoxManage
  // arguments on entry and the whole command line as run on return.
  // `timeout` 0 is for operations that may take long (a start, a
  // snapshot): they get `long_command_timeout` seconds.
  int vbm_popen(std::string& command, std::string& output, const char* item,
                bool log_error = true, bool retry_failures = true,
                unsigned int timeout = 45, bool log_trace = true);
  int vbm_popen_raw(std::string& command, std::string& output,
                    unsigned int timeout);
  void vbm_trace(std::string& command, std::string& output, int result);
  // Commands run so far (every try of every command).
  unsigned long commands_sent() const { return commands_sent_; }
  void vbm_replay(std::string& command);

  // Doubles every "%" so that `text` prints unchanged as a printf format.
  void sanitize_format(std::string& text);

  // Sets `vm_cpu_count` to `count` when it is a decimal number (digits
  // only): the value stands unquoted in a command line. Anything else is
  // logged and refused with ERR_INVALID_PARAMETER, the field unchanged.
  int set_vm_cpu_count(const std::string& count);

  // Sets `long_command_timeout` from VBOX_LONG_COMMAND_TIMEOUT_VARIABLE
  // when that holds a whole number of seconds from 1 to the default;
  // anything else is logged and ignored. Called once, at start-up.
  void read_long_command_timeout();

  // The init data's project_dir followed by "/scratch"; returns 1. With no
  // project directory known, `dir` is empty and it returns 0.
  static int get_scratch_directory(std::string& dir);

  // Whether VM creation shares the scratch directory: the job asks for it
  // and there is one. Logs which.
  bool share_scratch_directory() const;

  // Extra methods (for testing): commands go to `runner` instead of
  // VBoxManage; nullptr restores the real runner. The caller keeps
  // ownership.
  void test_set_runner(COMMAND_RUNNER* runner) { runner_ = runner; }

 protected:
  COMMAND_RUNNER* runner_ = nullptr;
  SHELL_RUNNER shell_runner_;
  std::unique_ptr<LOG_TAIL> vm_log_cache_;  // the VM log's tail as last read
  unsigned long guest_log_searched_ = 0;  // its reads when last searched
  bool registration_kept_ = false;
  int registration_answer_ = 0;
  unsigned long commands_sent_ = 0;

  // Logs/VBox.log in the VM's folder.
  std::string vm_log_path() const;

  // The VM log's last `buffer_size` bytes as get_vm_log gives them, from
  // the tail its last call read, without a new look at the file; false
  // when that call did not read the tail.
  bool vm_log_tail_as_last_read(std::string& log, unsigned int buffer_size);
};

// Puts `value` into a double-quoted argument of a command template: each
// double quote, backslash, dollar sign and backquote gets a backslash, so
// that split_command_line reads the value back unchanged as one argument.
std::string vbm_quote(const std::string& value);

#endif  // ORVANE_VBOX_COMMON_H_
