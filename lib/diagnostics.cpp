// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/xml_util.h"
#include "lib/time_util.h"

// The back-trace facility is the one platform-dependent piece of this
// module; everything else is plain POSIX.
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define DIAG_HAVE_EXECINFO 1
#endif

namespace {

#ifdef DIAG_HAVE_EXECINFO
int capture_stack(void** frames, int max_frames) {
  return backtrace(frames, max_frames);
}
// Writes one line per frame straight to `fd`; no heap allocation.
void write_stack(void* const* frames, int count, int fd) {
  backtrace_symbols_fd(frames, count, fd);
}
#else
int capture_stack(void**, int) { return 0; }
void write_stack(void* const*, int, int fd) {
  static const char kText[] = "(no stack trace on this platform)\n";
  ssize_t ignored = write(fd, kText, sizeof kText - 1);
  (void)ignored;
}
#endif

constexpr int kMaxStackFrames = 64;

// Module state. Written during set-up on the main thread; read afterwards.
bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[TAVRI_PATH_MAX];
char stdout_archive[TAVRI_PATH_MAX];
char stderr_log[TAVRI_PATH_MAX];
char stderr_archive[TAVRI_PATH_MAX];
char tavri_dir[1024];
char tavri_install_dir[1024];
bool tavri_proxy_enabled = false;
char tavri_proxy[256];
char symstore[256];
FILE* stderr_file = nullptr;
FILE* stdout_file = nullptr;
// The size counters are also touched by tavri_trace on any thread.
std::mutex size_mutex;
double stderr_file_size = 0;
double stdout_file_size = 0;
double max_stderr_file_size = DEFAULT_MAX_LOG_FILE_SIZE;
double max_stdout_file_size = DEFAULT_MAX_LOG_FILE_SIZE;
// Read by the signal handler, set by other threads.
std::atomic<int> signal_exit_code{DEFAULT_SIGNAL_EXIT_CODE};
std::atomic<bool> aborted_via_gui{false};
// Set once a crash report is under way, so that a second fault inside the
// handler ends the process instead of looping.
volatile sig_atomic_t crash_in_progress = 0;

// --- Async-signal-safe output -------------------------------------------

// False (errno set) if standard error refused the text.
bool write_text(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void write_number(long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value)
                             : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *--p = '-';
  write_text(p);
}

// --- Set-up helpers -------------------------------------------------------

// Copies `src` into `dst` of `size` bytes, cut to size - 1.
void copy_cut(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// "<folder>/<prefix>.txt" and ".old", or "<prefix>.txt" and ".old" in the
// current directory when `folder` is null. False if a name does not fit.
bool make_log_names(const char* folder, const char* prefix, char* log,
                    char* archive) {
  int n1, n2;
  if (folder != nullptr) {
    n1 = snprintf(log, TAVRI_PATH_MAX, "%s/%s.txt", folder, prefix);
    n2 = snprintf(archive, TAVRI_PATH_MAX, "%s/%s.old", folder, prefix);
  } else {
    n1 = snprintf(log, TAVRI_PATH_MAX, "%s.txt", prefix);
    n2 = snprintf(archive, TAVRI_PATH_MAX, "%s.old", prefix);
  }
  return n1 >= 0 && n1 < TAVRI_PATH_MAX && n2 >= 0 && n2 < TAVRI_PATH_MAX;
}

// Points `stream` at the file `path`, appending or truncating. The file is
// opened before the stream's descriptor is replaced, so a failure leaves the
// stream writing where it did (freopen would have closed it first, and the
// freed descriptor 2 could then be handed to an unrelated file).
int redirect_stream(FILE* stream, const char* path, bool append) {
  int target = fileno(stream);
  if (target < 0) return ERR_FOPEN;
  int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd;
  do {
    fd = open(path, mode, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ERR_FOPEN;
  fflush(stream);
  if (fd == target) {
    // The stream's descriptor was closed, so the log took its number: keep
    // it, and let child processes inherit it as a copy would be.
    if (fcntl(fd, F_SETFD, 0) < 0) {
      close(fd);
      return ERR_FOPEN;
    }
    clearerr(stream);
    return 0;
  }
  int rc;
  do {
    rc = dup2(fd, target);  // the copy does not inherit close-on-exec
  } while (rc < 0 && errno == EINTR);
  close(fd);
  if (rc < 0) return ERR_FOPEN;
  clearerr(stream);
  return 0;
}

// Takes the client's directory, the symbol store and the HTTP proxy from
// init_data.xml. A missing file leaves them empty.
void read_init_data_items() {
  FILE* f = tavri_fopen("init_data.xml", "r");
  if (f == nullptr) return;
  static const char kPortTag[] = "<http_server_port>";
  char line[256];
  char proxy_host[256] = "";
  int proxy_port = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strstr(line, "</app_init_data>") != nullptr) break;
    if (parse_str(line, "<tavri_dir>", tavri_dir, sizeof tavri_dir)) continue;
    if (parse_str(line, "<symstore>", symstore, sizeof symstore)) continue;
    if (strstr(line, "<use_http_proxy/>") != nullptr) {
      tavri_proxy_enabled = true;
      continue;
    }
    if (parse_str(line, "<http_server_name>", proxy_host, sizeof proxy_host)) {
      continue;
    }
    const char* port = strstr(line, kPortTag);
    if (port != nullptr) {
      errno = 0;
      long value = strtol(port + strlen(kPortTag), nullptr, 0);
      if (errno == 0) proxy_port = static_cast<int>(value);
    }
  }
  fclose(f);
  if (tavri_proxy_enabled) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", proxy_port);
    copy_cut(tavri_proxy, sizeof tavri_proxy,
             (std::string(proxy_host) + ":" + port_text).c_str());
  }
}

int set_up(int new_flags, const char* stdout_prefix,
           const char* stderr_prefix) {
  flags = new_flags;
  stdout_log[0] = stdout_archive[0] = '\0';
  stderr_log[0] = stderr_archive[0] = '\0';
  tavri_dir[0] = tavri_install_dir[0] = '\0';
  tavri_proxy[0] = symstore[0] = '\0';
  tavri_proxy_enabled = false;

  const char* folder = nullptr;
  char user_folder[TAVRI_PATH_MAX];
  const char* home = getenv("HOME");
  if ((flags & DIAG_PER_USER_LOG_FILES) && home != nullptr && *home != '\0') {
    int n = snprintf(user_folder, sizeof user_folder,
                     "%s/Library/Application Support/TAVRI", home);
    if (n < 0 || n >= TAVRI_PATH_MAX) return ERR_BUFFER_OVERFLOW;
    // A failure shows up below as a log file that cannot be opened.
    if (!is_dir(user_folder)) tavri_mkdir(user_folder);
    folder = user_folder;
  }
  if (!make_log_names(folder, stdout_prefix, stdout_log, stdout_archive) ||
      !make_log_names(folder, stderr_prefix, stderr_log, stderr_archive)) {
    return ERR_BUFFER_OVERFLOW;
  }

  // A missing log (the first run) simply has nothing to archive.
  if (flags & DIAG_ARCHIVE_STDERR) tavri_copy(stderr_log, stderr_archive);
  if (flags & DIAG_ARCHIVE_STDOUT) tavri_copy(stdout_log, stdout_archive);

  if (flags & (DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE)) {
    bool append = (flags & DIAG_REDIRECT_STDERR) != 0;
    double size = 0;
    if (append && file_size(stderr_log, size) != 0) size = 0;
    {
      std::lock_guard<std::mutex> lock(size_mutex);
      stderr_file_size = append ? size : 0;
    }
    if (redirect_stream(stderr, stderr_log, append) != 0) return ERR_FOPEN;
    stderr_file = stderr;
    setvbuf(stderr, nullptr, _IONBF, 0);
  }
  if (flags & (DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_OVERWRITE)) {
    bool append = (flags & DIAG_REDIRECT_STDOUT) != 0;
    double size = 0;
    if (append && file_size(stdout_log, size) != 0) size = 0;
    {
      std::lock_guard<std::mutex> lock(size_mutex);
      stdout_file_size = append ? size : 0;
    }
    if (redirect_stream(stdout, stdout_log, append) != 0) return ERR_FOPEN;
    stdout_file = stdout;
  }

  tavri_install_signal_handlers();

  if (flags & DIAG_CLIENT_APPLICATION) read_init_data_items();
  return 0;
}

// Starts a fresh log for one stream when its count passed the maximum.
// Called with size_mutex held.
int cycle_one(FILE* stream, const char* log, const char* archive,
              double& size, double max_size) {
  if (size <= max_size) return 0;
  if (stream == nullptr) return ERR_FOPEN;
  fflush(stream);
  // Keep the log as it is when it cannot be saved: truncating it would lose
  // what it holds.
  int rc = tavri_copy(log, archive);
  if (rc != 0) return rc;
  if (redirect_stream(stream, log, false) != 0) return ERR_FOPEN;
  size = 0;
  return 0;
}

}  // namespace

