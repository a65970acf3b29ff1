#ifndef TESTBED_CLIENT_CLIENT_RUN_H_
#define TESTBED_CLIENT_CLIENT_RUN_H_

// One run of a task in one slot, the way the client does it: prepare the
// slot, start the command there, talk to it over the shared-memory
// channels on a schedule, follow it to its end and report.

#include <signal.h>
#include <sys/types.h>

#include <deque>
#include <string>

#include "testbed/client/init_data_writer.h"
#include "testbed/client/report.h"
#include "testbed/client/scenario.h"
#include "testbed/client/shm_block.h"

namespace client_double {

// Exit codes of the double.
constexpr int kRunReported = 0;     // the task ran and ended by itself
constexpr int kRunStopped = 1;      // time limit or interrupted: the task was killed
constexpr int kBadScenario = 2;
constexpr int kSetupFailed = 3;     // slot, shared memory, or the command could not start

// Set by the double's SIGINT/SIGTERM/SIGHUP handler; the run then kills
// the task's process group and reports.
extern volatile sig_atomic_t g_stop_requested;

class CLIENT_RUN {
 public:
  CLIENT_RUN(const SCENARIO& s, REPORT& report) : s_(s), report_(report) {}
  ~CLIENT_RUN();
  CLIENT_RUN(const CLIENT_RUN&) = delete;
  CLIENT_RUN& operator=(const CLIENT_RUN&) = delete;

  // The whole run; one of the exit codes above.
  int run();

 private:
  int prepare(std::string& error);
  int start_stand_in(std::string& error);
  int spawn(std::string& error);
  void loop();
  void finish_run();

  double now() const;
  int apply(const ACTION& a, std::string& error);
  int write_init_data(std::string& error);
  int write_slot_file(const std::string& name, const std::string& text, std::string& error);
  std::string slot_path(const std::string& name) const { return slot_ + "/" + name; }
  std::string heartbeat_text() const;
  void send_queued();
  void send_heartbeat();
  void take_messages(bool all);
  void collect_trickle_up();
  void collect_upload_requests();
  bool read_upload(const std::string& name, std::string& content);
  void kill_group_and_reap();
  void reap_stragglers();

  const SCENARIO& s_;
  REPORT& report_;
  std::string slot_;
  SHM_BLOCK shm_;
  int shm_key_ = 0;
  int client_pid_ = 0;
  pid_t stand_in_ = 0;
  INIT_DATA init_;
  bool init_written_ = false;

  pid_t task_ = 0;
  double start_ = 0;  // monotonic seconds at the spawn
  int wait_status_ = 0;
  bool exited_ = false;
  bool exec_failed_ = false;
  bool timed_out_ = false;
  bool interrupted_ = false;
  bool group_killed_ = false;  // a scenario step sent SIGKILL to the group
  bool stragglers_ = false;

  // Client state the scenario changes.
  bool heartbeat_on_ = true;
  std::string wss_, max_wss_, heartbeat_custom_;
  bool suspend_network_ = false;
  bool have_custom_heartbeat_ = false;
  bool held_[kChannelCount] = {};
  bool upload_verdict_on_ = false;
  std::string upload_verdict_;
  bool client_dead_ = false;

  std::deque<std::string> queue_[kChannelCount];
  double next_heartbeat_ = 0;
  double next_poll_ = 0;
  long heartbeats_sent_ = 0;
  long heartbeats_not_taken_ = 0;
  std::string last_heartbeat_shown_;
};

}  // namespace client_double

#endif  // TESTBED_CLIENT_CLIENT_RUN_H_
