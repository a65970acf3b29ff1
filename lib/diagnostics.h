// SPDX-License-Identifier: LGPL-3.0-or-later
// Diagnostics: log files for standard error and standard output, crash
// reports, and a few items of the client's init data read early.
//
// diagnostics_init() is the first thing a process sets up. It points
// standard error (and, on request, standard output) at log files in the
// slot directory, so that everything the program logs ends up in the file
// the client returns with the task, and installs handlers that write a
// crash report into that log before the process ends with a fixed status.
//
// Thread-safety: the set-up functions run once on the main thread before
// any other thread starts; afterwards the module state is only read, except
// for the aborted-via-GUI flag, which any thread may set. The crash handler
// may run on any thread.
#ifndef LIB_DIAGNOSTICS_H_
#define LIB_DIAGNOSTICS_H_

// Flag bits of diagnostics_init(). The bits 0x1, 0x2 and 0x4 are accepted
// and stored, but nothing reads them.
constexpr int DIAG_ARCHIVE_STDERR = 0x8;      // copy the old stderr log aside
constexpr int DIAG_ARCHIVE_STDOUT = 0x10;     // copy the old stdout log aside
constexpr int DIAG_REDIRECT_STDERR = 0x20;    // append stderr to its log
constexpr int DIAG_REDIRECT_STDOUT = 0x40;    // append stdout to its log
constexpr int DIAG_REDIRECT_STDERR_OVERWRITE = 0x80;   // stderr, truncating
constexpr int DIAG_REDIRECT_STDOUT_OVERWRITE = 0x100;  // stdout, truncating
constexpr int DIAG_TRACE_TO_STDERR = 0x200;   // tavri_trace writes to stderr
constexpr int DIAG_TRACE_TO_STDOUT = 0x400;   // tavri_trace writes to stdout
constexpr int DIAG_CLIENT_APPLICATION = 0x1000;  // read items of init_data.xml
// Logs go to $HOME/Library/Application Support/TAVRI instead of the
// current directory (the current directory when HOME is not set).
constexpr int DIAG_PER_USER_LOG_FILES = 0x2000;

// Exit status of a process ended by a crash signal, unless changed.
constexpr int DEFAULT_SIGNAL_EXIT_CODE = 193;

// Size above which diagnostics_cycle_logs() starts a new log file.
constexpr double DEFAULT_MAX_LOG_FILE_SIZE = 2097152;  // 2 MiB

// diagnostics_init(flags | DIAG_CLIENT_APPLICATION, "stdout", "stderr"):
// logs stdout.txt / stderr.txt, archives stdout.old / stderr.old.
int tavri_init_diagnostics(int flags);

// The same with the prefixes "stdoutgfx" and "stderrgfx", for a graphics
// program.
int tavri_init_graphics_diagnostics(int flags);

// Sets the module up once per process:
// - the log names are "<prefix>.txt" and the archive names "<prefix>.old";
// - with DIAG_ARCHIVE_* the existing log is copied to its archive name;
// - with DIAG_REDIRECT_* the stream is pointed at its log (appending or
//   truncating); standard error is made unbuffered, standard output keeps
//   its buffering;
// - the crash-signal handlers are installed (tavri_install_signal_handlers);
// - with DIAG_CLIENT_APPLICATION the client's directory, the symbol store and
//   the HTTP proxy are read from init_data.xml in the current directory (a
//   missing file leaves them empty and the proxy disabled).
// Returns 0; -178 when already set up, when a prefix is null or when the
// flags ask to append to and truncate the same stream (nothing is touched in
// these cases); -118 when a log path does not fit in 1024 bytes; -108 when a
// log file cannot be opened: the stream in question keeps writing where it
// did, streams redirected before stay redirected, no handler is installed
// and init_data.xml is not read. After any failure the module counts as not
// set up, so a later call may try again.
int diagnostics_init(int flags, const char* stdout_prefix,
                     const char* stderr_prefix);

// Both mark the module as not set up (the streams stay redirected); 0.
int diagnostics_finish();
int tavri_finish_diag();

int diagnostics_is_initialized();
// The stored flag word AND `flag`.
int diagnostics_is_flag_set(int flag);

// Module strings; empty unless set up with DIAG_CLIENT_APPLICATION and the
// init data names them. The install directory is always empty.
const char* diagnostics_get_tavri_dir();
const char* diagnostics_get_tavri_install_dir();
const char* diagnostics_get_symstore();
// "<host>:<port>" when the init data enables the HTTP proxy, else empty.
const char* diagnostics_get_proxy();
int diagnostics_is_proxy_enabled();

// Sets the symbol store only while it is empty (at most 255 characters); 0.
int diagnostics_set_symstore(const char* symstore);

// The client aborted the task on the user's request.
int diagnostics_set_aborted_via_gui();
int diagnostics_is_aborted_via_gui();

// Each non-zero argument (bytes) replaces the corresponding maximum.
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);

// For each stream redirected with DIAG_REDIRECT_STDERR / _STDOUT whose
// counted size (the log's size at set-up plus what tavri_trace wrote since)
// exceeds its maximum: copies the log to its archive name, starts the log
// afresh and resets the count. Returns 0; -108 if the log cannot be reopened
// (the stream then keeps writing to the old log). If the copy fails its
// error is returned and the log is kept as it is.
int diagnostics_cycle_logs();

// tavri_install_signal_handlers(); 0. For a thread that starts later.
int diagnostics_thread_init();

// Installs tavri_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS
// and SIGPIPE, in that order, leaving a signal that is ignored alone; 0.
int tavri_install_signal_handlers();

typedef void (*TAVRI_SIGNAL_HANDLER)(int);

// Installs `handler` for `sig` unless the signal is currently ignored,
// keeping the current action's mask and flags.
void tavri_set_signal_handler(int sig, TAVRI_SIGNAL_HANDLER handler);

// Installs `handler` for `sig` in any case; the result of sigaction().
int tavri_set_signal_handler_force(int sig, TAVRI_SIGNAL_HANDLER handler);

// The crash handler. Writes the signal's line to standard error ("SIGSEGV:
// segmentation violation" etc., "unknown signal <n>" for others). For
// SIGHUP and SIGPIPE it then returns; for every other signal it writes the
// crash report (PrintBacktrace), then "\nExiting...\n", and ends the process
// at once with the signal exit code, without exit handlers.
// Async-signal-safe: it only uses write(2) and the back-trace facility.
void tavri_catch_signal(int sig);

// Replaces the exit status used after a crash signal.
void set_signal_exit_code(int code);

// Writes a crash report with the calling thread's stack to standard error
// (file descriptor 2). Async-signal-safe once the handlers are installed.
void PrintBacktrace();

// With DIAG_TRACE_TO_STDERR and/or DIAG_TRACE_TO_STDOUT, writes
// "[<asctime of now>] TRACE: <message>\n" to the stream(s) and adds the
// characters written to the stream's size count; otherwise nothing. The
// message is cut to 4095 bytes.
void tavri_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Does nothing.
void tavri_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Does nothing; 0.
int diagnostics_trace_to_debugger();

#endif  // LIB_DIAGNOSTICS_H_
