// SPDX-License-Identifier: LGPL-3.0-or-later
// Whole jobs whose VM changes state behind orvane's back, with the state
// query's keep-alive pushed out of reach: each change must be seen through
// its trace (the VM log, the VM process), or the job would run to its time
// limit.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/orvane/job_e2e_fixture.h"

namespace {

using job_e2e::JOB_RIG;
using job_e2e::RUN;

// What orvane logs once its monitoring loop runs.
const char kInLoop[] = "Preference change detected";

class WATCH_RIG : public JOB_RIG {
 public:
  WATCH_RIG() { job("<job_duration>86400</job_duration>"); }

  // Runs the job with no keep-alive query; `outside` runs beside it once
  // the loop runs (it returns early when the job has ended).
  RUN run_watched(const std::vector<std::string>& lines,
                  const std::function<void()>& outside) {
    std::vector<std::string> all = {"env ORVANE_STATE_QUERY_PASSES 86400"};
    all.insert(all.end(), lines.begin(), lines.end());
    std::thread beside([&] {
      if (wait_for_log(kInLoop) && outside) outside();
    });
    RUN r = run(all);
    ended_ = true;
    beside.join();
    return r;
  }

  // Waits until orvane's log holds `text`; false when the job ended first.
  bool wait_for_log(const std::string& text) {
    while (!ended_) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int vm_pid() {
    std::string l = log();
    size_t at = l.find("Successfully started VM. (PID = '");
    return at == std::string::npos ? 0 : atoi(l.c_str() + at + 33);
  }

  void expect_premature_end(const RUN& r, const char* state) {
    EXPECT_NE(log().find(std::string("new = '") + state + "')"), std::string::npos);
    EXPECT_NE(log().find("VM Premature Shutdown Detected."), std::string::npos);
    EXPECT_EQ(r.exit_status, 194);
    EXPECT_EQ(registered_vms(), "");
    EXPECT_TRUE(no_vm_process());
  }

  std::atomic<bool> ended_{false};
};

// The guest's own changes wait for the loop: the client writes shared/go
// once orvane logs that it runs.
const char kGo[] = "at 0 when stderr.txt Preference\\x20change\\x20detected file shared/go 1";

TEST(JobStateWatch, PausedFromOutsideIsSeenAndResumed) {
  WATCH_RIG rig;
  rig.job("<job_duration>6</job_duration>");
  RUN r = rig.run_watched({}, [&] {
    rig.vboxmanage("controlvm " + rig.vm_name() + " pause");
  });
  EXPECT_NE(rig.log().find("(old = 'running', new = 'paused')"), std::string::npos);
  EXPECT_NE(rig.log().find("(old = 'paused', new = 'running')"), std::string::npos);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(rig.no_vm_process());
}

TEST(JobStateWatch, StoppedFromOutsideIsAPrematureEnd) {
  for (const char* action : {"savestate", "poweroff"}) {
    SCOPED_TRACE(action);
    WATCH_RIG rig;
    RUN r = rig.run_watched({}, [&] {
      rig.vboxmanage("controlvm " + rig.vm_name() + " " + action);
    });
    rig.expect_premature_end(r, action == std::string("savestate") ? "saved" : "poweroff");
  }
}

TEST(JobStateWatch, KilledVmProcessIsAPrematureEnd) {
  WATCH_RIG rig;
  RUN r = rig.run_watched({}, [&] {
    if (int pid = rig.vm_pid()) kill(pid, SIGKILL);
  });
  rig.expect_premature_end(r, "aborted");
}

TEST(JobStateWatch, GuestsOwnChangesAreSeen) {
  struct Case {
    const char* step;
    const char* state;
  };
  const Case cases[] = {
      {R"("poweroff": true)", "poweroff"},
      {R"("crash": "aborted")", "aborted"},
      {R"("crash": "gurumeditation")", "gurumeditation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    WATCH_RIG rig;
    rig.scenario(std::string(R"({"guest": {"script": [{"at": 0, "when": "go", )") + c.step +
                 "}]}}");
    RUN r = rig.run_watched({kGo}, nullptr);
    rig.expect_premature_end(r, c.state);
  }
}

TEST(JobStateWatch, VirtualBoxServiceGoneIsATemporaryExit) {
  WATCH_RIG rig;
  rig.scenario(
      R"({"guest": {"script": [{"at": 0, "when": "go", "service_gone": "rpc_unavailable"}]}})");
  RUN r = rig.run_watched({kGo}, nullptr);
  EXPECT_NE(rig.log().find("ERROR: Orvane lost communication with VirtualBox, rescheduling task for a "
                       "later time."),
            std::string::npos);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.temporary_exit_file, "86400\nVM job unmanageable, restarting later.\n");
  EXPECT_TRUE(rig.no_vm_process());
}

}  // namespace
