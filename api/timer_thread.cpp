// The timer thread: every 0.1 s it takes the client's heartbeats and
// control messages, counts time, and passes the task's notices on. Also the
// worker thread's SIGALRM handler.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <cmath>
#include <string>

#include "api/runtime_state.h"
#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/xml_util.h"
#include "lib/proc_control.h"
#include "lib/time_util.h"

namespace tavri_runtime {
namespace {

const char kUploadStatusPrefix[] = "tavri_ufs_";
constexpr size_t kUploadStatusPrefixLength = sizeof(kUploadStatusPrefix) - 1;

SHARED_MEM& shm() { return *app_client_shm->shm; }

// Total CPU time of the task: this run's plus earlier runs'.
double current_cpu_time() {
  return tavri_worker_thread_cpu_time() + initial_wu_cpu_time;
}

// Reads a number right after `tag` in `msg` into `out`; a value that does
// not convert cleanly (overflow, infinity, NaN) leaves `out` unchanged.
void parse_number_after(const char* msg, const char* tag,
                        std::atomic<double>& out) {
  const char* p = strstr(msg, tag);
  if (!p) return;
  errno = 0;
  double v = strtod(p + strlen(tag), nullptr);
  if (errno == 0 && std::isfinite(v)) out = v;
}


void send_notices() {
  bool trickle = have_new_trickle_up;
  bool upload = have_new_upload_file;
  if (!(trickle || upload) || standalone) return;
  char buf[MSG_CHANNEL_SIZE] = "";
  if (trickle) append_text(buf, sizeof(buf), "<have_new_trickle_up/>\n");
  if (upload) append_text(buf, sizeof(buf), "<have_new_upload_file/>\n");
  if (!buf[0]) return;
  if (shm().trickle_up_channel.send_msg(buf)) {
    tavri_info("Sending Trickle Up Message");
    // Only the notices that went out: one queued meanwhile stays pending.
    if (trickle) have_new_trickle_up = false;
    if (upload) have_new_upload_file = false;
  }
}

// At most one announcement per free channel: the second waits until the
// client has taken the first.
void send_announcements() {
  std::lock_guard<std::mutex> lock(text_mutex);
  char buf[MSG_CHANNEL_SIZE];
  MSG_CHANNEL& channel = shm().display_info_channel;
  if (send_web_graphics_url) {
    snprintf(buf, sizeof(buf), "<web_graphics_url>%s</web_graphics_url>",
             web_graphics_url);
    if (channel.send_msg(buf)) send_web_graphics_url = false;
  }
  if (send_remote_desktop_addr) {
    snprintf(buf, sizeof(buf),
             "<remote_desktop_addr>%s</remote_desktop_addr>",
             remote_desktop_addr);
    if (channel.send_msg(buf)) send_remote_desktop_addr = false;
  }
}

void once_a_second() {
  if (!ready_to_checkpoint) {
    if (--time_until_checkpoint <= 0) ready_to_checkpoint = true;
  }
  if (options.watch_heartbeat && client_dead()) {
    log_msg("timer handler: client dead, exiting\n");
    if (options.act_on_control && in_critical_section == 0) {
      exit_from_timer_thread(0);
    }
    tavri_status.no_heartbeat = 1;
  }
  if (options.report_status && !tavri_status.suspended) {
    double cpu = current_cpu_time();
    last_wu_cpu_time = cpu;
    update_app_progress(cpu, last_checkpoint_cpu_time);
  }
  send_notices();
  if (void (*callback)() = timer_callback.load()) callback();
  if (app_client_shm) send_announcements();
}

}  // namespace

void handle_heartbeat_msg() {
  char msg[MSG_CHANNEL_SIZE];
  if (!shm().heartbeat_channel.get_msg(msg)) return;
  tavri_status.network_suspended = 0;
  if (strstr(msg, "<heartbeat/>")) {
    heartbeat_giveup_count = interrupt_count + kHeartbeatGiveupTicks;
  }
  parse_number_after(msg, "<wss>", tavri_status.wss);
  parse_number_after(msg, "<max_wss>", tavri_status.max_wss);
  bool b;
  if (parse_bool(msg, "suspend_network", b)) {
    tavri_status.network_suspended = b ? 1 : 0;
  }
}

bool client_dead() {
  int pid = aid_client_pid;
  if (pid) {
    // The heartbeat does not count when the client's pid is known.
    if (interrupt_count % kClientPidCheckTicks != 0) return false;
    if (kill(pid, 0) == 0 || errno != ESRCH) return false;
    log_msg("TAVRI client no longer exists - exiting\n");
    return true;
  }
  if (interrupt_count > heartbeat_giveup_count) {
    log_msg("No heartbeat from client for 30 sec - exiting\n");
    return true;
  }
  return false;
}

void handle_process_control_msg(const char* msg) {
  if (strstr(msg, "<suspend/>")) {
    tavri_info("Received suspend message");
    if (options.act_on_control) {
      if (in_critical_section) {
        suspend_request = true;
      } else {
        tavri_status.suspended = 1;
        suspend_request = false;
        if (options.has_child_processes) suspend_or_resume_descendants(false);
      }
    } else {
      tavri_status.suspended = 1;
    }
  }
  if (strstr(msg, "<resume/>")) {
    tavri_info("Received resume message");
    if (options.act_on_control) {
      if (tavri_status.suspended) {
        if (options.has_child_processes) suspend_or_resume_descendants(true);
      } else if (suspend_request) {
        suspend_request = false;
      }
    }
    tavri_status.suspended = 0;
  }
  if (tavri_status.quit_request || strstr(msg, "<quit/>")) {
    tavri_info("Received quit message");
    tavri_status.quit_request = 1;
    if (options.act_on_control && in_critical_section == 0) {
      mutex.unlock();
      exit_from_timer_thread(0);
    }
  }
  if (tavri_status.abort_request || strstr(msg, "<abort/>")) {
    tavri_info("Received abort message");
    tavri_status.abort_request = 1;
    if (options.act_on_control && in_critical_section == 0) {
      diagnostics_set_aborted_via_gui();
      PrintBacktrace();
      mutex.unlock();
      exit_from_timer_thread(194);
    }
  }
  if (strstr(msg, "<reread_app_info/>")) tavri_status.reread_init_data_file = 1;
  if (strstr(msg, "<network_available/>")) have_network = true;
}

void handle_upload_file_status() {
  DirScanner dir(".");
  std::string name;
  while (dir.scan(name)) {
    if (name.compare(0, kUploadStatusPrefixLength, kUploadStatusPrefix) != 0) {
      continue;
    }
    FILE* f = tavri_fopen(name.c_str(), "r");
    if (!f) {
      log_msg("handle_file_upload_status: can't open %s\n", name.c_str());
      continue;
    }
    char line[256];
    bool have_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!have_line) line[0] = 0;
    const char* tag = have_line ? strstr(line, "<status>") : nullptr;
    long status = 0;
    if (tag) {
      errno = 0;
      status = strtol(tag + strlen("<status>"), nullptr, 0);
    }
    // A value outside int counts as unreadable: cut to an int, a failure
    // code could turn into 0, which means uploaded.
    if (!tag || errno || status < INT_MIN || status > INT_MAX) {
      log_msg("handle_upload_file_status: can't parse %s\n", line);
      continue;
    }
    std::lock_guard<std::mutex> lock(text_mutex);
    upload_file_status.push_back(UPLOAD_FILE_STATUS{
        name.substr(kUploadStatusPrefixLength), static_cast<int>(status)});
  }
}

