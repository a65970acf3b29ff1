// SPDX-License-Identifier: LGPL-3.0-or-later
// End to end: the test worker (a real process linked to the runtime), alone
// or under the client double, with short real-time jobs.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/child_process.h"

namespace {

using child_process::build_path;
using child_process::exists;

std::string worker_path() { return build_path("tests/tavri_test_worker"); }
std::string client_double_path() { return build_path("testbed/client/tavri_client_double"); }

class RuntimeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvane_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    slot_ = templ;
    ASSERT_TRUE(exists(worker_path())) << worker_path();
    ASSERT_TRUE(exists(client_double_path())) << client_double_path();
  }

  void TearDown() override {
    if (HasFailure()) {
      printf("worker.log:\n%s\nstderr.txt:\n%s\nclient.json:\n%s\n",
             slot_file("worker.log").c_str(), slot_file("stderr.txt").c_str(),
             slot_file("client.json").c_str());
    }
    std::string cmd = "rm -rf '" + slot_ + "'";
    (void)!system(cmd.c_str());
  }

  std::string slot_file(const std::string& name) const {
    return child_process::read_text(slot_ + "/" + name);
  }

  bool slot_has(const std::string& name) const { return exists(slot_ + "/" + name); }

  // Runs `args` with the slot as current directory; the raw wait status
  // (SIGKILL after `limit` seconds). The limits only end a run that hangs:
  // they are far beyond what a run takes on a machine at a load of 100.
  int run(const std::vector<std::string>& args, double limit = 300) {
    child_process::RUN_OPTIONS in_slot;
    in_slot.dir = slot_;
    return child_process::run_and_wait(args, limit, in_slot);
  }

  int run_worker(const std::vector<std::string>& steps, double limit = 300) {
    std::vector<std::string> args = {worker_path()};
    args.insert(args.end(), steps.begin(), steps.end());
    return run(args, limit);
  }

  // Runs the worker with `steps` under the client double with the
  // scenario `lines`; returns the double's JSON report.
  std::string run_with_client(const std::vector<std::string>& lines,
                              const std::vector<std::string>& steps,
                              double limit = 240) {
    std::vector<std::string> args = {client_double_path(), "--slot", slot_,
                                     "--json", slot_ + "/client.json",
                                     "--timeline", slot_ + "/client.timeline",
                                     "--time-limit", std::to_string(limit)};
    for (const std::string& l : lines) {
      args.push_back("-e");
      args.push_back(l);
    }
    args.push_back("--");
    args.push_back(worker_path());
    args.insert(args.end(), steps.begin(), steps.end());
    int status = run(args, limit + 10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "client double: " << status << "\n" << slot_file("client.timeline");
    return slot_file("client.json");
  }

  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  std::string slot_;
};

// Parallel mode without a client: the child does the work, the parent
// finishes with the child's exit code, however it ended.
TEST_F(RuntimeEndToEnd, ParallelModeFinishesWithTheChildsExitCode) {
  for (int code : {3, 1, 0}) {
    SCOPED_TRACE(code);
    unlink((slot_ + "/tavri_finish_called").c_str());
    int status = run_worker({"child_exit", std::to_string(code), "init", "parallel"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), code);
    EXPECT_EQ(slot_file("tavri_finish_called"), std::to_string(code) + "\n");
    EXPECT_FALSE(slot_has("tavri_lockfile"));
    EXPECT_NE(slot_file("worker.log").find("parallel child"), std::string::npos);
  }
}

// A standalone task: the runtime starts without a client, the task ends
// through the runtime with the marker files and the lock released.
TEST_F(RuntimeEndToEnd, StandaloneTaskFinishes) {
  int status = run_worker({"init", "driver", "trickle", "v", "t", "finish_message",
                           "5", "All done.", "notice"});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(slot_file("tavri_finish_called"), "5\nAll done.\nnotice\n");
  EXPECT_EQ(slot_file("trickle_up.xml"), "<variety>v</variety>\nt");
  EXPECT_FALSE(slot_has("tavri_lockfile"));
  std::string err = slot_file("stderr.txt");
  EXPECT_NE(err.find("Can't open init data file - running in standalone mode"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("called tavri_finish(5)"), std::string::npos);
}

// The driver's way: the runtime only records the client's requests and the
// task acts on them (here: a quit becomes a temporary exit).
TEST_F(RuntimeEndToEnd, RequestsAreRecordedForTheTaskToActOn) {
  std::string report = run_with_client(
      {"at 0.5 suspend", "at 1.5 resume", "at 2 send control <suspend/><resume/>",
       "at 2.5 reread_app_info", "at 3.5 quit"},
      {"init", "driver", "watch", "8"});
  std::string log = slot_file("worker.log");
  const char* expected[] = {
      "status no_heartbeat=0 suspended=0 quit=0 abort=0 reread=0",
      "status no_heartbeat=0 suspended=1 quit=0 abort=0 reread=0",
      "status no_heartbeat=0 suspended=0 quit=0 abort=0 reread=0",
      // the message holding both left it resumed: no line in between
      "status no_heartbeat=0 suspended=0 quit=0 abort=0 reread=1",
      "status no_heartbeat=0 suspended=0 quit=0 abort=0 reread=0",
      "status no_heartbeat=0 suspended=0 quit=1 abort=0 reread=0",
  };
  size_t at = 0;
  for (const char* line : expected) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    ++at;
  }
  EXPECT_TRUE(has(report, "\"temporary_exit_file\":\"86400\\n\""));
  EXPECT_TRUE(has(report, "\"exit_status\":0"));
  EXPECT_TRUE(has(report, "\"heartbeats_not_taken\":0"));
  EXPECT_TRUE(has(report, "\"unsent\":[]"));
  EXPECT_FALSE(slot_has("tavri_lockfile"));
}

