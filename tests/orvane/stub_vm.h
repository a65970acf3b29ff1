// SPDX-License-Identifier: LGPL-3.0-or-later
// A VM record for tests of VBOX_BASE's own bodies: every hypervisor
// operation is a stub that records its call and returns a scripted result.
#ifndef TESTS_ORVANE_STUB_VM_H_
#define TESTS_ORVANE_STUB_VM_H_

#include <map>
#include <string>
#include <vector>

#include "orvane/vbox_common.h"

// Stands in for a hypervisor so that code calling these virtual operations can run with no VM.
// Nearly every override goes through the private call() helpers, which append the operation's name
// to `calls` and return the number scripted for it in `results`. A test fills in `results`,
// `poll_online` and `exit_code` first, runs the code, then checks the order in `calls`.
class STUB_VM : public VBOX_BASE {
 public:
  // Names of the operations called, in order ("poweroff", "deregister_vm(1)").
  std::vector<std::string> calls;
  // Result of each operation by name; missing names give 0 (or false).
  std::map<std::string, int> results;
  // What poll() sets `online` to.
  bool poll_online = false;
  // Handed out by get_vm_exit_code() whatever result is scripted for that call.
  unsigned long exit_code = 0;

  int initialize() override { return call("initialize"); }
  int create_vm() override { return call("create_vm"); }
  int register_vm() override { return call("register_vm"); }
  int deregister_vm(bool delete_media) override {
    return call("deregister_vm", delete_media);
  }
  int deregister_stale_vm() override { return call("deregister_stale_vm"); }
  // `online` is set even when `results` scripts a failure for "poll", so a test of a failed poll
  // must choose `poll_online` too.
  int poll(bool log_state) override {
    online = poll_online;
    return call("poll", log_state);
  }
  int start() override { return call("start"); }
  int stop() override { return call("stop"); }
  // Only records: `online` keeps its value until the next poll() copies `poll_online` into it.
  int poweroff() override { return call("poweroff"); }
  int pause() override { return call("pause"); }
  int resume() override { return call("resume"); }
  int capture_screenshot() override { return call("capture_screenshot"); }
  int create_snapshot(double) override { return call("create_snapshot"); }
  // The flag is dropped, so the entry is plain "cleanup_snapshots", unlike that of
  // deregister_vm().
  int cleanup_snapshots(bool) override { return call("cleanup_snapshots"); }
  int restore_snapshot() override { return call("restore_snapshot"); }
  void dump_hypervisor_status_reports() override {
    call("dump_hypervisor_status_reports");
  }
  int is_registered() override { return call("is_registered"); }
  // The string is left untouched; a caller sees whatever it held before.
  bool is_system_ready(std::string&) override {
    return call("is_system_ready") != 0;
  }
  bool is_disk_image_registered() override {
    return call("is_disk_image_registered") != 0;
  }
  bool is_extpack_installed() override {
    return call("is_extpack_installed") != 0;
  }
  int get_guest_additions(std::string&) override {
    return call("get_guest_additions");
  }
  int get_default_network_interface(std::string&) override {
    return call("get_default_network_interface");
  }
  // Only the return code is scripted; the byte count stays as the caller set it.
  int get_vm_network_bytes_sent(double&) override {
    return call("get_vm_network_bytes_sent");
  }
  int get_vm_network_bytes_received(double&) override {
    return call("get_vm_network_bytes_received");
  }
  int get_vm_process_id() override { return call("get_vm_process_id"); }
  int get_vm_exit_code(unsigned long& code) override {
    code = exit_code;
    return call("get_vm_exit_code");
  }
  // `results` holds ints, so only whole numbers can be scripted here.
  double get_vm_cpu_time() override { return call("get_vm_cpu_time"); }
  int set_network_access(bool) override { return call("set_network_access"); }
  int set_cpu_usage(int) override { return call("set_cpu_usage"); }
  int set_network_usage(int) override { return call("set_network_usage"); }
  int lower_vm_process_priority() override {
    return call("lower_vm_process_priority");
  }
  int reset_vm_process_priority() override {
    return call("reset_vm_process_priority");
  }

 private:
  int call(const std::string& name) {
    calls.push_back(name);
    // find() rather than operator[], which would add an entry for each unscripted name.
    auto it = results.find(name);
    return it == results.end() ? 0 : it->second;
  }
  // The result is looked up by the bare name, and the argument shows only in `calls`: with
  // results["deregister_vm"] = 5, deregister_vm(true) returns 5 and records "deregister_vm(1)".
  int call(const std::string& name, bool arg) {
    int rc = call(name);
    calls.back() = name + "(" + (arg ? "1" : "0") + ")";
    return rc;
  }
};

#endif  // TESTS_ORVANE_STUB_VM_H_
