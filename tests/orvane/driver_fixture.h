// The job driver in-process: a fake runtime that records how the job ended
// and what was reported, a fake VM whose state a test scripts, a fresh slot
// and the virtual clock.
#ifndef TESTS_ORVANE_DRIVER_FIXTURE_H_
#define TESTS_ORVANE_DRIVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/time_util.h"
#include "orvane/driver.h"
#include "orvane/guest_exchange.h"
#include "orvane/job_runtime.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/stub_vm.h"
#include "tests/orvane/temp_slot.h"

// How the job ended, as the runtime was asked.
struct JOB_END {
  enum KIND { NONE, FINISH, TEMPORARY_EXIT, PROCESS_EXIT } kind = NONE;
  int status = 0;       // finish and process exit
  int delay = 0;        // temporary exit
  bool has_reason = false;
  std::string reason;   // finish message or temporary-exit reason
  bool is_notice = false;
};

struct STATUS_REPORT {
  double cpu_time, checkpoint_cpu_time, fraction_done;
  int other_pid;
  double bytes_sent, bytes_received;
};

class FAKE_RUNTIME : public JOB_RUNTIME {
 public:
  // What the timer thread would have recorded; `on_status` may change it
  // before each read, with the number of the read (from 1, one a pass).
  TAVRI_STATUS client{};
  std::function<void(int)> on_status;
  int status_reads = 0;

  APP_INIT_DATA init_data;
  bool standalone = false;
  bool checkpoint_due = false;  // what time_to_checkpoint() answers
  int checkpoints_completed = 0;
  int report_result = 0;
  int temporary_exit_result = 0;
  std::map<std::string, int> upload_verdicts;  // missing: ERR_NOT_FOUND
  int upload_result = 0;

  JOB_END end;
  std::vector<STATUS_REPORT> reports;
  std::vector<std::pair<std::string, std::string>> trickles;
  std::vector<std::string> uploads;
  std::vector<std::string> announcements;

  int start() override { return 0; }
  int read_init_data(APP_INIT_DATA& out) override {
    out = init_data;
    return 0;
  }
  bool is_standalone() override { return standalone; }
  TAVRI_STATUS status() override {
    ++status_reads;
    if (on_status) on_status(status_reads);
    return client;
  }
  void set_reread_init_data_file(int value) override {
    client.reread_init_data_file = value;
  }
  int report_app_status(double cpu, double checkpoint_cpu, double fraction,
                        int pid, double sent, double received) override {
    reports.push_back({cpu, checkpoint_cpu, fraction, pid, sent, received});
    return report_result;
  }
  int write_graphics_status(double, double, double) override { return 0; }
  bool time_to_checkpoint() override { return checkpoint_due; }
  int checkpoint_completed() override {
    ++checkpoints_completed;
    return 0;
  }
  // The client takes each trickle message at once, unless it holds them:
  // then one sent stays uncollected until the test takes it.
  bool client_holds_trickles = false;
  bool trickle_uncollected = false;
  int trickle_result = 0;
  int send_trickle_up(const char* variety, const char* text) override {
    if (trickle_result) return trickle_result;
    trickles.emplace_back(variety, text);
    trickle_uncollected = client_holds_trickles;
    return 0;
  }
  bool trickle_up_pending() override { return trickle_uncollected; }
  int upload_file(std::string& name) override {
    uploads.push_back(name);
    return upload_result;
  }
  int upload_status(std::string& name) override {
    auto it = upload_verdicts.find(name);
    return it == upload_verdicts.end() ? -161 : it->second;
  }
  void web_graphics_url(const char* url) override {
    announcements.push_back(std::string("web ") + url);
  }
  void remote_desktop_addr(const char* addr) override {
    announcements.push_back(std::string("desktop ") + addr);
  }
  void finish(int status, const char* msg, bool is_notice) override {
    end.kind = JOB_END::FINISH;
    end.status = status;
    end.has_reason = msg != nullptr;
    end.reason = msg ? msg : "";
    end.is_notice = is_notice;
  }
  int temporary_exit(int delay, const char* reason, bool is_notice) override {
    if (temporary_exit_result) return temporary_exit_result;
    end.kind = JOB_END::TEMPORARY_EXIT;
    end.delay = delay;
    end.has_reason = reason != nullptr;
    end.reason = reason ? reason : "";
    end.is_notice = is_notice;
    return 0;
  }
  void exit_process(int status) override {
    end.kind = JOB_END::PROCESS_EXIT;
    end.status = status;
  }
};