TEST_F(RuntimeEndToEnd, AbortIsRecordedAndTheTaskFinishes) {
  std::string report = run_with_client({"at 0.5 abort"}, {"init", "driver", "watch", "8"});
  EXPECT_TRUE(has(slot_file("worker.log"), "abort=1"));
  EXPECT_TRUE(has(report, "\"exit_status\":194"));
  EXPECT_TRUE(has(report, "\"finish_file\":\"194\\n\""));
}

// A known client process that dies is noticed at the next 10 s check; the
// runtime only records it. That it is tick 100 exactly is the timer
// thread's in-process test; here, on a real clock that a loaded machine
// stretches, only "not before the check" is judged.
TEST_F(RuntimeEndToEnd, DeadClientProcessIsNoticed) {
  std::string report = run_with_client({"client_pid stand_in", "at 0.5 kill_client"},
                                       {"init", "driver", "watch", "120"}, 150);
  std::string log = slot_file("worker.log");
  size_t line = log.find("status no_heartbeat=1");
  ASSERT_NE(line, std::string::npos) << log;
  double t = atof(log.c_str() + log.rfind('\n', line) + 1);
  // Tick 100: a tick is 0.1 s less the sleep's 0.01 s slack, plus its work.
  EXPECT_GE(t, 8.5);
  EXPECT_TRUE(has(slot_file("stderr.txt"), "TAVRI client no longer exists - exiting"));
  EXPECT_TRUE(has(report, "\"temporary_exit_file\":\"86400\\n\""));
}

TEST_F(RuntimeEndToEnd, StatusReportsAndAFullStatusChannel) {
  std::string report = run_with_client(
      {"hold status"},
      {"init", "driver", "report", "12.5", "10", "0.25", "4321", "1024", "0",
       "report", "1", "1", "1", "0", "0", "0", "finish", "0"});
  std::string log = slot_file("worker.log");
  EXPECT_TRUE(has(log, "report 0\n"));
  EXPECT_TRUE(has(log, "report -103\n"));
  EXPECT_TRUE(has(report,
                  "\"channel\":\"status\",\"text\":\"<current_cpu_time>1.250000e+01"
                  "</current_cpu_time>\\n<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>"
                  "\\n<fraction_done>2.500000e-01</fraction_done>\\n<other_pid>4321</other_pid>"
                  "\\n<bytes_sent>1024.000000</bytes_sent>\\n\""))
      << report;
  EXPECT_FALSE(has(report, "<current_cpu_time>1.000000e+00"));  // dropped
  EXPECT_TRUE(has(report, "\"finish_file\":\"0\\n\""));
}

TEST_F(RuntimeEndToEnd, TrickleUploadAndAnnouncementsReachTheClient) {
  std::string report = run_with_client(
      {"upload_verdict 0", "file out.zip data"},
      {"init", "driver", "trickle", "progress", "<p>1</p>", "upload", "out.zip",
       "url", "http://localhost:8080", "rdp", "localhost:3389", "wait_upload",
       "out.zip", "5", "sleep", "1.5", "finish", "0"});
  EXPECT_TRUE(has(slot_file("worker.log"), "upload_status out.zip 0\n"));
  EXPECT_TRUE(has(report, "\"event\":\"trickle_up\",\"text\":\"<variety>progress</variety>"
                          "\\n<p>1</p>\""))
      << report;
  EXPECT_TRUE(has(report, "\"event\":\"upload_request\",\"name\":\"out.zip\",\"exists\":true"));
  EXPECT_TRUE(has(report, "<have_new_trickle_up/>\\n"));
  EXPECT_TRUE(has(report, "<have_new_upload_file/>\\n"));
  EXPECT_TRUE(has(report, "\"channel\":\"display_info\",\"text\":\"<web_graphics_url>"
                          "http://localhost:8080</web_graphics_url>\""));
  EXPECT_TRUE(has(report, "\"channel\":\"display_info\",\"text\":\"<remote_desktop_addr>"
                          "localhost:3389</remote_desktop_addr>\""));
}

// tavri_init(): the runtime acts itself. A suspend holds the worker thread
// (its counting stops), a resume lets it go on, a quit or an abort ends the
// process from the timer thread. The end is sent once the worker has noted
// that it counts again, however long the release took.
TEST_F(RuntimeEndToEnd, ActingRuntimeHoldsAndEndsTheWorker) {
  struct Case {
    const char* end;
    int exit_status;
    const char* finish_file;
  };
  const Case cases[] = {{"quit", 0, "null"}, {"abort", 194, "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    std::string cmd = "rm -rf '" + slot_ + "'/*";
    (void)!system(cmd.c_str());
    std::string report = run_with_client(
        {"at 1 suspend", "at 3 resume",
         std::string("at 3 when worker.log resumed ") + c.end},
        {"init", "default", "work", "60"}, 60);
    EXPECT_TRUE(has(report, "\"exit_status\":" + std::to_string(c.exit_status)));
    EXPECT_TRUE(has(report, std::string("\"finish_file\":") + c.finish_file));
    EXPECT_TRUE(has(report, "\"temporary_exit_file\":null"));
    EXPECT_FALSE(slot_has("tavri_lockfile"));
    // The work notes stop for the suspension (about 2 s), and the end
    // comes long before the work would be over.
    std::string log = slot_file("worker.log");
    EXPECT_FALSE(has(log, "end of steps"));
    double last = -1, longest_gap = 0;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(" work ") == std::string::npos) continue;
      double t = atof(line.c_str());
      if (last >= 0 && t - last > longest_gap) longest_gap = t - last;
      last = t;
    }
    EXPECT_GT(longest_gap, 1.5) << log;
  }
}

}  // namespace
