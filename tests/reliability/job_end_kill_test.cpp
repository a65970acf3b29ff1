// SPDX-License-Identifier: LGPL-3.0-or-later
// Whole jobs killed with SIGKILL at the instants where a kill used to cost
// the job something, then started again in the same slot: between taking
// a snapshot and writing the checkpoint file that names it, and during the
// end of a job.
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/orvane/job_e2e_fixture.h"
#include "tests/reliability/reliability.h"

namespace {

using job_e2e::JOB_RIG;
using job_e2e::RUN;

// Guest times the guest wrote to shared/guest_clock from byte `from` on.
std::vector<double> guest_times(JOB_RIG& rig, size_t from) {
  std::string text = job_e2e::read_text(rig.slot + "/shared/guest_clock");
  std::vector<double> out;
  std::stringstream lines(from < text.size() ? text.substr(from) : "");
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty()) out.push_back(atof(l.c_str()));
  }
  return out;
}

// The client restarts a task after a temporary exit or a crash: the log
// of the run before is kept aside, so that steps of the next run wait for
// lines of their own.
void prepare_restart(JOB_RIG& rig, int run) {
  unlink((rig.slot + "/tavri_temporary_exit").c_str());
  rename((rig.slot + "/stderr.txt").c_str(),
         (rig.root + "/stderr_" + std::to_string(run) + ".txt").c_str());
}

// The second run is killed once its second snapshot is taken, before the
// checkpoint file names it (the resume after it hangs: the double's fault
// log, linked into the slot, says when). The run that restores next must
// go back to the snapshot of the file's own times, not to the newer
// current one.
TEST(JobEndKills, AKillBeforeTheCheckpointFileRestoresTheFilesSnapshot) {
  JOB_RIG rig;
  rig.job("<job_duration>600</job_duration>");
  rig.scenario(R"({"guest": {"script": [)"
               R"({"every": 8, "from": 8, "write": "later", "text": "1\n0\n"},)"
               R"({"every": 1, "append": "guest_clock", "text": "{t}\n"}]},)"
               R"( "faults": [{"command": "controlvm resume", "hang": 3600,)"
               R"( "after": 1, "times": 1}]})");
  RUN first = rig.run({});
  ASSERT_EQ(first.temporary_exit_file, "1\n");
  prepare_restart(rig, 1);
  double elapsed = 0, cpu = 0;
  int port = 0;
  std::string named;
  ASSERT_TRUE(reliability::read_checkpoint(rig.slot + "/vbox_checkpoint.xml", elapsed, cpu,
                                           port, &named));
  ASSERT_EQ(named, "tavri_" + std::to_string(static_cast<int>(elapsed)));

  ASSERT_EQ(symlink((rig.home + "/vboxdouble/faults.jsonl").c_str(),
                    (rig.slot + "/fault_log").c_str()),
            0);
  RUN second = rig.run({"at 0 when fault_log controlvm\\x20resume kill"});
  ASSERT_FALSE(second.lines("signal").empty());
  prepare_restart(rig, 2);
  std::string current;
  double current_time = 0, named_time = 0;
  ASSERT_TRUE(reliability::current_snapshot(rig, current, current_time));
  ASSERT_NE(current, named) << "the kill came after the checkpoint file";
  ASSERT_TRUE(reliability::snapshot_guest_time(rig, named, named_time));
  std::string still;
  ASSERT_TRUE(reliability::read_checkpoint(rig.slot + "/vbox_checkpoint.xml", elapsed, cpu,
                                           port, &still));
  EXPECT_EQ(still, named);

  // The kill came in the guest's temporary exit, which is on record: the
  // third run only finishes that exit.
  RUN third = rig.run({});
  EXPECT_EQ(third.temporary_exit_file, "1\n");
  EXPECT_NE(rig.log().find("An earlier run asked for a temporary exit"), std::string::npos);
  EXPECT_EQ(rig.log().find("Starting VM."), std::string::npos);
  prepare_restart(rig, 3);

  size_t clock_from = job_e2e::read_text(rig.slot + "/shared/guest_clock").size();
  RUN fourth = rig.run({});
  EXPECT_EQ(fourth.temporary_exit_file, "1\n");
  EXPECT_NE(rig.log().find("Restore completed."), std::string::npos);
  std::vector<double> times = guest_times(rig, clock_from);
  ASSERT_FALSE(times.empty());
  EXPECT_LT(times.front(), current_time) << "the newer snapshot " << current << " was restored";
  for (double t : times) EXPECT_GE(t, named_time) << "the guest did not go on from " << named;
  // The fourth run's own checkpoint names its own snapshot.
  ASSERT_TRUE(reliability::read_checkpoint(rig.slot + "/vbox_checkpoint.xml", elapsed, cpu,
                                           port, &still));
  EXPECT_EQ(still, "tavri_" + std::to_string(static_cast<int>(elapsed)));
  if (testing::Test::HasFailure()) {
    for (int i = 1; i <= 3; ++i) {
      printf("---- log of run %d\n%s\n", i,
             job_e2e::read_text(rig.root + "/stderr_" + std::to_string(i) + ".txt").c_str());
    }
  }
}

// ---- Kills during the end of a job ----

// Client steps that wait for the first pass of the monitoring loop.
const char kInLoop[] = "at 0 when stderr.txt Preference\\x20change\\x20detected ";

