/*
 * Passes the driver's calls on to the worker runtime and gives back what it returns, keeping no
 * job state of its own. One file-level pointer decides which object job_runtime() hands out: the
 * built-in one, or a test's object whose overrides then receive the calls instead. Only start(),
 * read_init_data() and exit_process() take more than one step, and in each the order of the steps
 * matters.
 */
#include "orvane/job_runtime.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "api/graphics_status.h"
#include "api/init_data.h"
#include "api/resolve_filename.h"
#include "lib/diagnostics.h"

namespace {

JOB_RUNTIME real_runtime;
JOB_RUNTIME* installed = nullptr;

// Standard error appended to stderr.txt, trace lines to standard error;
// the low bits are accepted and have no effect.
constexpr int kDiagnosticFlags = 0x7 | DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR;

}  // namespace

// The pointer is looked at on each call, so a newly installed runtime takes effect at the next
// call; a reference kept from before still names the old object.
JOB_RUNTIME& job_runtime() { return installed ? *installed : real_runtime; }

// `runtime` must stay alive until another one or nullptr is installed.
void test_set_job_runtime(JOB_RUNTIME* runtime) { installed = runtime; }

int JOB_RUNTIME::start() {
  // Comes before the runtime's start-up, so that what the start-up prints already goes to
  // stderr.txt.
  tavri_init_diagnostics(kDiagnosticFlags);
  TAVRI_OPTIONS options;
  // Options not named below stay zero.
  memset(&options, 0, sizeof(options));
  // The driver carries out suspend, resume, quit and abort itself; the
  // runtime only records them.
  options.primary_process = 1;
  options.watch_heartbeat = 1;
  options.follow_process_control = 1;
  return tavri_init_options(&options);
}

int JOB_RUNTIME::read_init_data(APP_INIT_DATA& out) {
  // Parsing comes first, so that the copy handed out reflects the file as it is now.
  tavri_parse_init_data_file();
  return tavri_get_init_data(out);
}

bool JOB_RUNTIME::is_standalone() { return tavri_is_standalone(); }

// Returns a copy: it doesn't change while the caller works through it, and a later request shows
// only in a new call.
TAVRI_STATUS JOB_RUNTIME::status() { return tavri_status.snapshot(); }

void JOB_RUNTIME::set_reread_init_data_file(int value) {
  // Writes the live status, not a copy that status() returned earlier.
  tavri_status.reread_init_data_file = value;
}

int JOB_RUNTIME::report_app_status(double cpu_time, double checkpoint_cpu_time,
                                   double fraction_done, int other_pid,
                                   double bytes_sent, double bytes_received) {
  return tavri_report_app_status_aux(cpu_time, checkpoint_cpu_time,
                                     fraction_done, other_pid, bytes_sent,
                                     bytes_received);
}

int JOB_RUNTIME::write_graphics_status(double cpu_time, double elapsed_time,
                                       double fraction_done) {
  return tavri_write_graphics_status(cpu_time, elapsed_time, fraction_done);
}

bool JOB_RUNTIME::time_to_checkpoint() { return tavri_time_to_checkpoint(); }

int JOB_RUNTIME::checkpoint_completed() { return tavri_checkpoint_completed(); }

int JOB_RUNTIME::send_trickle_up(const char* variety, const char* text) {
  return tavri_send_trickle_up(variety, text);
}

bool JOB_RUNTIME::trickle_up_pending() { return tavri_trickle_up_pending(); }

int JOB_RUNTIME::resolve_filename(const std::string& name, std::string& path) {
  return tavri_resolve_filename_s(name.c_str(), path);
}

int JOB_RUNTIME::upload_file(std::string& name) {
  return tavri_upload_file(name);
}

int JOB_RUNTIME::upload_status(std::string& name) {
  return tavri_upload_status(name);
}

void JOB_RUNTIME::web_graphics_url(const char* url) {
  tavri_web_graphics_url(url);
}

void JOB_RUNTIME::remote_desktop_addr(const char* addr) {
  tavri_remote_desktop_addr(addr);
}

void JOB_RUNTIME::finish(int status, const char* msg, bool is_notice) {
  tavri_finish_message(status, msg, is_notice);
}

int JOB_RUNTIME::temporary_exit(int delay, const char* reason, bool is_notice) {
  return tavri_temporary_exit(delay, reason, is_notice);
}

void JOB_RUNTIME::exit_process(int status) {
  // _exit() runs no exit handlers or static destructors and flushes no stdio buffers, so buffered
  // output would be lost without this.
  fflush(nullptr);
  _exit(status);
}