int tavri_init_diagnostics(int init_flags) {
  return diagnostics_init(init_flags | DIAG_CLIENT_APPLICATION, "stdout",
                          "stderr");
}

int tavri_init_graphics_diagnostics(int init_flags) {
  return diagnostics_init(init_flags | DIAG_CLIENT_APPLICATION, "stdoutgfx",
                          "stderrgfx");
}

int diagnostics_init(int init_flags, const char* stdout_prefix,
                     const char* stderr_prefix) {
  if (diagnostics_initialized) return ERR_INVALID_PARAMETER;
  if (stdout_prefix == nullptr || stderr_prefix == nullptr) {
    return ERR_INVALID_PARAMETER;
  }
  if (((init_flags & DIAG_REDIRECT_STDERR) &&
       (init_flags & DIAG_REDIRECT_STDERR_OVERWRITE)) ||
      ((init_flags & DIAG_REDIRECT_STDOUT) &&
       (init_flags & DIAG_REDIRECT_STDOUT_OVERWRITE))) {
    return ERR_INVALID_PARAMETER;
  }
  diagnostics_initialized = true;
  int rc = set_up(init_flags, stdout_prefix, stderr_prefix);
  if (rc != 0) diagnostics_initialized = false;
  return rc;
}

int diagnostics_finish() {
  diagnostics_initialized = false;
  return 0;
}

