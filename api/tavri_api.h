// The task's side of the contract with the TAVRI client: start-up, the
// record of the client's requests, finishing and temporary exit, status
// reports, trickles, uploads and announcements.
//
// There is one runtime per process. tavri_init_options() starts it: it takes
// the slot lock, reads init_data.xml, attaches the client's shared memory
// (or runs standalone), starts the timer thread that talks to the client
// every 0.1 s and a SIGALRM interval timer for the worker (main) thread.
// All calls below are made from the worker thread. The timer thread keeps
// `tavri_status` up to date; its fields are atomics, so the worker may read
// them at any time without a lock.
#ifndef API_TAVRI_API_H_
#define API_TAVRI_API_H_

#include <atomic>
#include <string>

#include "api/app_ipc.h"

// Start-up options: 0 off, non-zero on.
struct TAVRI_OPTIONS {
  int primary_process;         // take the slot lock, write the finish marker
  int watch_heartbeat;         // check that the client is still alive
  int follow_process_control;  // read suspend/resume/quit/abort messages
  int report_status;           // the timer thread reports status itself
  int act_on_control;          // act on requests; when off only record them
  int fork_worker;             // parallel mode: a child does the work
  int has_child_processes;     // suspend, resume and kill descendants too
};

// What the runtime knows about the client's wishes (a copy).
struct TAVRI_STATUS {
  int no_heartbeat;           // the client is gone
  int suspended;              // the client wants the task suspended
  int quit_request;           // the client wants the task to quit for now
  int reread_init_data_file;  // preferences changed; the caller clears it
  int abort_request;          // the client wants the task aborted
  double wss;                 // working-set size from the heartbeat, bytes
  double max_wss;             // maximum working-set size, bytes
  int network_suspended;      // the client has suspended network activity
};

// The live record, written by the timer thread and read by the worker
// thread. Each field reads and assigns like the plain one.
struct TAVRI_SHARED_STATUS {
  std::atomic<int> no_heartbeat{0};
  std::atomic<int> suspended{0};
  std::atomic<int> quit_request{0};
  std::atomic<int> reread_init_data_file{0};
  std::atomic<int> abort_request{0};
  std::atomic<double> wss{0};
  std::atomic<double> max_wss{0};
  std::atomic<int> network_suspended{0};

  TAVRI_STATUS snapshot() const;
};

extern TAVRI_SHARED_STATUS tavri_status;

// The client's verdict on one upload asked for with tavri_upload_file().
struct UPLOAD_FILE_STATUS {
  std::string name;  // logical file name
  int status;        // 0: uploaded
};

// ---- Start-up (call once, from the worker thread) ----

// Starts diagnostics unless they are running (their error is returned),
// then tavri_init_options() with primary_process, watch_heartbeat,
// follow_process_control, report_status and act_on_control on.
int tavri_init();

// The same plus fork_worker: the process forks; the child returns from
// here and does the work, the parent relays the client's control messages
// to it and finishes with the child's exit code. Never returns in the parent.
int tavri_init_parallel();

// The start-up sequence: the common part, the timer thread, the worker
// signal timer. 0, or the error of the first step that failed. When the
// slot lock is held by another process it waits 35 s, tries once more and
// then exits temporarily for 600 s (does not return).
int tavri_init_options(TAVRI_OPTIONS* opt);

// The common part of start-up: everything but the timer thread and signals.
int tavri_init_options_general(TAVRI_OPTIONS& opt);

// Starts the timer thread. 0 or the pthread_create() error number.
int start_timer_thread();

// (Re)reads init_data.xml of the current directory into the runtime's copy.
// 0; ERR_FOPEN when the file is missing; the parse error otherwise.
int tavri_parse_init_data_file();

// Copy the runtime's init data into `out`; 0.
int tavri_get_init_data(APP_INIT_DATA& out);
int tavri_get_init_data_p(APP_INIT_DATA* out);

// No client: no init data or no shared memory. Decided at start-up.
bool tavri_is_standalone();

// Copies tavri_status into `out`; 0.
int tavri_get_status(TAVRI_STATUS* out);

// Sets the task's own minimum checkpoint period and raises the time left
// to the next checkpoint to it when less remains; 0.
int tavri_set_min_checkpoint_period(int seconds);

