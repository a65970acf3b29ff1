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
// hold more. Trailing line breaks are dropped and inner ones (and tabs)
// become blanks, so that the flag stays on its line. The client shows the
// message to the volunteer, and a guest's message may hold any byte: other
// control characters (C0, DEL, and C1 as UTF-8 encodes it) are written as
// "\xNN", as the log writes them.
std::string one_line(const char* msg) {
  static const char kHex[] = "0123456789abcdef";
  std::string text(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  std::string line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xc2 && i + 1 < text.size() &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c == '\n' || c == '\r' || c == '\t') {
      line += ' ';
    } else if (c < 0x20 || c == 0x7f || c1) {
      for (int k = 0; k < (c1 ? 2 : 1); ++k) {
        unsigned char b = static_cast<unsigned char>(text[i + k]);
        line += "\\x";
        line += kHex[b >> 4];
        line += kHex[b & 0xf];
      }
      i += c1 ? 1 : 0;
    } else {
      line += static_cast<char>(c);
    }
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
