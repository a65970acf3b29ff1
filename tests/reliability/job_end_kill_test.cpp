// Whole jobs killed with SIGKILL at the instants where a kill used to cost
// the job something, then started again in the same slot: between taking
// a snapshot and writing the checkpoint file that names it, and during the
// end of a job.
#include <unistd.h>

#include <sstream>
#include <string>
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
// log, linked into the slot, says when). The third run must go back to the
// snapshot of the file's own times, not to the newer current one.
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

  size_t clock_from = job_e2e::read_text(rig.slot + "/shared/guest_clock").size();
  RUN third = rig.run({});
  EXPECT_EQ(third.temporary_exit_file, "1\n");
  EXPECT_NE(rig.log().find("Restore completed."), std::string::npos);
  std::vector<double> times = guest_times(rig, clock_from);
  ASSERT_FALSE(times.empty());
  EXPECT_LT(times.front(), current_time) << "the newer snapshot " << current << " was restored";
  for (double t : times) EXPECT_GE(t, named_time) << "the guest did not go on from " << named;
  // The third run's own checkpoint names its own snapshot.
  ASSERT_TRUE(reliability::read_checkpoint(rig.slot + "/vbox_checkpoint.xml", elapsed, cpu,
                                           port, &still));
  EXPECT_EQ(still, "tavri_" + std::to_string(static_cast<int>(elapsed)));
  if (testing::Test::HasFailure()) {
    for (int i = 1; i <= 2; ++i) {
      printf("---- log of run %d\n%s\n", i,
             job_e2e::read_text(rig.root + "/stderr_" + std::to_string(i) + ".txt").c_str());
    }
  }
}

}  // namespace
