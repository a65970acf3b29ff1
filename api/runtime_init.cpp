// Runtime start-up, the accessors of what it knows, and parallel mode.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "api/runtime_state.h"
#include "api/tavri_api.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/shmem.h"
#include "lib/time_util.h"

using namespace tavri_runtime;

namespace {

const char kInitDataFile[] = "init_data.xml";
const char kMmapFile[] = "tavri_mmap_file";
constexpr int kDiagnosticsFlags = 0x227;
constexpr int kLockRetrySeconds = 35;
constexpr int kLockTemporaryExitDelay = 600;

// The timer thread's stack. Its deepest path (a tick with every message,
// the dead-client and upload-verdict messages, then an abort's back-trace
// and the exit path with ps) was measured by painting a stack of this size
// (TimerThreadStack test): about 18 KiB of 32 KiB in a normal build, counting
// the thread's start-up frames; about 25 KiB under ASan, whose redzones make
// frames larger; and 8-10 KiB above its thread-local state under TSan,
// including a race report. Sanitizer builds therefore get 64 KiB; the test
// fails when less than a quarter stays untouched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRI_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRI_SANITIZER_BUILD 1
#endif
#endif
#ifdef TAVRI_SANITIZER_BUILD
constexpr size_t kTimerThreadStackSize = 64 * 1024;
#else
constexpr size_t kTimerThreadStackSize = 32768;
#endif

void copy_timer_values_from_aid() {
  aid_client_pid = aid.client_pid;
  aid_fraction_done_start = aid.fraction_done_start;
  aid_fraction_done_end = aid.fraction_done_end;
}

// A shared-memory block shorter than the eight channels would fault on the
// first access to the last channels, so it counts as no shared memory.
bool mmap_file_holds_block(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 &&
         st.st_size >= static_cast<off_t>(sizeof(SHARED_MEM));
}

bool sysv_segment_holds_block(int key) {
  int id = shmget(key, 0, 0);
  struct shmid_ds ds;
  return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 &&
         ds.shm_segsz >= sizeof(SHARED_MEM);
}

int attach_client_shared_memory() {
  void* p = nullptr;
  int rc;
  if (aid.shm_key == -1) {
    rc = mmap_file_holds_block(kMmapFile) ? attach_shmem_mmap(kMmapFile, &p)
                                          : ERR_SHMGET;
  } else {
    rc = sysv_segment_holds_block(aid.shm_key) ? attach_shmem(aid.shm_key, &p)
                                               : ERR_SHMGET;
  }
  if (rc || !p) return rc ? rc : ERR_SHMGET;
  app_client_shm = new APP_CLIENT_SHM;
  app_client_shm->shm = static_cast<SHARED_MEM*>(p);
  return 0;
}

int start_worker_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = worker_signal_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGALRM, &sa, nullptr) != 0) {
    int err = errno;
    perror("tavri start_worker_signals(): sigaction failed");
    return err;
  }
  struct itimerval value;
  value.it_value.tv_sec = 0;
  value.it_value.tv_usec = 100000;
  value.it_interval = value.it_value;
  if (setitimer(ITIMER_REAL, &value, nullptr) != 0) {
    int err = errno;
    perror("tavri start_worker_thread(): setitimer failed");
    return err;
  }
  return 0;
}

// Exit code for a worker child's raw wait status: the exit code when it
// exited (the raw status would be cut to its low byte, turning a failure
// such as 256 into success), otherwise the raw status.
int child_finish_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return wait_status;
}

bool timer_thread_started = false;

}  // namespace

