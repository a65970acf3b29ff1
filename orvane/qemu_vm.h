// SPDX-License-Identifier: LGPL-3.0-or-later
// The VM record driven through QEMU instead of VirtualBox.
//
// QEMU has no registry of machines: the "registered VM" is a settings file
// in the VM's folder in the slot (the machine's command line and the chosen
// ports, written atomically), so that restarts, stale-VM removal and
// registration-only runs keep their meaning. The job's VDI is converted once
// into a qcow2 working disk there, because QEMU can snapshot only qcow2.
// The running machine is one qemu-system-x86_64 process, a child of this
// process in a session of its own that ends with this one, controlled over
// QMP on a UNIX socket in the VM folder; where passt is installed, its
// network goes through a passt process beside it.
//
// Files in the slot's folder <vm_master_name>/: <vm>.qemu (settings),
// disk.qcow2 (working disk), cache.qcow2 (working cache disk), qmp.sock,
// qemu.pid, and Logs/qemu.log (QEMU's standard error), Logs/passt.log,
// Logs/console.log (the guest's serial console, capped) and
// Logs/console.log.1 (that of the previous start), which stay after the VM
// is removed.
//
// Limits: no network bandwidth cap and no traffic counters (QMP has
// neither: the calls log once and fail); no bridged networking (NAT is
// used); the CPU cap needs a cgroup that this process may create. Main
// thread only.
#ifndef ORVANE_QEMU_VM_H_
#define ORVANE_QEMU_VM_H_

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

#include "orvane/vbox_common.h"

class QMP_CLIENT;

class QEMU_VM : public VBOX_BASE {
 public:
  QEMU_VM();
  ~QEMU_VM() override;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int deregister_stale_vm() override;
  int poll(bool log_state) override;
  int start() override;
  int stop() override;
  int poweroff() override;
  int pause() override;
  int resume() override;
  int capture_screenshot() override;
  int create_snapshot(double elapsed_time) override;
  int cleanup_snapshots(bool delete_active) override;
  int restore_snapshot() override;
  void dump_hypervisor_status_reports() override;
  int is_registered() override;
  bool is_system_ready(std::string& message) override;
  bool is_vm_machine_configuration_available() override;
  bool is_disk_image_registered() override;
  bool is_extpack_installed() override;
  bool is_logged_failure_vm_extensions_disabled() override;
  bool is_logged_failure_vm_extensions_in_use() override;
  bool is_logged_failure_vm_extensions_not_supported() override;
  bool is_logged_failure_vm_powerup() override;
  bool is_logged_failure_host_out_of_memory() override;
  bool is_logged_failure_guest_job_out_of_memory() override;
  int get_guest_additions(std::string& path) override;
  int get_default_network_interface(std::string& name) override;
  int get_vm_network_bytes_sent(double& bytes) override;
  int get_vm_network_bytes_received(double& bytes) override;
  int get_vm_process_id() override;
  int get_vm_exit_code(unsigned long& code) override;
  double get_vm_cpu_time() override;
  int get_system_log(std::string& log, bool tail_only,
                     unsigned int buffer_size) override;
  int get_vm_log(std::string& log, bool tail_only,
                 unsigned int buffer_size) override;
  int get_startup_log(std::string& log, bool tail_only,
                      unsigned int buffer_size) override;
  int set_network_access(bool enabled) override;
  int set_cpu_usage(int percent) override;
  int set_network_usage(int kilobytes) override;
  int lower_vm_process_priority() override;
  int reset_vm_process_priority() override;

  // "kvm" or "tcg"; empty until decided (by is_system_ready, else at the
  // first start).
  std::string accelerator;

  // Extra methods (for testing): the accelerator probe's verdict without
  // running it, and the file names used.
  void test_set_accelerator(const std::string& accel) { accelerator = accel; }
  std::string vm_dir() const { return vm_master_name; }
  // The snapshot the next start restores (for testing).
  const std::string& test_snapshot_to_load() const { return loadvm_tag_; }
  std::string settings_path() const;
  std::string qmp_path() const;
  std::string working_disk_path() const;
  std::string console_path() const;

  // The guest's console is cut back to its last kConsoleKept bytes once
  // it grows beyond kConsoleLimit (checked at every poll); the console of
  // the previous start of QEMU is kept as console.log.1.
  static constexpr long kConsoleLimit = 4L << 20;
  static constexpr long kConsoleKept = 1L << 20;

 private:
  // One QMP command; 0 with its answer in `result`, or an error (QMP's
  // text in `error`).
  int qmp_call(const std::string& command, const nlohmann::json& arguments,
               nlohmann::json& result, std::string& error,
               double timeout = 30);
  int qmp_call(const std::string& command, const nlohmann::json& arguments);
  int qmp_call(const std::string& command);
  // Runs a snapshot job (snapshot-save, -delete) to its end and dismisses
  // it; 0, or an error with QMP's text in `error`.
  int snapshot_job(const std::string& command, const std::string& tag,
                   std::string& error);
  // Saves the snapshot `tag` with the VM paused, retrying for a while when
  // the guest has the share mounted.
  int save_snapshot(const std::string& tag);
  // Tags of the working disk's snapshots, oldest first.
  int list_snapshots(std::vector<std::string>& tags);
  // The settings file's "snapshot_nodes": the disks snapshots cover.
  std::vector<std::string> snapshot_nodes();
  void decide_accelerator();
  bool kvm_verdict_cached_ = false;  // the accelerator came from this boot's probe
  bool process_alive();
  void reap();
  int wait_for_exit(double seconds);
  int end_process(const char* not_gone_line);
  int start_passt(const nlohmann::json& settings, std::vector<std::string>& argv,
                  int& qemu_fd);
  void end_passt();
  void read_logs();
  void cap_console();
  void rotate_console();
  void remove_runtime_files();
  void remove_cgroup();

  std::unique_ptr<QMP_CLIENT> qmp_;
  std::string qemu_system_;   // full path of qemu-system-x86_64
  std::string qemu_img_;      // full path of qemu-img
  std::string passt_;         // full path of passt, or empty
  std::string loadvm_tag_;    // snapshot the next start restores
  std::string vmstate_old_ = "poweroff";
  std::string qemu_log_tail_;  // last part of QEMU's standard error
  std::string cgroup_dir_;     // the VM's CPU cgroup, once made
  bool child_ = false;         // vm_pid is our child (can be waited for)
  bool exited_ = false;        // ... and has been waited for
  int exit_status_ = 0;        // its raw wait status
  int passt_pid_ = 0;          // the VM's network back-end, our child
  bool quit_requested_ = false;
  bool gone_logged_ = false;
  bool console_cut_logged_ = false;
  bool cpu_cap_unavailable_logged_ = false;
  bool bandwidth_logged_ = false;
  bool traffic_logged_ = false;
};

#endif  // ORVANE_QEMU_VM_H_