int tavri_finish_diag() {
  diagnostics_initialized = false;
  return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized ? 1 : 0; }

int diagnostics_is_flag_set(int flag) { return flags & flag; }

const char* diagnostics_get_tavri_dir() { return tavri_dir; }
const char* diagnostics_get_tavri_install_dir() { return tavri_install_dir; }
const char* diagnostics_get_symstore() { return symstore; }
const char* diagnostics_get_proxy() { return tavri_proxy; }
int diagnostics_is_proxy_enabled() { return tavri_proxy_enabled ? 1 : 0; }

int diagnostics_set_symstore(const char* store) {
  if (symstore[0] == '\0' && store != nullptr) {
    copy_cut(symstore, sizeof symstore, store);
  }
  return 0;
}

int diagnostics_set_aborted_via_gui() {
  aborted_via_gui = true;
  return 0;
}

int diagnostics_is_aborted_via_gui() { return aborted_via_gui ? 1 : 0; }

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
  std::lock_guard<std::mutex> lock(size_mutex);
  if (stdout_max != 0) max_stdout_file_size = stdout_max;
  if (stderr_max != 0) max_stderr_file_size = stderr_max;
}

int diagnostics_cycle_logs() {
  std::lock_guard<std::mutex> lock(size_mutex);
  if (flags & DIAG_REDIRECT_STDERR) {
    int rc = cycle_one(stderr_file, stderr_log, stderr_archive,
                       stderr_file_size, max_stderr_file_size);
    if (rc != 0) return rc;
  }
  if (flags & DIAG_REDIRECT_STDOUT) {
    int rc = cycle_one(stdout_file, stdout_log, stdout_archive,
                       stdout_file_size, max_stdout_file_size);
    if (rc != 0) return rc;
  }
  return 0;
}

int diagnostics_thread_init() {
  tavri_install_signal_handlers();
  return 0;
}

