// SPDX-License-Identifier: LGPL-3.0-or-later
// The job driver: runs one job from the start of the process to its end.
//
// run_job() is start_up(), then launch(), then loop_pass() until the job
// ends. Each of these follows one list of steps, in order; the state they
// share is one record, DRIVER_STATE. The job ends only through the runtime
// (job_runtime(): finish, finish with a message, or temporary exit), after
// which the step returns JOB_ENDED; the one other way out is run_job()
// returning 197 when the saved elapsed time is already past the job's
// duration.
//
// Seams for tests: the VM (DRIVER_STATE::vm, any VBOX_BASE), the clock
// (lib/time_util.h) and the runtime (orvane/job_runtime.h). Main thread only.
#ifndef ORVANE_DRIVER_H_
#define ORVANE_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "api/init_data.h"
#include "orvane/vbox_common.h"
#include "orvane/vboxcheckpoint.h"

// Exit status of a job whose saved elapsed time is past its duration.
constexpr int kJobAlreadyOver = 197;

struct DRIVER_STATE {
  // Start-up.
  APP_INIT_DATA init_data;
  VBOX_CHECKPOINT checkpoint;
  VBOX_BASE* vm = nullptr;  // created by start_up() unless a test set one
  double trickle_period = 0;
  double requested_cpus = 0;
  double requested_memory_size_mb = 0;
  int vm_image_index = 0;
  double random_checkpoint_offset = 0;
  double elapsed_time = 0;
  double starting_cpu_time = 0;
  int temp_delay = 86400;
  double fraction_done = 0;
  std::string message;
  // What the job-file checker found in the job file, "element: finding"
  // each, logged once the file has been read. The program fills it before
  // the runtime starts (the checker is a library of its own).
  std::vector<std::string> job_findings;

  // Launch.
  int launch_status = 0;
  double online_deadline = 0;

  // Monitoring loop, set by enter_loop().
  int loop_iteration = 1;
  double iteration_start = 0;
  double current_cpu_time = 0;
  double last_checkpoint_cpu_time = 0;
  double last_checkpoint_elapsed_time = 0;
  double checkpoint_interval = 0;
  // After a checkpoint whose file could not be written, no new try before
  // this elapsed time: each try takes a snapshot.
  double checkpoint_retry_time = 0;
  double last_status_report_time = 0;
  bool heartbeat_first_check = true;
  double last_heartbeat_elapsed_time = 0;
  long last_heartbeat_mtime = 0;
  unsigned long completion_exit_code = 0;
  bool is_notice = false;
  double bytes_sent = 0;
  double bytes_received = 0;
  double net_poll_countdown = 600;
  bool report_net_usage = false;
};

enum class STEP { GO_ON, JOB_ENDED, JOB_ALREADY_OVER };

// The one place a VM object is made: "virtualbox" (or "vboxmanage", or
// empty) gives the VBoxManage implementation, "qemu" the QEMU one; any
// other name gives nullptr.
std::unique_ptr<VBOX_BASE> make_vm(const std::string& hypervisor);

// "--help" or "--version" anywhere on the command line: prints the usage
// or the version on standard output and returns 0, having touched nothing.
// Otherwise -1 (the client may pass options of its own, which are ignored).
int answer_help_or_version(int argc, char** argv);

// The value of the last "--hypervisor NAME" of the command line, else
// "virtualbox".
std::string hypervisor_option(int argc, char** argv);

// Start-up and job preparation: runtime, init data, VM object, command
// line, host and hypervisor checks, job file, checkpoint, shared
// directory, VM names and sizes.
STEP start_up(DRIVER_STATE& s, int argc, char** argv);

// The VM launch: run, wait up to 300 s for it to be online, sort failures
// into final and temporary exits, then floppy, addresses, checkpoint.
STEP launch(DRIVER_STATE& s);

// Sets the loop state for the first pass.
void enter_loop(DRIVER_STATE& s);

// One pass of the monitoring loop (about one second).
STEP loop_pass(DRIVER_STATE& s);

// The whole job. 197 when it was already over; otherwise 0 once the
// runtime was asked to end the job (the real runtime never lets it return).
int run_job(DRIVER_STATE& s, int argc, char** argv);

#endif  // ORVANE_DRIVER_H_
