// Status reports, checkpoints and critical sections, trickles, uploads,
// network and announcements. All called from the worker thread.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/runtime_state.h"
#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/time_util.h"

using namespace tavri_runtime;

namespace {

const char kTrickleUpFile[] = "trickle_up.xml";
// Written first, then renamed: the client, or a restart after a kill,
// never finds half a message.
const char kTrickleUpPartFile[] = "trickle_up.xml.part";
const char kUploadRequestPrefix[] = "tavri_ufr_";
constexpr int kUploadRequestNameSize = 256;


// Copies the text and raises the flag under one hold of text_mutex, so a reader that takes the
// lock sees the flag together with the complete text. A null value becomes an empty text and is
// still announced.
void set_announcement(char* text, std::atomic<bool>& pending,
                      const char* value) {
  if (standalone) return;
  std::lock_guard<std::mutex> lock(text_mutex);
  snprintf(text, kAnnouncementSize, "%s", value ? value : "");
  pending = true;
}

}  // namespace

int tavri_report_app_status(double cpu_time, double checkpoint_cpu_time,
                            double fraction_done) {
  return tavri_report_app_status_aux(cpu_time, checkpoint_cpu_time,
                                     fraction_done, 0, 0, 0);
}

// The parameters fraction_done, bytes_sent and bytes_received hide the runtime variables of the
// same names: the message carries the caller's numbers and the stored state stays as it was.
// Without a client the call does nothing and counts as success.
int tavri_report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, int other_pid,
                                double bytes_sent, double bytes_received) {
  if (standalone || !app_client_shm) return 0;
  char msg[kStatusMessageSize] = "";
  append_text(msg, sizeof(msg),
         "<current_cpu_time>%e</current_cpu_time>\n"
         "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
         "<fraction_done>%e</fraction_done>\n",
         cpu_time, checkpoint_cpu_time, fraction_done);
  // The optional elements are left out when zero, so a plain status report carries just the first
  // three.
  if (other_pid) append_text(msg, sizeof(msg), "<other_pid>%d</other_pid>\n", other_pid);
  if (bytes_sent) append_text(msg, sizeof(msg), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  if (bytes_received) {
    append_text(msg, sizeof(msg), "<bytes_received>%f</bytes_received>\n",
           bytes_received);
  }
  std::lock_guard<std::mutex> lock(text_mutex);
  return app_client_shm->shm->status_channel.send_msg(msg) ? 0 : ERR_WRITE;
}

int tavri_fraction_done(double f) {
  fraction_done = f;
  return 0;
}

double tavri_get_fraction_done() { return fraction_done; }

// Each count stands for a tenth of a second, so 50 counts give 5.0.
double tavri_elapsed_time() { return running_interrupt_count * 0.1; }

void tavri_network_usage(double sent, double received) {
  bytes_sent = sent;
  bytes_received = received;
}

// Returning true leaves a critical section open, so that a suspend or quit cannot cut into the
// checkpoint. The caller must then call tavri_checkpoint_completed, which closes it; after false
// there is nothing to close.
bool tavri_time_to_checkpoint() {
  if (!ready_to_checkpoint) return false;
  ++in_critical_section;
  return true;
}

int tavri_checkpoint_completed() {
  // CPU time of this process plus what the init data file carried over from earlier runs: 30 s now
  // and 120 s before give 150.
  double cpu = tavri_worker_thread_cpu_time() + aid.wu_cpu_time;
  last_wu_cpu_time = cpu;
  last_checkpoint_cpu_time = cpu;
  time_until_checkpoint = checkpoint_period_seconds();
  // This call may end the process or block in a suspension, so the new CPU times are stored before
  // it.
  tavri_end_critical_section();
  ready_to_checkpoint = false;
  return 0;
}

void tavri_begin_critical_section() { ++in_critical_section; }

// Requests held back during the section are acted on here, once the outermost level closes: the
// call may exit, or return only after a suspension ends.
void tavri_end_critical_section() {
  int depth = --in_critical_section;
  // An end without a begin would leave -1, and the next begin would then count to 0 and protect
  // nothing.
  if (depth < 0) {
    in_critical_section = 0;
    depth = 0;
  }
  if (depth > 0 || !options.act_on_control) return;
  // Tested before the abort, so when both are pending the exit status is 0, not 194.
  if (tavri_status.no_heartbeat || tavri_status.quit_request) tavri_exit(0);
  if (tavri_status.abort_request) tavri_exit(194);
  // Under the mutex, clearing the request and marking the task suspended form one step for other
  // holders of it.
  mutex.lock();
  if (suspend_request) {
    suspend_request = false;
    tavri_status.suspended = 1;
    // Released before the wait, since the thread that ends the suspension may need the mutex. The
    // wait polls once a second, so resuming can lag by about that long.
    mutex.unlock();
    if (options.has_child_processes) suspend_or_resume_descendants(false);
    while (tavri_status.suspended) tavri_sleep(1);
  } else {
    mutex.unlock();
  }
}

// Until the rename, an earlier message under the final name stays intact, whatever fails before.
int tavri_send_trickle_up(const char* variety, const char* text) {
  FILE* f = tavri_fopen(kTrickleUpPartFile, "wb");
  if (!f) return ERR_FOPEN;
  fprintf(f, "<variety>%s</variety>\n", variety ? variety : "");
  size_t n = text ? strlen(text) : 0;
  bool written = n == 0 || fwrite(text, 1, n, f) == n;
  // A message cut short by a full disk shows only when the buffer is
  // flushed, so closing is part of writing it.
  bool closed = fclose(f) == 0;
  if (!written || !closed) {
    unlink(kTrickleUpPartFile);
    return ERR_WRITE;
  }
  if (rename(kTrickleUpPartFile, kTrickleUpFile) != 0) {
    unlink(kTrickleUpPartFile);
    return ERR_FOPEN;
  }
  // Raised after the rename, so whoever acts on the flag finds the whole file.
  have_new_trickle_up = true;
  return 0;
}

// Any lstat failure other than a missing file counts as pending: an extra notice to the client is
// preferred to a lost message.
bool tavri_trickle_up_pending() {
  if (standalone) return false;
  struct stat st;
  return lstat(kTrickleUpFile, &st) == 0 || errno != ENOENT;
}

// Puts the file's name, not its content, into buf. The file and have_trickle_down stay as they are
// on success, so the next call can find the same file until it is removed.
bool tavri_receive_trickle_down(char* buf, int len) {
  handle_trickle_downs = true;
  if (!have_trickle_down) return false;
  DirScanner dir(".");
  std::string name;
  while (dir.scan(name)) {
    if (name.find("trickle_down") != std::string::npos) {
      if (buf && len > 0) snprintf(buf, static_cast<size_t>(len), "%s", name.c_str());
      return true;
    }
  }
  // Cleared only after a full scan found nothing, which spares later calls the directory scan.
  have_trickle_down = false;
  return false;
}

// The request is an empty file whose name carries the logical name: "out.dat" gives
// "tavri_ufr_out.dat".
int tavri_upload_file(std::string& name) {
  std::string physical;
  int rc = tavri_resolve_filename_s(name.c_str(), physical);
  if (rc) return rc;
  char path[kUploadRequestNameSize];
  int n = snprintf(path, sizeof(path), "%s%s", kUploadRequestPrefix, name.c_str());
  // snprintf returns the untruncated length. The prefix takes 10 of the 255 usable characters, so
  // a name of 246 is refused rather than cut into a request for another file.
  if (n < 0 || n >= static_cast<int>(sizeof(path))) return ERR_BUFFER_OVERFLOW;
  FILE* f = tavri_fopen(path, "w");
  if (!f) return ERR_FOPEN;
  have_new_upload_file = true;
  handle_trickle_downs = true;
  fclose(f);
  return 0;
}

int tavri_upload_status(std::string& name) {
  std::lock_guard<std::mutex> lock(text_mutex);
  for (const UPLOAD_FILE_STATUS& s : upload_file_status) {
    if (s.name == name) return s.status;
  }
  return ERR_NOT_FOUND;
}

// Dropping have_network makes tavri_network_poll return 1 until the flag is set again.
void tavri_need_network() {
  want_network = true;
  have_network = false;
}

// Zero means the network is available, the reverse of a boolean.
int tavri_network_poll() { return have_network ? 0 : 1; }

void tavri_network_done() { want_network = false; }

void tavri_register_timer_callback(void (*f)()) { timer_callback = f; }

void tavri_web_graphics_url(const char* url) {
  set_announcement(web_graphics_url, send_web_graphics_url, url);
}

void tavri_remote_desktop_addr(const char* addr) {
  set_announcement(remote_desktop_addr, send_remote_desktop_addr, addr);
}
