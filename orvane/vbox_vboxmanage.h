// SPDX-License-Identifier: LGPL-3.0-or-later
// The VM record driven through VirtualBox's command-line tool: every
// operation is one or a few VBoxManage command lines run through
// VBOX_BASE::vbm_popen. Main thread only.
#ifndef ORVANE_VBOX_VBOXMANAGE_H_
#define ORVANE_VBOX_VBOXMANAGE_H_

#include <string>

#include "orvane/state_query_gate.h"
#include "orvane/vbox_common.h"

struct APP_INIT_DATA;

namespace vboxmanage {

// True when the client's version (major_version, minor_version, release of
// `aid`) is strictly newer than major.minor.release.
bool is_tavri_client_version_newer(const APP_INIT_DATA& aid, int major,
                                   int minor, int release);

class VBOX_VM : public VBOX_BASE {
 public:
  VBOX_VM();
  ~VBOX_VM() override;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int deregister_stale_vm() override;
  int poll(bool log_state) override;
  // poll(true) when the VM's state may have changed since the last query
  // (see STATE_QUERY_GATE); otherwise only the VM log's tail is refreshed
  // and the flags stay as last read. 0, or poll's failure.
  int loop_poll() override;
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
  bool is_disk_image_registered() override;
  bool is_extpack_installed() override;
  int get_guest_additions(std::string& path) override;
  int get_default_network_interface(std::string& name) override;
  int get_vm_network_bytes_sent(double& bytes) override;
  int get_vm_network_bytes_received(double& bytes) override;
  int get_vm_process_id() override;
  int get_vm_exit_code(unsigned long& code) override;
  double get_vm_cpu_time() override;
  int set_network_access(bool enabled) override;
  int set_cpu_usage(int percent) override;
  int set_network_usage(int kilobytes) override;
  int lower_vm_process_priority() override;
  int reset_vm_process_priority() override;

  // Runs VBoxManage --version: "major.minor.release" and the display text,
  // or "Unknown" when the output starts with no version. The runner's
  // result; on failure neither string changes.
  int get_version_information(std::string& version_raw,
                              std::string& version_display);

  // Sets the loop's passes between state queries from
  // kStateQueryPassesVariable when that is set; a bad value is logged and
  // ignored. Called once, at start-up.
  void read_state_query_passes();

  // The last state read was a guru meditation: the VM is not online, but
  // its process lives on and holds the VM's session.
  bool is_stuck() const { return stuck_; }

  // Extra methods (for testing): the loop's query decisions.
  STATE_QUERY_GATE& test_state_gate() { return state_gate_; }

 private:
  // A poll's last step: the VM log's tail for the failure signatures and
  // the guest's new log lines, from one reading.
  void refresh_vm_log_tail();

  STATE_QUERY_GATE state_gate_;
  bool state_steady_ = false;  // the last query read running or paused
  bool stuck_ = false;
};

// The search path that makes an installed VBoxManage findable: `path` with
// "/usr/bin/" (or else "/usr/local/bin/") in front when the tool lies there.
std::string vboxmanage_search_path(const std::string& path,
                                   bool in_usr_local_bin, bool in_usr_bin);

// Extra methods (for testing): poll() forgets the state it last logged, as
// at the start of the process.
void test_reset_poll_state();

}  // namespace vboxmanage

#endif  // ORVANE_VBOX_VBOXMANAGE_H_
