// SPDX-License-Identifier: LGPL-3.0-or-later
// Start-up: init data, standalone mode, shared memory, checkpoint period,
// the slot lock, the message prefix, and the real timer thread and worker
// signal timer.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <ctype.h>

#include <climits>
#include <chrono>
#include <thread>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/api/runtime_fixture.h"

namespace {

using namespace tavri_runtime;

TEST_F(RuntimeTest, WithoutInitDataRunsStandalone) {
  TAVRI_OPTIONS o = driver_options();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  EXPECT_TRUE(tavri_is_standalone());
  EXPECT_EQ(time_until_checkpoint, 300);
  EXPECT_EQ(options.watch_heartbeat, 0);
  EXPECT_EQ(app_client_shm, nullptr);
  std::string err = log();
  EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("shared mem"), std::string::npos);
  // A standalone task reports nothing and sends nothing, successfully.
  EXPECT_EQ(tavri_report_app_status(1, 1, 0.5), 0);
}

TEST_F(RuntimeTest, UnparsableInitDataRunsStandalone) {
  write_file("init_data.xml", "<something_else/>\n");
  TAVRI_OPTIONS o = driver_options();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  EXPECT_TRUE(tavri_is_standalone());
  EXPECT_NE(log().find(" Can't parse init data file - running in standalone mode\n"),
            std::string::npos);
}

TEST_F(RuntimeTest, InitDataValuesAreTaken) {
  start_with_client(driver_options(),
                    "<wu_cpu_time>42.5</wu_cpu_time>\n<slot>3</slot>\n");
  double t = 0;
  EXPECT_EQ(tavri_wu_cpu_time(t), 0);
  EXPECT_EQ(t, 42.5);
  EXPECT_EQ(last_checkpoint_cpu_time, 42.5);
  EXPECT_EQ(tavri_get_fraction_done(), -1);
  APP_INIT_DATA copy;
  EXPECT_EQ(tavri_get_init_data(copy), 0);
  EXPECT_EQ(copy.slot, 3);
  EXPECT_EQ(heartbeat_giveup_count, interrupt_count + 300);
}

