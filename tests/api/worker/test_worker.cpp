// SPDX-License-Identifier: LGPL-3.0-or-later
// tavri_test_worker: a small task linked to the runtime, for end-to-end
// tests. It runs the steps given on its command line in order and notes
// what it sees in worker.log in the current (slot) directory.
//
//   init driver | init default | init parallel
//       start the runtime with the driver's options (primary process,
//       heartbeat, process control; recorded only), with tavri_init()
//       (the runtime acts itself), or with tavri_init_parallel()
//   child_exit CODE     in parallel mode: the worker child exits with CODE
//   sleep S             sleep S seconds
//   work S              count for S seconds of wall time, noting the count
//                       every 0.1 s ("work <t> <count>"), and noting
//                       "resumed after <s>" when the counting was held
//                       for more than a second
//   watch S             for up to S seconds, note every change of the status
//                       record; act on it as the driver does: quit or lost
//                       client -> temporary exit 86400, abort -> finish 194
//   report CPU CHECKPOINT FRACTION PID SENT RECEIVED
//   trickle VARIETY TEXT
//   upload NAME
//   wait_upload NAME S  wait up to S seconds for the client's verdict
//   url TEXT | rdp TEXT
//   finish N | finish_message N TEXT notice|plain
//   temporary_exit DELAY REASON notice|plain   (REASON "-": none)
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "api/tavri_api.h"
#include "lib/time_util.h"

namespace {

FILE* g_log = nullptr;
double g_start = 0;

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fprintf(g_log, "%.3f ", dtime() - g_start);
  vfprintf(g_log, format, ap);
  fputc('\n', g_log);
  fflush(g_log);
  va_end(ap);
}

std::string status_text() {
  TAVRI_STATUS s;
  tavri_get_status(&s);
  char buf[256];
  snprintf(buf, sizeof(buf),
           "no_heartbeat=%d suspended=%d quit=%d abort=%d reread=%d "
           "network_suspended=%d",
           s.no_heartbeat, s.suspended, s.quit_request, s.abort_request,
           s.reread_init_data_file, s.network_suspended);
  return buf;
}

void watch(double seconds) {
  std::string last;
  double end = dtime() + seconds;
  while (dtime() < end) {
    // The requests are read before the text, so a request acted on here
    // has always been noted first.
    bool leave = tavri_status.quit_request || tavri_status.no_heartbeat;
    bool abort = tavri_status.abort_request;
    bool reread = tavri_status.reread_init_data_file;
    std::string now = status_text();
    if (now != last) note("status %s", now.c_str());
    last = now;
    if (reread) tavri_status.reread_init_data_file = 0;
    if (leave) tavri_temporary_exit(86400, nullptr, false);
    if (abort) tavri_finish(194);
    tavri_sleep(0.1);
  }
}

void work(double seconds) {
  double end = dtime() + seconds;
  double next = dtime();
  unsigned long count = 0;
  double last = dtime();
  while (dtime() < end) {
    ++count;
    double now = dtime();
    // A busy loop is not held that long but by the runtime.
    if (now - last > 1) note("resumed after %.3f", now - last);
    last = now;
    if (now >= next) {
      note("work %lu", count);
      next += 0.1;
    }
  }
}

int child_exit_code = -1;

}  // namespace

int main(int argc, char** argv) {
  g_log = fopen("worker.log", "a");
  if (!g_log) return 99;
  g_start = dtime();
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto arg = [&]() -> const char* {
      if (i + 1 >= argc) {
        note("missing argument for %s", step.c_str());
        exit(98);
      }
      return argv[++i];
    };
    if (step == "init") {
      std::string how = arg();
      int rc;
      if (how == "driver") {
        TAVRI_OPTIONS o = TAVRI_OPTIONS();
        o.primary_process = 1;
        o.watch_heartbeat = 1;
        o.follow_process_control = 1;
        rc = tavri_init_options(&o);
      } else if (how == "parallel") {
        rc = tavri_init_parallel();  // returns only in the worker child
        note("parallel child %d", static_cast<int>(getpid()));
        if (child_exit_code >= 0) {
          tavri_sleep(0.3);
          _exit(child_exit_code);
        }
      } else {
        rc = tavri_init();
      }
      note("init %s %d standalone=%d", how.c_str(), rc, tavri_is_standalone() ? 1 : 0);
      if (rc) return 97;
    } else if (step == "child_exit") {
      child_exit_code = atoi(arg());
    } else if (step == "sleep") {
      tavri_sleep(atof(arg()));
    } else if (step == "work") {
      work(atof(arg()));
    } else if (step == "watch") {
      watch(atof(arg()));
    } else if (step == "report") {
      double cpu = atof(arg()), checkpoint = atof(arg()), fraction = atof(arg());
      int pid = atoi(arg());
      double sent = atof(arg()), received = atof(arg());
      note("report %d", tavri_report_app_status_aux(cpu, checkpoint, fraction, pid,
                                                      sent, received));
    } else if (step == "trickle") {
      const char* variety = arg();
      const char* text = arg();
      note("trickle %d", tavri_send_trickle_up(variety, text));
    } else if (step == "upload") {
      std::string name = arg();
      note("upload %d", tavri_upload_file(name));
    } else if (step == "wait_upload") {
      std::string name = arg();
      double end = dtime() + atof(arg());
      int status = tavri_upload_status(name);
      while (status == -161 && dtime() < end) {
        tavri_sleep(0.1);
        status = tavri_upload_status(name);
      }
      note("upload_status %s %d", name.c_str(), status);
    } else if (step == "url") {
      tavri_web_graphics_url(arg());
    } else if (step == "rdp") {
      tavri_remote_desktop_addr(arg());
    } else if (step == "finish") {
      tavri_finish(atoi(arg()));
    } else if (step == "finish_message") {
      int status = atoi(arg());
      const char* text = arg();
      bool notice = strcmp(arg(), "notice") == 0;
      tavri_finish_message(status, text, notice);
    } else if (step == "temporary_exit") {
      int delay = atoi(arg());
      const char* reason = arg();
      bool notice = strcmp(arg(), "notice") == 0;
      note("temporary_exit %d",
           tavri_temporary_exit(delay, strcmp(reason, "-") ? reason : nullptr, notice));
    } else {
      note("unknown step %s", step.c_str());
      return 98;
    }
  }
  note("end of steps");
  return 0;
}
