// SPDX-License-Identifier: LGPL-3.0-or-later
// Definitions of the runtime's shared state and the message writer.
#include "api/runtime_state.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

TAVRI_SHARED_STATUS tavri_status;

// Reads the fields one after another without a lock, so a change made meanwhile may show in some
// fields and not in others.
TAVRI_STATUS TAVRI_SHARED_STATUS::snapshot() const {
  TAVRI_STATUS s;
  s.no_heartbeat = no_heartbeat;
  s.suspended = suspended;
  s.quit_request = quit_request;
  s.reread_init_data_file = reread_init_data_file;
  s.abort_request = abort_request;
  s.wss = wss;
  s.max_wss = max_wss;
  s.network_suspended = network_suspended;
  return s;
}

namespace tavri_runtime {

TAVRI_OPTIONS options;
APP_INIT_DATA aid;
std::atomic<bool> standalone{false};
// Null until the client's block is attached; code that uses a channel must test it first.
APP_CLIENT_SHM* app_client_shm = nullptr;
FILE_LOCK file_lock;

// Copies of three aid fields, renewed once aid has been refilled, so another thread can read them
// while aid itself is being cleared and parsed.
std::atomic<int> aid_client_pid{0};
std::atomic<double> aid_fraction_done_start{0};
std::atomic<double> aid_fraction_done_end{1};

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
// A deadline on the scale of interrupt_count, not a duration: start-up sets it to the current
// count plus the allowed ticks.
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<int> time_until_checkpoint{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<bool> ready_to_checkpoint{false};
// A nesting depth, not a flag; control requests wait until it is back to 0.
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};
std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
// -1 lies outside the range 0 to 1, so it cannot be taken for a real fraction.
std::atomic<double> fraction_done{-1};

std::atomic<bool> finishing{false};
std::atomic<bool> tavri_disable_timer_thread{false};
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
// Guards the step from suspend_request to tavri_status.suspended.
std::mutex mutex;
std::atomic<bool> timer_thread_stop{false};

std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> have_trickle_down{false};
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{true};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<void (*)()> timer_callback{nullptr};

// Guards the upload list and both announcement buffers, and is also held while a status message is
// sent.
std::mutex text_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;
char web_graphics_url[kAnnouncementSize];
char remote_desktop_addr[kAnnouncementSize];
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};

// The buffer must already hold a terminated string. Text that does not fit is cut silently: with
// size 8 and 5 characters used, 2 more fit before the terminator.
void append_text(char* buf, size_t size, const char* format, ...) {
  size_t used = strlen(buf);
  if (used + 1 >= size) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf + used, size - used, format, ap);
  va_end(ap);
}

void log_msg(const char* format, ...) {
  // Formatted into one buffer and written at once, so that lines of the two
  // threads do not interleave; fprintf on the unbuffered standard error
  // would also put an 8 KiB buffer on the timer thread's small stack.
  char line[4096];
  // One byte is held back for the blank added next: a prefix of at most 4094 characters plus the
  // blank and the terminator just fills the 4096.
  tavri_msg_prefix(line, sizeof(line) - 1);
  strcat(line, " ");
  size_t used = strlen(line);
  va_list ap;
  va_start(ap, format);
  vsnprintf(line + used, sizeof(line) - used, format, ap);
  va_end(ap);
  // Measured anew because vsnprintf returns the uncut length, which may exceed the buffer. No
  // newline is added; the format must bring its own.
  fwrite(line, 1, strlen(line), stderr);
}

}  // namespace tavri_runtime