namespace tavri_runtime {

int checkpoint_period_seconds() {
  double p = aid.checkpoint_period;
  int from_file = 0;
  if (p >= INT_MAX) {
    from_file = INT_MAX;  // no conversion outside int's range
  } else if (p > 0) {
    from_file = static_cast<int>(p);
  }
  int period = std::max(app_min_checkpoint_period.load(), from_file);
  return period ? period : kDefaultCheckpointPeriod;
}

size_t timer_thread_stack_size() {
  long min = PTHREAD_STACK_MIN;
  return std::max(kTimerThreadStackSize, static_cast<size_t>(min));
}

void parallel_master(int child_pid) {
  char buf[MSG_CHANNEL_SIZE];
  bool quit = false;
  while (!quit) {
    tavri_sleep(0.1);
    int ticks = ++interrupt_count;
    if (app_client_shm) {
      handle_heartbeat_msg();
      if (app_client_shm->shm->control_channel.get_msg(buf)) {
        if (strstr(buf, "<suspend/>")) {
          kill(child_pid, SIGSTOP);
        } else if (strstr(buf, "<resume/>")) {
          kill(child_pid, SIGCONT);
        } else if (strstr(buf, "<quit/>")) {
          quit = true;
        } else if (strstr(buf, "<abort/>")) {
          kill(child_pid, SIGKILL);
          tavri_exit(194);
        }
      }
      if (!quit && client_dead()) quit = true;
    }
    if (!quit && ticks % kTicksPerSecond == 0) {
      int status;
      if (waitpid(child_pid, &status, WNOHANG) == child_pid) {
        tavri_finish(child_finish_status(status));
      }
    }
  }
  kill(child_pid, SIGKILL);
  tavri_exit(0);
}

void test_reset_runtime() {
  // Stop the SIGALRM timer first; a signal still in flight is ignored.
  struct itimerval off;
  memset(&off, 0, sizeof(off));
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_IGN);
  if (timer_thread_started) {
    timer_thread_stop = true;
    pthread_join(timer_thread_handle, nullptr);
    timer_thread_started = false;
  }
  timer_thread_stop = false;
  if (file_lock.locked) file_lock.unlock(kLockFile);
  if (app_client_shm) {
    if (aid.shm_key == -1) {
      detach_shmem_mmap(app_client_shm->shm, sizeof(SHARED_MEM));
    } else {
      detach_shmem(app_client_shm->shm);
    }
    delete app_client_shm;
    app_client_shm = nullptr;
  }
  options = TAVRI_OPTIONS();
  free(aid.project_preferences);
  aid.project_preferences = nullptr;
  aid.clear();
  copy_timer_values_from_aid();
  standalone = false;
  tavri_status.no_heartbeat = 0;
  tavri_status.suspended = 0;
  tavri_status.quit_request = 0;
  tavri_status.reread_init_data_file = 0;
  tavri_status.abort_request = 0;
  tavri_status.wss = 0;
  tavri_status.max_wss = 0;
  tavri_status.network_suspended = 0;
  interrupt_count = 0;
  running_interrupt_count = 0;
  heartbeat_giveup_count = 0;
  time_until_checkpoint = 0;
  app_min_checkpoint_period = 0;
  ready_to_checkpoint = false;
  in_critical_section = 0;
  suspend_request = false;
  initial_wu_cpu_time = 0;
  last_wu_cpu_time = 0;
  last_checkpoint_cpu_time = 0;
  fraction_done = -1;
  finishing = false;
  tavri_disable_timer_thread = false;
  worker_thread_exit_flag = false;
  worker_thread_exit_status = 0;
  have_new_trickle_up = false;
  have_new_upload_file = false;
  handle_trickle_downs = false;
  have_trickle_down = false;
  want_network = false;
  have_network = true;
  bytes_sent = 0;
  bytes_received = 0;
  timer_callback = nullptr;
  std::lock_guard<std::mutex> lock(text_mutex);
  upload_file_status.clear();
  web_graphics_url[0] = 0;
  remote_desktop_addr[0] = 0;
  send_web_graphics_url = false;
  send_remote_desktop_addr = false;
}

}  // namespace tavri_runtime

namespace {

// The options of a plain task: the runtime follows the client and acts on
// its requests itself.
void set_default_options() {
  options = TAVRI_OPTIONS();
  options.primary_process = 1;
  options.watch_heartbeat = 1;
  options.follow_process_control = 1;
  options.report_status = 1;
  options.act_on_control = 1;
}

}  // namespace

int tavri_init() {
  if (!diagnostics_is_initialized()) {
    int rc = tavri_init_diagnostics(kDiagnosticsFlags);
    if (rc) return rc;
  }
  set_default_options();
  return tavri_init_options(&options);
}

int tavri_init_parallel() {
  // Fills the global options, as tavri_init does, so that the start-up
  // sequence sees fork_worker and really forks.
  set_default_options();
  options.fork_worker = 1;
  return tavri_init_options(&options);
}

int tavri_init_options(TAVRI_OPTIONS* opt) {
  if (options.fork_worker) {
    fflush(nullptr);  // buffered output must not be written twice
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child > 0) {
      options.report_status = 0;
      int rc = tavri_init_options_general(options);
      if (rc) {
        kill(child, SIGKILL);
        return rc;
      }
      parallel_master(child);
    }
    options.primary_process = 0;
    options.watch_heartbeat = 0;
    options.follow_process_control = 0;
    options.fork_worker = 0;
    options.has_child_processes = 0;
    return tavri_init_options(&options);
  }
  int rc = tavri_init_options_general(*opt);
  if (rc) return rc;
  rc = start_timer_thread();
  if (rc) return rc;
  return start_worker_signals();
}