int tavri_install_signal_handlers() {
  // The first back-trace may load a support library, which allocates; do it
  // now rather than inside a crash handler.
  void* frame[1];
  capture_stack(frame, 1);
  tavri_set_signal_handler(SIGILL, tavri_catch_signal);
  tavri_set_signal_handler(SIGABRT, tavri_catch_signal);
  tavri_set_signal_handler(SIGBUS, tavri_catch_signal);
  tavri_set_signal_handler(SIGSEGV, tavri_catch_signal);
  tavri_set_signal_handler(SIGSYS, tavri_catch_signal);
  tavri_set_signal_handler(SIGPIPE, tavri_catch_signal);
  return 0;
}

void tavri_set_signal_handler(int sig, TAVRI_SIGNAL_HANDLER handler) {
  struct sigaction action;
  if (sigaction(sig, nullptr, &action) != 0) return;
  if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) return;
  // The handler takes one argument; an inherited SA_SIGINFO would make the
  // kernel call it as a three-argument one.
  action.sa_flags &= ~SA_SIGINFO;
  action.sa_handler = handler;
  sigaction(sig, &action, nullptr);
}

int tavri_set_signal_handler_force(int sig, TAVRI_SIGNAL_HANDLER handler) {
  struct sigaction action;
  if (sigaction(sig, nullptr, &action) != 0) {
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
  }
  action.sa_flags &= ~SA_SIGINFO;
  action.sa_handler = handler;
  return sigaction(sig, &action, nullptr);
}

void tavri_catch_signal(int sig) {
  int saved_errno = errno;
  switch (sig) {
    case SIGHUP:
      write_text("SIGHUP: terminal line hangup\n");
      errno = saved_errno;
      return;
    case SIGPIPE:
      if (!write_text("SIGPIPE: write on a pipe with no reader\n") &&
          errno == EPIPE) {
        // Standard error is itself a broken pipe: each report would raise
        // the signal again as soon as this handler returns, for ever.
        // Ignoring it also drops the one now pending.
        struct sigaction ignore;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
      }
      errno = saved_errno;
      return;
    case SIGINT:
      write_text("SIGINT: interrupt program\n");
      break;
    case SIGILL:
      write_text("SIGILL: illegal instruction\n");
      break;
    case SIGABRT:
      write_text("SIGABRT: abort called\n");
      break;
    case SIGBUS:
      write_text("SIGBUS: bus error\n");
      break;
    case SIGSEGV:
      write_text("SIGSEGV: segmentation violation\n");
      break;
    case SIGSYS:
      write_text("SIGSYS: system call given invalid argument\n");
      break;
    default:
      write_text("unknown signal ");
      write_number(sig);
      write_text("\n");
      break;
  }
  if (crash_in_progress) _exit(signal_exit_code.load());
  crash_in_progress = 1;
  PrintBacktrace();
  write_text("\nExiting...\n");
  _exit(signal_exit_code.load());
}

void set_signal_exit_code(int code) { signal_exit_code = code; }

void PrintBacktrace() {
  void* frames[kMaxStackFrames];
  int count = capture_stack(frames, kMaxStackFrames);
  write_text("\nStack trace of process ");
  write_number(static_cast<long>(getpid()));
  write_text(" (");
  write_number(count);
  write_text(" frames):\n");
  write_stack(frames, count, STDERR_FILENO);
  write_text("\n");
}

void tavri_trace(const char* format, ...) {
  int to_stderr = flags & DIAG_TRACE_TO_STDERR;
  int to_stdout = flags & DIAG_TRACE_TO_STDOUT;
  if (!to_stderr && !to_stdout) return;

  time_t now = static_cast<time_t>(dtime());
  struct tm local;
  char when[64] = "";
  char text[128];
  if (localtime_r(&now, &local) != nullptr &&
      asctime_r(&local, text) != nullptr) {
    text[strcspn(text, "\r\n")] = '\0';
    copy_cut(when, sizeof when, text);
  }
  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  // Held while writing, so that a line cannot fall between the copy and the
  // truncation of a log being cycled.
  std::lock_guard<std::mutex> lock(size_mutex);
  if (to_stderr) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
    if (n > 0) stderr_file_size += n;
  }
  if (to_stdout) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
    if (n > 0) stdout_file_size += n;
  }
}

void tavri_info(const char*, ...) {}

int diagnostics_trace_to_debugger() { return 0; }
