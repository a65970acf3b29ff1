// SPDX-License-Identifier: LGPL-3.0-or-later
// Whole jobs killed with SIGKILL (orvane and the VBoxManage commands of its
// process group, as a client that dies takes them) at random instants, and
// the slot started again each time, until the job has finished. The guest
// asks for a temporary exit every 14 seconds of its own time, so every run
// of the slot launches or restores the VM, runs the monitoring loop, takes
// a snapshot and powers the VM off; a kill lands anywhere in that, at a
// random time or just after a chosen log line (around the snapshot above
// all).
//
// After every run: the checkpoint file holds a whole record; elapsed and
// CPU time never go back, and grow by no more than the run lasted; the
// web port stays the one of the first run; a run that had a checkpoint to
// restore restores it (the guest's clock goes on from the snapshot, not
// from zero, and at the snapshot's own guest time). At the end the job has
// finished with status 0 (or 197, when a temporary exit or a kill came after
// its duration was on record), nothing is registered and no VM process is
// left.
//
// RELIAB_KILLS sets the number of kills (default 2, for CI; a job that
// ends before they are done is followed by another);
// RELIAB_KILL_SEED replays a run (the seed is printed).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/orvane/job_e2e_fixture.h"
#include "tests/reliability/reliability.h"

namespace {

using job_e2e::JOB_RIG;
using job_e2e::RUN;
using reliability::current_snapshot;
using reliability::read_checkpoint;
using reliability::snapshot_guest_time;

constexpr double kDuration = 35;  // elapsed seconds: three whole runs
constexpr double kGuestPeriod = 14;

// Log lines after which a kill may be aimed, in the order a run meets them.
const char* const kEvents[] = {
    "Register\\x20VM.",          "Create\\x20VM.",
    "Restore\\x20from\\x20previously\\x20saved\\x20snapshot.",
    "Starting\\x20VM.",          "VM\\x20Temporary\\x20Exit\\x20File\\x20Detected.",
    "Creating\\x20new\\x20snapshot",
    "Deleting\\x20stale\\x20snapshot.", "Checkpoint\\x20completed.",
    "Powering\\x20off\\x20VM.",  "Deregistering\\x20VM.",
    "Removing\\x20virtual\\x20disk"};

struct CHECKPOINT {
  bool present = false;
  double elapsed = 0, cpu = 0;
  int port = 0;
  std::string snapshot;  // the one it names
};

// The checkpoint file; a present file must hold a whole record.
CHECKPOINT checkpoint(JOB_RIG& rig) {
  CHECKPOINT c;
  std::string path = rig.slot + "/vbox_checkpoint.xml";
  if (!job_e2e::exists(path)) return c;
  c.present = true;
  EXPECT_TRUE(read_checkpoint(path, c.elapsed, c.cpu, c.port, &c.snapshot)) << job_e2e::read_text(path);
  return c;
}

std::string guest_clock(JOB_RIG& rig) { return job_e2e::read_text(rig.slot + "/shared/guest_clock"); }

// Guest times the guest wrote from byte `from` of its clock file on.
std::vector<double> guest_times(JOB_RIG& rig, size_t from) {
  std::string text = guest_clock(rig);
  std::vector<double> out;
  std::stringstream s(from < text.size() ? text.substr(from) : "");
  for (std::string l; std::getline(s, l);) {
    if (!l.empty()) out.push_back(atof(l.c_str()));
  }
  return out;
}

struct TALLY {
  long kills = 0, runs = 0, restores = 0, snapshot_kills = 0, jobs = 0;
  long newer_snapshots = 0;  // restores with a current snapshot newer than the file's
  double longest = 25;  // of the runs not killed: where time kills may land
};

// One job in a fresh slot, killed until `kills` kills are done in all or
// the job has ended; then its end is checked.
void kill_one_job(std::mt19937& rng, long kills, TALLY& tally) {
  JOB_RIG rig;
  ++tally.jobs;
  rig.job("<job_duration>" + std::to_string(kDuration) +
          "</job_duration>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
  char script[512];
  snprintf(script, sizeof(script),
           R"({"guest": {"cpu_duty": 0.3, "script": [)"
           R"({"every": %g, "from": %g, "write": "later", "text": "1\n0\n"},)"
           R"({"every": 1, "append": "guest_clock", "text": "{t}\n"}]}})",
           kGuestPeriod, kGuestPeriod);
  rig.scenario(script);

  CHECKPOINT last;
  int port = 0;
  bool finished = false;
  const long max_runs = 3 * kills + 12;
  for (long runs = 1; !finished && runs <= max_runs; ++runs) {
    ++tally.runs;
    std::string kill_line, aim;
    if (tally.kills < kills) {
      if (rng() % 2) {
        double at = std::uniform_real_distribution<double>(0.2, tally.longest)(rng);
        kill_line = "at " + std::to_string(at) + " kill";
        aim = "at " + std::to_string(at) + " s";
      } else {
        const char* event = kEvents[rng() % (sizeof(kEvents) / sizeof(kEvents[0]))];
        kill_line = std::string("at 0 when stderr.txt ") + event + " kill";
        aim = std::string("after ") + event;
      }
    }
    size_t clock_from = guest_clock(rig).size();
    // The snapshot a restore must go back to: the one the checkpoint
    // names, which a kill before the file was written leaves behind the
    // current one.
    std::string current_name;
    double current_time = 0;
    bool has_current = current_snapshot(rig, current_name, current_time);
    std::string snapshot_name = last.snapshot.empty() ? current_name : last.snapshot;
    double snapshot_time = current_time;
    bool has_snapshot = last.snapshot.empty()
                            ? has_current
                            : snapshot_guest_time(rig, last.snapshot, snapshot_time);
    auto started = std::chrono::steady_clock::now();
    RUN r = rig.run(kill_line.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{kill_line},
                    180);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bool was_killed = !r.lines("signal").empty() && r.exit_status < 0;
    std::string log_text = rig.log();
    std::string saved_log = rig.root + "/stderr_" + std::to_string(runs) + ".txt";
    rename((rig.slot + "/stderr.txt").c_str(), saved_log.c_str());
    unlink((rig.slot + "/tavri_temporary_exit").c_str());

    CHECKPOINT now = checkpoint(rig);
    printf("job %ld run %ld: %s%s -> %s; checkpoint %.0f s elapsed, %.2f s CPU; %.1f s\n",
           tally.jobs, runs, aim.empty() ? "no kill" : "kill ", aim.c_str(),
           was_killed                   ? "killed"
           : r.finish_file != "<null>" ? ("finished " + r.finish_file.substr(0, r.finish_file.find('\n'))).c_str()
           : r.exit_status == 197       ? "exit 197"
                                        : "temporary exit",
           now.elapsed, now.cpu, wall);
    if (was_killed) {
      ++tally.kills;
      if (aim.find("snapshot") != std::string::npos || aim.find("Checkpoint") != std::string::npos) {
        ++tally.snapshot_kills;
      }
    } else if (r.finish_file == "<null>") {
      tally.longest = std::max(tally.longest, wall);
    }
    // Never lost, never counted twice: a run adds at most what it lasted
    // (one second a pass, a pass at least a second).
    if (last.present) {
      EXPECT_TRUE(now.present) << "run " << runs << ": the checkpoint file went away";
      EXPECT_GE(now.elapsed, last.elapsed) << "run " << runs;
      EXPECT_GE(now.cpu + 1e-6, last.cpu) << "run " << runs;
    }
    EXPECT_LE(now.elapsed - last.elapsed, wall + 2) << "run " << runs;
    EXPECT_LE(now.cpu - last.cpu, wall) << "run " << runs;
    if (now.port) {
      if (!port) port = now.port;
      EXPECT_EQ(now.port, port) << "run " << runs << ": the web port changed";
    }
    // A checkpoint with CPU time names a snapshot: a run that reached its
    // loop restored it, and its guest went on from there.
    if (last.cpu > 0 && log_text.find("Preference change detected") != std::string::npos) {
      ++tally.restores;
      EXPECT_NE(log_text.find("Restore completed."), std::string::npos) << "run " << runs;
      EXPECT_TRUE(has_snapshot) << "run " << runs;
      for (double t : guest_times(rig, clock_from)) {
        EXPECT_GE(t, snapshot_time) << "run " << runs << ": the guest did not go on from "
                                    << snapshot_name;
      }
      // A kill between the snapshot and the checkpoint file leaves the
      // file one snapshot behind the current one: the file's own is the
      // one restored, so the guest is not ahead of the elapsed time.
      EXPECT_EQ(snapshot_name, "tavri_" + std::to_string(static_cast<int>(last.elapsed)))
          << "run " << runs;
      if (current_name != snapshot_name) {
        ++tally.newer_snapshots;
        printf("  restored %s with the checkpoint at %.0f s, %s being newer\n",
               snapshot_name.c_str(), last.elapsed, current_name.c_str());
      }
    }
    // The job ends when it reaches its duration, or at the start of a run
    // when a temporary exit came after it (197).
    finished = !was_killed && (r.finish_file != "<null>" || r.exit_status == 197);
    if (finished && r.exit_status == 197) {
      EXPECT_GT(last.elapsed, kDuration) << "run " << runs;
    } else if (finished) {
      EXPECT_EQ(r.finish_file, "0\n") << "run " << runs;
    }
    if (!finished && !was_killed) {
      EXPECT_EQ(r.exit_status, 0) << "run " << runs;
      EXPECT_EQ(r.temporary_exit_file.substr(0, 2), "1\n") << "run " << runs;
    }
    if (now.present) last = now;
    if (testing::Test::HasFailure()) {
      for (long i = std::max(1L, runs - 2); i <= runs; ++i) {
        printf("---- log of run %ld\n%s\n", i,
               job_e2e::read_text(rig.root + "/stderr_" + std::to_string(i) + ".txt").c_str());
      }
      return;
    }
  }
  EXPECT_TRUE(finished) << "the job did not finish in " << max_runs << " runs";
  EXPECT_EQ(rig.registered_vms(), "");
  EXPECT_TRUE(rig.no_vm_process());
}

TEST(JobKills, TheJobGoesOnFromItsLastCheckpointAfterEveryKill) {
  const long kills = reliability::env_long("RELIAB_KILLS", 2);
  std::mt19937 rng(reliability::seed_from("RELIAB_KILL_SEED"));
  TALLY tally;
  // A job that ends before the kills are done is followed by another.
  while (tally.kills < kills && !testing::Test::HasFailure()) kill_one_job(rng, kills, tally);
  printf("%ld jobs, %ld runs, %ld kills (%ld around a snapshot), %ld restores (%ld with a "
         "current snapshot newer than the checkpoint's)\n",
         tally.jobs, tally.runs, tally.kills, tally.snapshot_kills, tally.restores,
         tally.newer_snapshots);
}

}  // namespace
