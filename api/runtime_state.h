// SPDX-License-Identifier: LGPL-3.0-or-later
// The runtime's process-global state, shared by the worker (main) thread,
// the timer thread and the SIGALRM handler, and the runtime's internal
// operations. Not for callers of the runtime: include api/tavri_api.h.
//
// Every value that one thread writes while another reads it is a lock-free
// atomic, so the signal handler may use it too. Values set only before the
// timer thread starts (options, the shared-memory handle) are plain.
// `mutex` orders the handling of one control message against the end of a
// critical section; `text_mutex` guards the few non-scalar shared values.
#ifndef API_RUNTIME_STATE_H_
#define API_RUNTIME_STATE_H_

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "api/app_ipc.h"
#include "api/tavri_api.h"
#include "lib/filesys.h"

namespace tavri_runtime {

static_assert(std::atomic<int>::is_always_lock_free, "int flags");
static_assert(std::atomic<bool>::is_always_lock_free, "bool flags");
static_assert(std::atomic<double>::is_always_lock_free, "double values");
static_assert(std::atomic<void (*)()>::is_always_lock_free, "callback");

// Ticks of 0.1 s.
constexpr int kTicksPerSecond = 10;
// A missing heartbeat for this many ticks means the client is gone.
constexpr int kHeartbeatGiveupTicks = 300;
// With a known client pid, the pid is tested every this many ticks.
constexpr int kClientPidCheckTicks = 100;
constexpr int kDefaultCheckpointPeriod = 300;
constexpr int kStatusMessageSize = 1024;
constexpr int kAnnouncementSize = 256;
// The slot's lock file: taken at start-up, given up at the end.
constexpr char kLockFile[] = "tavri_lockfile";

// Start-up.
extern TAVRI_OPTIONS options;             // set before the timer thread
extern APP_INIT_DATA aid;                 // worker thread only
extern std::atomic<bool> standalone;
extern APP_CLIENT_SHM* app_client_shm;    // set before the timer thread
extern FILE_LOCK file_lock;               // worker thread only

// Init-data values the timer thread needs, copied after each parse so that
// a re-read on the worker thread never races with the timer thread.
extern std::atomic<int> aid_client_pid;
extern std::atomic<double> aid_fraction_done_start;
extern std::atomic<double> aid_fraction_done_end;

// Clock and checkpoints.
extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;

// Timer thread modes and the worker's exit.
extern std::atomic<bool> finishing;
extern std::atomic<bool> tavri_disable_timer_thread;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern std::mutex mutex;
extern std::atomic<bool> timer_thread_stop;  // only tests set it

// Trickles, uploads, network.
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;  // false while waiting for it
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<void (*)()> timer_callback;

// Guards upload_file_status, the two announcement texts and sends on the
// status channel (which both threads may use).
extern std::mutex text_mutex;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;
extern char web_graphics_url[kAnnouncementSize];
extern char remote_desktop_addr[kAnnouncementSize];
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;

// The larger of the task's minimum period and the init data's checkpoint
// period, in whole seconds, or 300 when both are 0.
int checkpoint_period_seconds();

// The timer thread's stack size for this build (see runtime_init.cpp).
size_t timer_thread_stack_size();

// Timer thread body; never returns unless a test stops it.
void* timer_thread(void*);

// One pass of the timer thread: sleep 0.1 s, then the tick's work.
void timer_tick();

// One poll of the heartbeat channel.
void handle_heartbeat_msg();

// Whether the client has gone away; writes the reason when it has.
bool client_dead();

// Handles one control message (the caller holds `mutex`). With
// act_on_control a quit or abort outside a critical section ends the
// process and does not return.
void handle_process_control_msg(const char* msg);

// Reads the client's "tavri_ufs_" verdict files into upload_file_status.
void handle_upload_file_status();

// The timer thread's own status report.
void update_app_progress(double cpu_time, double checkpoint_cpu_time);

// The SIGALRM handler of the worker thread.
void worker_signal_handler(int);

// Ends the process with `status` on the timer thread's request.
[[noreturn]] void exit_from_timer_thread(int status);

// The common exit path: releases the slot lock, kills descendants when
// asked to, flushes the streams and _exit()s.
[[noreturn]] void tavri_exit(int status);

// Relays the client's control messages to the worker child; never returns.
[[noreturn]] void parallel_master(int child_pid);

// Adds formatted text at the end of the NUL-terminated `buf` of `size`
// bytes, cut to fit.
void append_text(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the prefix, a blank and the formatted text to standard error.
void log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Extra methods (for testing): stops the timer thread and the worker signal
// timer (both may be restarted by the next start-up), releases the slot
// lock, detaches the shared memory and resets every value above, so that a
// test can start the runtime again in the same process.
void test_reset_runtime();

}  // namespace tavri_runtime

#endif  // API_RUNTIME_STATE_H_