// How the client's block is found, and what happens when it is not there.
TEST_F(RuntimeTest, SharedMemoryAttachesThroughTheMappedFile) {
  struct Case {
    const char* name;
    long block_size;  // size of tavri_mmap_file; -1: no file
    bool standalone;
  };
  const Case cases[] = {
      {"full block", static_cast<long>(sizeof(SHARED_MEM)), false},
      {"no mapping file", -1, true},
      {"block shorter than the channels", 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_reset_runtime();
    unlink("tavri_mmap_file");
    size_t log_start = log().size();
    if (c.block_size >= 0) create_client_block(static_cast<size_t>(c.block_size));
    write_init_data("<shm_key>-1</shm_key>\n");
    TAVRI_OPTIONS o = driver_options();
    ASSERT_EQ(tavri_init_options_general(o), 0);
    EXPECT_EQ(tavri_is_standalone(), c.standalone);
    EXPECT_EQ(app_client_shm == nullptr, c.standalone);
    bool message = log().find(" Can't set up shared mem: -1. Will run in "
                              "standalone mode.\n",
                              log_start) != std::string::npos;
    EXPECT_EQ(message, c.standalone) << log();
    EXPECT_EQ(options.watch_heartbeat, c.standalone ? 0 : 1);
    if (client_) munmap(client_, sizeof(SHARED_MEM));
    client_ = nullptr;
  }
}

TEST_F(RuntimeTest, CheckpointPeriodFromInitDataAndMinimum) {
  struct Case {
    const char* init_data;
    int min_period;         // given later; 0: none
    int expected_before;    // after start-up
    int expected_after;     // after tavri_set_min_checkpoint_period
  };
  const Case cases[] = {
      {"<checkpoint_period>60</checkpoint_period>\n", 120, 60, 120},
      {"<checkpoint_period>600</checkpoint_period>\n", 120, 600, 600},
      {"<checkpoint_period>59.9</checkpoint_period>\n", 0, 59, 59},
      {"", 0, 300, 300},
      {"<checkpoint_period>1e300</checkpoint_period>\n", 0, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init_data);
    test_reset_runtime();
    write_init_data(c.init_data);
    TAVRI_OPTIONS o = driver_options();
    ASSERT_EQ(tavri_init_options_general(o), 0);
    EXPECT_EQ(time_until_checkpoint, c.expected_before);
    if (c.min_period) {
      EXPECT_EQ(tavri_set_min_checkpoint_period(c.min_period), 0);
    }
    EXPECT_EQ(time_until_checkpoint, c.expected_after);
  }
}

TEST_F(RuntimeTest, MessagePrefixIsTimeAndPidCutToBuffer) {
  char buf[64];
  std::string prefix = tavri_msg_prefix(buf, sizeof(buf));
  // "HH:MM:SS (pid):"
  std::string pid_part = " (" + std::to_string(getpid()) + "):";
  ASSERT_EQ(prefix.size(), 8 + pid_part.size()) << prefix;
  for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(isdigit(prefix[i])) << prefix;
  EXPECT_EQ(prefix[2], ':');
  EXPECT_EQ(prefix[5], ':');
  EXPECT_EQ(prefix.substr(8), pid_part);
  char small[10];
  memset(small, 'x', sizeof(small));
  EXPECT_EQ(std::string(tavri_msg_prefix(small, sizeof(small))),
            prefix.substr(0, 9));
}

// A clock that also records each sleep in a file, so that a forked child's
// waits can be checked by the parent.
class RecordingClock : public VIRTUAL_CLOCK {
 public:
  void sleep(double seconds) override {
    FILE* f = fopen("sleeps.log", "a");
    if (f) {
      fprintf(f, "%g\n", seconds);
      fclose(f);
    }
    VIRTUAL_CLOCK::sleep(seconds);
  }
};

TEST_F(RuntimeTest, SecondInstanceWaitsThenExitsTemporarily) {
  // (a) The first instance holds the slot lock.
  FILE_LOCK first;
  ASSERT_EQ(first.lock("tavri_lockfile"), 0);
  // (b) A second instance in the same slot, with time running virtually.
  RecordingClock recording;
  int status = run_in_child([&] {
    test_set_clock(&recording);
    TAVRI_OPTIONS o = driver_options();
    tavri_init_options_general(o);
  });
  // (c) It waited 35 s once, then left the 600 s temporary exit.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file("sleeps.log"), "35\n");
  EXPECT_EQ(read_file("tavri_temporary_exit"),
            "600\nWaiting to acquire slot directory lock.  Another instance "
            "may be running.\n");
  std::string err = log();
  EXPECT_NE(err.find(" Can't acquire lockfile (-154) - waiting 35s\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" Can't acquire lockfile (-154) - exiting\n"),
            std::string::npos);
  // (d) The first instance's lock file was left alone.
  EXPECT_TRUE(exists("tavri_lockfile"));
  first.unlock("tavri_lockfile");
}

// Tries the slot lock from another process: 0 or its error.
int lock_from_another_process() {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    FILE_LOCK lock;
    _exit(-lock.lock("tavri_lockfile"));
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? -WEXITSTATUS(status) : -1;
}

TEST_F(RuntimeTest, LockFreedDuringTheWaitIsTaken) {
  // The other instance either just ends (the file stays) or ends through
  // the runtime, which deletes the lock file on its way out.
  for (bool deletes_file : {false, true}) {
    SCOPED_TRACE(deletes_file ? "lock file deleted" : "lock file kept");
    // (a) Another process holds the slot lock until told to end.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
      FILE_LOCK lock;
      char c = lock.lock("tavri_lockfile") == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      if (read(go[0], &c, 1) == 1 && c == 'u') lock.unlock("tavri_lockfile");
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    close(ready[0]);
    // (b) It goes away during the 35 s wait.
    struct ReleasingClock : VIRTUAL_CLOCK {
      pid_t holder;
      int go;
      char how;
      void sleep(double seconds) override {
        if (seconds >= 35 && holder > 0) {
          (void)!write(go, &how, 1);
          waitpid(holder, nullptr, 0);
          holder = 0;
        }
        VIRTUAL_CLOCK::sleep(seconds);
      }
    } releasing;
    releasing.holder = holder;
    releasing.go = go[1];
    releasing.how = deletes_file ? 'u' : 'k';
    test_set_clock(&releasing);
    // (c) The second attempt takes the lock and start-up goes on; the lock
    // is on the slot's lock file, so a third instance is kept out.
    TAVRI_OPTIONS o = driver_options();
    EXPECT_EQ(tavri_init_options_general(o), 0);
    close(go[1]);
    EXPECT_EQ(releasing.holder, 0);
    EXPECT_TRUE(file_lock.locked);
    EXPECT_TRUE(exists("tavri_lockfile"));
    EXPECT_EQ(lock_from_another_process(), ERR_FCNTL);
    EXPECT_FALSE(exists("tavri_temporary_exit"));
    test_reset_runtime();
    test_set_clock(&clock_);
  }
}

TEST_F(RuntimeTest, TimerThreadAndWorkerSignalsStartAndStop) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    test_reset_runtime();
    create_client_block();
    write_init_data("<shm_key>-1</shm_key>\n");
    TAVRI_OPTIONS o = driver_options();
    ASSERT_EQ(tavri_init_options(&o), 0);
    // The worker signal handler is installed and the interval timer runs.
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, &worker_signal_handler);
    EXPECT_TRUE(sa.sa_flags & SA_RESTART);
    struct itimerval it;
    ASSERT_EQ(getitimer(ITIMER_REAL, &it), 0);
    EXPECT_EQ(it.it_interval.tv_usec, 100000);
    // The thread takes a control message.
    ASSERT_TRUE(client_->control_channel.send_msg("<suspend/>"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!tavri_status.suspended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(tavri_status.suspended, 1);
    EXPECT_GT(interrupt_count, 0);
    test_reset_runtime();
    ASSERT_EQ(getitimer(ITIMER_REAL, &it), 0);
    EXPECT_EQ(it.it_value.tv_sec + it.it_value.tv_usec, 0);
    munmap(client_, sizeof(SHARED_MEM));
    client_ = nullptr;
    diagnostics_finish();
  }
}

// The worker thread's calls while the real timer thread runs: re-reading
// the init data, looking up upload verdicts the thread appends, and status
// reports on the channel the thread also reports on. Meant for the
// ThreadSanitizer build, which fails on any unsynchronised access.
TEST_F(RuntimeTest, WorkerCallsWhileTheTimerThreadRuns) {
  create_client_block();
  write_init_data("<shm_key>-1</shm_key>\n<client_pid>" + std::to_string(getpid()) +
                  "</client_pid>\n<fraction_done_start>0.5</fraction_done_start>\n");
  write_file("tavri_ufs_a.zip", "<status>0</status>\n");
  TAVRI_OPTIONS o = driver_options();
  o.report_status = 1;
  ASSERT_EQ(tavri_init_options(&o), 0);
  std::string name = "a.zip";
  ASSERT_EQ(tavri_upload_file(name), 0);
  tavri_fraction_done(0.5);
  // Until the thread has ticked often enough beside these calls; the
  // deadline only bounds a failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int verdicts_seen = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         (verdicts_seen < 50 || interrupt_count <= 10)) {
    client_->trickle_down_channel.send_msg("<upload_file_status/>");
    client_->heartbeat_channel.send_msg("<heartbeat/><wss>1</wss>");
    char buf[MSG_CHANNEL_SIZE];
    client_->status_channel.get_msg(buf);
    client_->trickle_up_channel.get_msg(buf);
    EXPECT_EQ(tavri_parse_init_data_file(), 0);
    APP_INIT_DATA copy;
    tavri_get_init_data(copy);
    tavri_report_app_status(1, 1, 0.5);
    tavri_web_graphics_url("http://localhost:1");
    if (tavri_upload_status(name) == 0) ++verdicts_seen;
    TAVRI_STATUS status;
    tavri_get_status(&status);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GE(verdicts_seen, 50);
  EXPECT_GT(interrupt_count, 10);
  test_reset_runtime();
}

}  // namespace