int tavri_init_options_general(TAVRI_OPTIONS& opt) {
  options = opt;
  if (!diagnostics_is_initialized()) {
    int rc = tavri_init_diagnostics(kDiagnosticsFlags);
    if (rc) return rc;
  }
  tavri_status.no_heartbeat = 0;
  tavri_status.suspended = 0;
  tavri_status.quit_request = 0;
  tavri_status.abort_request = 0;

  if (options.primary_process) {
    int rc = file_lock.lock(kLockFile);
    if (rc) {
      log_msg("Can't acquire lockfile (%d) - waiting %ds\n", rc,
              kLockRetrySeconds);
      tavri_sleep(kLockRetrySeconds);
      // Open the path afresh: an instance that ended meanwhile deleted the
      // lock file, and a lock on the old, unlinked file would keep nobody
      // out of the slot.
      if (file_lock.fd >= 0) close(file_lock.fd);
      file_lock.fd = -1;
      rc = file_lock.lock(kLockFile);
    }
    if (rc) {
      log_msg("Can't acquire lockfile (%d) - exiting\n", rc);
      tavri_temporary_exit(
          kLockTemporaryExitDelay,
          "Waiting to acquire slot directory lock.  Another instance may be "
          "running.",
          false);
      // The marker could not be written; a second instance must still not
      // run on in the slot without the lock.
      tavri_exit(0);
    }
  }

  if (tavri_parse_init_data_file()) {
    standalone = true;
  } else if (standalone) {
    log_msg("Standalone mode, so not using shared memory.\n");
  } else if (attach_client_shared_memory()) {
    log_msg("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
    standalone = true;
  }

  // A message the last run of the task wrote and the client did not take
  // before that run ended: the client is told again.
  if (!standalone && options.primary_process && tavri_trickle_up_pending()) {
    have_new_trickle_up = true;
  }

  initial_wu_cpu_time = aid.wu_cpu_time;
  last_checkpoint_cpu_time = aid.wu_cpu_time;
  last_wu_cpu_time = aid.wu_cpu_time;
  fraction_done = -1;
  time_until_checkpoint = checkpoint_period_seconds();
  if (standalone) options.watch_heartbeat = 0;
  heartbeat_giveup_count = interrupt_count + kHeartbeatGiveupTicks;
  return 0;
}

int start_timer_thread() {
  worker_thread_handle = pthread_self();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, timer_thread_stack_size());
  // The new thread starts with SIGALRM blocked, so the worker signal can
  // never land on it, not even before it blocks the signal itself.
  sigset_t alrm, old;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alrm, &old);
  int rc = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc) {
    log_msg("start_timer_thread(): pthread_create(): %d", rc);
    return rc;
  }
  timer_thread_started = true;
  return 0;
}

int tavri_parse_init_data_file() {
  free(aid.project_preferences);
  aid.project_preferences = nullptr;
  aid.clear();
  aid.checkpoint_period = kDefaultCheckpointPeriod;
  FILE* f = tavri_file_exists(kInitDataFile) ? tavri_fopen(kInitDataFile, "r")
                                             : nullptr;
  if (!f) {
    copy_timer_values_from_aid();
    log_msg("Can't open init data file - running in standalone mode\n");
    return ERR_FOPEN;
  }
  int rc = parse_init_data_file(f, aid);
  fclose(f);
  copy_timer_values_from_aid();
  if (rc) {
    log_msg("Can't parse init data file - running in standalone mode\n");
    return rc;
  }
  return 0;
}

int tavri_get_init_data(APP_INIT_DATA& out) {
  out = aid;
  return 0;
}

int tavri_get_init_data_p(APP_INIT_DATA* out) {
  *out = aid;
  return 0;
}

bool tavri_is_standalone() { return standalone; }

int tavri_get_status(TAVRI_STATUS* out) {
  *out = tavri_status.snapshot();
  return 0;
}

int tavri_set_min_checkpoint_period(int seconds) {
  app_min_checkpoint_period = seconds;
  if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
  return 0;
}

const char* tavri_msg_prefix(char* buf, int len) {
  if (!buf || len <= 0) return buf;
  auto put = [&](const char* text) {
    snprintf(buf, static_cast<size_t>(len), "%s", text);
    return buf;
  };
  time_t t = static_cast<time_t>(dtime());
  if (t == static_cast<time_t>(-1)) return put("time() failed");
  struct tm tm;
  if (!localtime_r(&t, &tm)) return put("localtime() failed");
  char clock[64];
  if (strftime(clock, sizeof(clock), "%H:%M:%S", &tm) == 0) {
    return put("strftime() failed");
  }
  if (snprintf(buf, static_cast<size_t>(len), "%s (%d):", clock,
               static_cast<int>(getpid())) < 0) {
    return put("sprintf() failed");
  }
  return buf;
}

double tavri_worker_thread_cpu_time() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

int tavri_wu_cpu_time(double& t) {
  t = last_wu_cpu_time;
  return 0;
}