// A VM whose state follows the test: poll() sets the flags from the fields
// below (and `on_poll` may change them first, with the poll's number).
class DRIVER_VM : public STUB_VM {
 public:
  bool poll_suspended = false;
  bool poll_crashed = false;
  bool poll_restoring = false;
  std::function<void(int)> on_poll;
  int polls = 0;
  double cpu_time = 0;
  bool log_extensions_disabled = false;
  bool log_extensions_not_supported = false;
  bool log_extensions_in_use = false;
  bool log_host_out_of_memory = false;
  bool log_guest_out_of_memory = false;
  double bytes_sent = 0, bytes_received = 0;
  std::vector<std::string> floppy;

  DRIVER_VM() { results["is_system_ready"] = 1; }

  int run(bool restore) override {
    calls.push_back(restore ? "run(restore)" : "run");
    auto it = results.find("run");
    return it == results.end() ? 0 : it->second;
  }
  int poll(bool log_state) override {
    ++polls;
    if (on_poll) on_poll(polls);
    suspended = poll_suspended;
    crashed = poll_crashed;
    restoring = poll_restoring;
    return STUB_VM::poll(log_state);
  }
  int pause() override {
    int rc = STUB_VM::pause();
    if (rc == 0) suspended = poll_suspended = true;
    return rc;
  }
  int resume() override {
    int rc = STUB_VM::resume();
    if (rc == 0) suspended = poll_suspended = false;
    return rc;
  }
  int set_network_access(bool enabled) override {
    int rc = STUB_VM::set_network_access(enabled);
    if (rc == 0) network_suspended = !enabled;
    return rc;
  }
  // Elapsed times of the snapshots asked for.
  std::vector<double> snapshots;
  int create_snapshot(double elapsed) override {
    snapshots.push_back(elapsed);
    return STUB_VM::create_snapshot(elapsed);
  }
  // The fake's cleanup leaves no time to pass, unlike the real one.
  void cleanup() override { calls.push_back("cleanup"); }
  void dump_hypervisor_logs(bool include) override {
    calls.push_back(include ? "dump_hypervisor_logs(1)" : "dump_hypervisor_logs(0)");
  }
  double get_vm_cpu_time() override { return cpu_time; }
  int get_vm_network_bytes_sent(double& b) override {
    STUB_VM::get_vm_network_bytes_sent(b);
    b = bytes_sent;
    return 0;
  }
  int get_vm_network_bytes_received(double& b) override {
    STUB_VM::get_vm_network_bytes_received(b);
    b = bytes_received;
    return 0;
  }
  int write_floppy(std::string& data) override {
    floppy.push_back(data);
    return 0;
  }
  bool is_logged_failure_vm_extensions_disabled() override { return log_extensions_disabled; }
  bool is_logged_failure_vm_extensions_not_supported() override { return log_extensions_not_supported; }
  bool is_logged_failure_vm_extensions_in_use() override { return log_extensions_in_use; }
  bool is_logged_failure_host_out_of_memory() override { return log_host_out_of_memory; }
  bool is_logged_failure_guest_job_out_of_memory() override { return log_guest_out_of_memory; }

  // How often `name` was called.
  int count(const std::string& name) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }
  bool called(const std::string& name) const { return count(name) > 0; }
};

// Everything a driver test needs; a test may make several, one after
// another, for a table of cases.
class DRIVER_RIG {
 public:
  DRIVER_RIG() {
    test_set_clock(&clock);
    test_set_job_runtime(&rt);
    test_reset_guest_exchange();
    vm.poll_online = true;
    s.vm = &vm;
    snprintf(rt.init_data.result_name, sizeof(rt.init_data.result_name), "%s",
             "job_1_0");
  }
  ~DRIVER_RIG() {
    test_set_job_runtime(nullptr);
    test_set_clock(nullptr);
  }

  // vbox_job.xml with these elements inside the root.
  void job(const std::string& elements) {
    slot.write("vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
  }

  // Runs the whole job with `args` after the program name; how it ended.
  JOB_END run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "orvane");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    job_result = run_job(s, static_cast<int>(args.size()), argv.data());
    return rt.end;
  }

  // Start-up only.
  STEP start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "orvane");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return start_up(s, static_cast<int>(args.size()), argv.data());
  }

  // Runs loop passes from the current state until the job ends (at most
  // `limit` passes); the number of passes run.
  int passes_until_end(int limit = 100000) {
    enter_loop(s);
    for (int n = 1; n <= limit; ++n) {
      if (loop_pass(s) != STEP::GO_ON) return n;
    }
    return -1;
  }

  TEMP_SLOT slot;
  VIRTUAL_CLOCK clock;
  FAKE_RUNTIME rt;
  DRIVER_VM vm;
  DRIVER_STATE s;
  int job_result = -1;
};

class DriverTest : public testing::Test, public DRIVER_RIG {};

inline bool contains(const std::vector<std::string>& lines,
                     const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

#endif  // TESTS_ORVANE_DRIVER_FIXTURE_H_