void update_app_progress(double cpu_time, double checkpoint_cpu_time) {
  if (standalone || !app_client_shm) return;
  char msg[kStatusMessageSize] = "";
  append_text(msg, sizeof(msg),
         "<current_cpu_time>%e</current_cpu_time>\n"
         "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
         cpu_time, checkpoint_cpu_time);
  if (want_network) append_text(msg, sizeof(msg), "<want_network>1</want_network>\n");
  double f = fraction_done;
  if (f >= 0) {
    double start = aid_fraction_done_start;
    double end = aid_fraction_done_end;
    append_text(msg, sizeof(msg), "<fraction_done>%e</fraction_done>\n",
           f * (end - start) + start);
  }
  double sent = bytes_sent;
  double received = bytes_received;
  if (sent) append_text(msg, sizeof(msg), "<bytes_sent>%f</bytes_sent>\n", sent);
  if (received) {
    append_text(msg, sizeof(msg), "<bytes_received>%f</bytes_received>\n",
           received);
  }
  // A full channel drops the report; the next one follows a second later.
  std::lock_guard<std::mutex> lock(text_mutex);
  shm().status_channel.send_msg(msg);
}

void timer_tick() {
  tavri_sleep(0.1);
  if (tavri_disable_timer_thread) return;
  if (finishing) {
    if (options.report_status) {
      double cpu = current_cpu_time();
      last_wu_cpu_time = cpu;
      update_app_progress(cpu, last_checkpoint_cpu_time);
    }
    // A trickle or upload written just before the end is announced still:
    // no later run of the task will.
    if (app_client_shm) send_notices();
    tavri_disable_timer_thread = true;
    return;
  }
  int ticks = ++interrupt_count;
  if (!tavri_status.suspended) ++running_interrupt_count;
  if (app_client_shm) {
    char msg[MSG_CHANNEL_SIZE];
    if (options.watch_heartbeat) handle_heartbeat_msg();
    if (handle_trickle_downs && shm().trickle_down_channel.get_msg(msg)) {
      if (strstr(msg, "<have_trickle_down/>")) {
        tavri_info("Received Trickle Down Message");
        have_trickle_down = true;
      }
      if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
    }
    if (options.follow_process_control &&
        shm().control_channel.get_msg(msg)) {
      mutex.lock();
      handle_process_control_msg(msg);
      mutex.unlock();
    }
  }
  if (ticks % kTicksPerSecond == 0) once_a_second();
}

void* timer_thread(void*) {
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
  while (!timer_thread_stop) timer_tick();
  return nullptr;
}

void worker_signal_handler(int) {
  int saved_errno = errno;
  // When an exit was requested, the timer thread is ending the process.
  if (!worker_thread_exit_flag && options.act_on_control) {
    // Holds the worker while the task is suspended.
    while (tavri_status.suspended && in_critical_section == 0 &&
           !worker_thread_exit_flag) {
      tavri_sleep(1);
    }
  }
  errno = saved_errno;
}

void exit_from_timer_thread(int status) {
  worker_thread_exit_status = status;
  worker_thread_exit_flag = true;
  // The exit path takes stdio locks, allocates and runs ps; done inside the
  // SIGALRM handler it could deadlock on a lock the interrupted worker
  // holds, so the timer thread, which holds none, ends the process itself.
  tavri_exit(status);
}

}  // namespace tavri_runtime
