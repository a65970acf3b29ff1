// SPDX-License-Identifier: LGPL-3.0-or-later
// Ending the process: finish, temporary exit and the common exit path.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "api/runtime_state.h"
#include "api/tavri_api.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "lib/time_util.h"

using namespace tavri_runtime;

namespace {

const char kFinishFile[] = "tavri_finish_called";
const char kTemporaryExitFile[] = "tavri_temporary_exit";

// The message is one line of the client's marker file, the notice flag the
// next: a message read from a guest's file ends with its newline and may
// hold more. Trailing line breaks are dropped and inner ones become blanks,
// so that the flag stays on its line.
std::string one_line(const char* msg) {
  std::string line(msg);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}
// Lets the timer thread send its last report before it is disabled.
constexpr double kFinishGraceSeconds = 2;

std::atomic<bool> exiting{false};

}  // namespace

namespace tavri_runtime {

void tavri_exit(int status) {
  // The worker and the timer thread may both decide to end the process;
  // the first one does it, the other waits for the end.
  if (exiting.exchange(true)) {
    for (;;) pause();
  }
  if (options.primary_process && file_lock.locked) {
    int rc = file_lock.unlock(kLockFile);
    if (rc) {
      log_msg("Can't unlock lockfile (%d)\n", rc);
      perror("file unlock failed");
    }
  }
  if (options.has_child_processes) kill_descendants(0);
  tavri_finish_diag();
  tavri_info("Exit Status: %d", status);
  fflush(nullptr);
  _exit(status);
}

}  // namespace tavri_runtime

void tavri_finish(int status) { tavri_finish_message(status, nullptr, false); }

void tavri_finish_message(int status, const char* msg, bool is_notice) {
  fraction_done = 1;
  log_msg("called tavri_finish(%d)\n", status);
  finishing = true;
  tavri_sleep(kFinishGraceSeconds);
  tavri_disable_timer_thread = true;
  if (options.primary_process) {
    FILE* f = fopen(kFinishFile, "w");
    if (f) {
      fprintf(f, "%d\n", status);
      if (msg) {
        fprintf(f, "%s\n%s\n", one_line(msg).c_str(), is_notice ? "notice" : "");
      }
      fclose(f);
    }
  }
  tavri_exit(status);
}

int tavri_temporary_exit(int delay, const char* reason, bool is_notice) {
  FILE* f = fopen(kTemporaryExitFile, "w");
  if (!f) return ERR_FOPEN;
  fprintf(f, "%d\n", delay);
  if (reason) {
    fprintf(f, "%s\n", one_line(reason).c_str());
    if (is_notice) fputs("notice\n", f);
  }
  fclose(f);
  tavri_exit(0);
}