// Writes "HH:MM:SS (pid):" (local time) into `buf`, cut to len - 1
// characters, and returns `buf`. The prefix of every runtime message.
const char* tavri_msg_prefix(char* buf, int len);

// User + system CPU seconds of the process.
double tavri_worker_thread_cpu_time();

// The total CPU time at the last measurement; 0.
int tavri_wu_cpu_time(double& t);

// ---- Ending the process ----

// tavri_finish_message(status, nullptr, false).
[[noreturn]] void tavri_finish(int status);

// Reports the end of the task: the timer thread sends its last report and
// stops, a primary process writes "tavri_finish_called" (status, and with a
// message the message and "notice" or an empty line), the slot lock is
// released and the process exits with `status`.
[[noreturn]] void tavri_finish_message(int status, const char* msg,
                                       bool is_notice);

// Writes "tavri_temporary_exit" (delay; with a reason the reason and, for a
// notice, "notice") and exits with status 0 so that the client restarts the
// task after `delay` seconds. Returns ERR_FOPEN only when the file cannot
// be created; the process then goes on.
int tavri_temporary_exit(int delay, const char* reason, bool is_notice);

// ---- Reporting ----

// tavri_report_app_status_aux(cpu, checkpoint_cpu, fraction, 0, 0, 0).
int tavri_report_app_status(double cpu_time, double checkpoint_cpu_time,
                            double fraction_done);

// Places one status report on the status channel: 0 when placed or when
// standalone; ERR_WRITE when the client has not taken the previous report
// yet (this one is dropped). `other_pid` 0 and byte counts 0 are left out.
int tavri_report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, int other_pid,
                                double bytes_sent, double bytes_received);

// Progress for the timer thread's own report; 0.
int tavri_fraction_done(double f);
double tavri_get_fraction_done();

// Seconds of this run during which the task was not suspended (ticks / 10).
double tavri_elapsed_time();

// Traffic for the timer thread's own report.
void tavri_network_usage(double sent, double received);

// ---- Checkpoints and critical sections ----

// True when a checkpoint is due; a critical section is then open until
// tavri_checkpoint_completed().
bool tavri_time_to_checkpoint();

// Records the checkpoint's CPU time, restarts the checkpoint clock and
// closes the critical section; 0.
int tavri_checkpoint_completed();

void tavri_begin_critical_section();

// Closes one critical section. With act_on_control, at the outermost end a
// pending quit, abort or lost client ends the process and a suspend that
// arrived inside the section takes effect (the call then waits for resume).
void tavri_end_critical_section();

// ---- Trickles, uploads, network ----

// Writes "trickle_up.xml" and tells the client within a second. 0;
// ERR_FOPEN when the file cannot be created; ERR_WRITE when `text` was not
// fully written (no notice is queued then). The file appears whole or not
// at all. A message sent while the client has not yet taken the last one
// replaces it: callers that must not lose one ask tavri_trickle_up_pending()
// first.
int tavri_send_trickle_up(const char* variety, const char* text);

// True while the client has not yet taken the last trickle message (its
// "trickle_up.xml" is still in the slot). Always false when standalone:
// there is no client to wait for.
bool tavri_trickle_up_pending();

// After the client announced a trickle-down message: true with the name of
// the first slot file whose name contains "trickle_down" in `buf` (cut to
// len - 1). The caller removes the file.
bool tavri_receive_trickle_down(char* buf, int len);

// Asks the client to upload the file of logical name `name` now. 0; the
// resolver's error; ERR_BUFFER_OVERFLOW for a name that does not fit the
// request file's name; ERR_FOPEN when the request file cannot be created.
int tavri_upload_file(std::string& name);

// The client's status for the upload of `name`; ERR_NOT_FOUND while there
// is no verdict.
int tavri_upload_status(std::string& name);

void tavri_need_network();
int tavri_network_poll();  // non-zero while waiting for the network
void tavri_network_done();

// Called once a second by the timer thread (on that thread).
void tavri_register_timer_callback(void (*f)());

// ---- Announcements (sent by the timer thread when the channel is free) ----

void tavri_web_graphics_url(const char* url);
void tavri_remote_desktop_addr(const char* addr);

#endif  // API_TAVRI_API_H_