struct END_CASE {
  const char* name;
  const char* scenario;  // the VBoxManage double's
  std::vector<std::string> client;
  const char* first;     // the first log line of the end
  const char* recorded;  // from this line on, the end is on record
};

// `text` for a client step: every byte but letters and digits escaped.
std::string step_text(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// orvane's own log lines (not the runtime's, nor the lines of a dump),
// without their time and process id.
std::vector<std::string> log_lines(const std::string& log) {
  static const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): (.*)$)");
  std::vector<std::string> out;
  std::stringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // A note's first line is empty: nothing to aim at.
    if (std::regex_match(l, m, kLine) && m[1].length() > 0) out.push_back(m[1]);
  }
  return out;
}

// How a run of the slot ended, as the client saw it and as VirtualBox is
// left.
struct OUTCOME {
  int exit_status;
  std::string finish_file, temporary_exit_file;
  bool vm_left;

  bool operator==(const OUTCOME& o) const {
    return exit_status == o.exit_status && finish_file == o.finish_file &&
           temporary_exit_file == o.temporary_exit_file && vm_left == o.vm_left;
  }
};

std::ostream& operator<<(std::ostream& os, const OUTCOME& o) {
  return os << "exit " << o.exit_status << ", finish file '" << o.finish_file
            << "', temporary exit file '" << o.temporary_exit_file << "', "
            << (o.vm_left ? "VM registered" : "no VM");
}

OUTCOME outcome(JOB_RIG& rig, const RUN& r) {
  return {r.exit_status, r.finish_file, r.temporary_exit_file, !rig.registered_vms().empty()};
}

// Runs the case once unkilled, then once killed just after each line of
// its end and started again: every restart ends as the unkilled run did,
// with no VM process left; from the line on which the end is on record,
// the restart neither creates nor starts a VM.
void sweep(const END_CASE& c) {
  SCOPED_TRACE(c.name);
  OUTCOME expected;
  std::vector<std::string> lines;
  {
    JOB_RIG rig;
    rig.job("");
    rig.scenario(c.scenario);
    RUN r = rig.run(c.client);
    expected = outcome(rig, r);
    EXPECT_TRUE(rig.no_vm_process());
    std::vector<std::string> all = log_lines(rig.log());
    size_t from = 0;
    while (from < all.size() && all[from] != c.first) ++from;
    ASSERT_LT(from, all.size()) << "no line '" << c.first << "'";
    for (size_t i = from; i < all.size(); ++i) {
      bool seen = false;  // a kill aims at the line's first appearance
      for (size_t j = 0; j < i; ++j) seen = seen || all[j] == all[i];
      if (!seen) lines.push_back(all[i]);
    }
  }
  printf("%s: %zu lines of the end; unkilled: %s\n", c.name, lines.size(),
         testing::PrintToString(expected).c_str());
  bool on_record = false;
  for (const std::string& line : lines) {
    on_record = on_record || line == c.recorded;
    JOB_RIG rig;
    rig.job("");
    rig.scenario(c.scenario);
    std::vector<std::string> steps = c.client;
    steps.push_back("at 0 when stderr.txt " + step_text(line) + " kill");
    RUN killed = rig.run(steps);
    if (killed.lines("signal").empty() || killed.exit_status >= 0) {
      // The job was through before the kill came.
      EXPECT_EQ(outcome(rig, killed), expected) << "after '" << line << "'";
      continue;
    }
    bool recorded = job_e2e::exists(rig.slot + "/vbox_job_end.xml");
    if (on_record) {
      EXPECT_TRUE(recorded) << "after '" << line << "'";
    }
    prepare_restart(rig, 1);
    RUN again = rig.run({});
    EXPECT_EQ(outcome(rig, again), expected) << "after '" << line << "'";
    EXPECT_TRUE(rig.no_vm_process()) << "after '" << line << "'";
    if (recorded) {
      std::string log = rig.log();
      EXPECT_EQ(log.find("Create VM."), std::string::npos) << "after '" << line << "'";
      EXPECT_EQ(log.find("Starting VM."), std::string::npos) << "after '" << line << "'";
    }
    printf("  killed after '%s'%s: %s\n", line.c_str(), recorded ? " (on record)" : "",
           testing::PrintToString(outcome(rig, again)).c_str());
    if (testing::Test::HasFailure()) return;
  }
}

TEST(JobEndKills, EveryEndEndsAsUnkilledAfterAKillAtEachOfItsLines) {
  const std::string loop = kInLoop;
  const END_CASE cases[] = {
      {"completion", "{}", {loop + "file shared/done 3\\n1\\nWell\\x20done.\\n"},
       "VM Completion File Detected.", "Powering off VM."},
      {"abort", "{}", {loop + "abort"}, "Powering off VM.", "Powering off VM."},
      {"crash", R"({"guest": {"script": [{"at": 3, "crash": "aborted"}]}})", {},
       "Powering off VM.", "Powering off VM."},
      {"temporary exit", "{}",
       {loop + "file shared/later 600\\n1\\nSee\\x20you\\n"},
       "VM Temporary Exit File Detected.", "Creating new snapshot for VM."},
  };
  // The cases side by side: each has its own slot and VirtualBox home.
  std::vector<std::thread> runs;
  for (const END_CASE& c : cases) runs.emplace_back([&c] { sweep(c); });
  for (std::thread& t : runs) t.join();
}

}  // namespace
