// The driver's monitoring loop, in-process with a fake VM and runtime on
// the virtual clock: every way out, the schedules, suspension, checkpoints.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/orvane/driver_fixture.h"

namespace {

// The value has its top bit set, so the cast yields a negative int, a failure like the -1 used
// elsewhere. The "pause refused" and "resume refused" cases hand it to the fake VM.
constexpr int kSessionLocked = static_cast<int>(0x80BB0007u);

// Sets the modification time of `path` to `t` seconds after 1e9.
void set_mtime(const std::string& path, double t) {
  struct timespec times[2];
  // The cast drops any fraction of a second, so two times must differ by a whole second to count
  // as different here. Pass numbers used as `t` do.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(1e9 + t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // With AT_SYMLINK_NOFOLLOW a link gets the time itself and its target keeps its own. The
  // heartbeat test with a link depends on this.
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A rig already in the loop's setting: a shared directory and both
// trigger files named.
class LOOP_RIG : public DRIVER_RIG {
 public:
  // The base rig is built first, and the relative path here refers to its slot directory. Tests
  // put the trigger files under shared/, while the VM settings hold the bare names.
  LOOP_RIG() {
    mkdir("shared", 0755);
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
  }

  // From pass `n` on, run `action` once.
  void at_pass(int n, std::function<void()> action) {
    // The hook already installed is kept and runs first, so calls can be stacked. Assigning
    // rt.on_status directly afterwards would drop the actions added so far, so a test that needs
    // both assigns first.
    auto previous = rt.on_status;
    // Capturing by value matters: `previous`, `n` and `action` are locals that are gone by the
    // time the loop runs the hook.
    rt.on_status = [=](int pass) {
      if (previous) previous(pass);
      if (pass == n) action();
    };
  }
};

// The fixture is itself a rig, so a test body uses vm, rt, s and slot directly. Tests that need a
// fresh start for a further scenario build another LOOP_RIG inside the body.
class LoopTest : public testing::Test, public LOOP_RIG {};

// Each row triggers one cause at pass 3 and expects the loop to end in that same pass. The rows
// then tell apart how the VM is left: a finished job is cleaned up, while a temporary exit powers
// the VM off or saves its state and leaves it registered for the restart.
TEST_F(LoopTest, EveryWayOut) {
  struct CASE {
    const char* name;
    std::function<void(LOOP_RIG&)> cause;  // at pass 3
    JOB_END::KIND kind;
    // Compared with the exit status for FINISH and with the restart delay in seconds for
    // TEMPORARY_EXIT.
    int status_or_delay;
    const char* reason;  // nullptr: none
    bool notice;
    std::vector<std::string> calls;  // must be among the VM's calls
    std::vector<std::string> not_calls;
  } cases[] = {
      {"poll fails", [](LOOP_RIG& t) { t.vm.results["poll"] = -1; },
       JOB_END::TEMPORARY_EXIT, 86400, "VM job unmanageable, restarting later.", false,
       {"poweroff"}, {"cleanup"}},
      {"quit", [](LOOP_RIG& t) { t.rt.client.quit_request = 1; }, JOB_END::TEMPORARY_EXIT,
       86400, nullptr, false, {"reset_vm_process_priority", "poweroff"},
       {"stop", "create_snapshot", "cleanup"}},
      {"quit saving the state",
       [](LOOP_RIG& t) {
         // The same quit request as in the row above, but with save-state enabled the VM is
         // snapshotted and stopped instead of powered off.
         t.vm.enable_vm_savestate_usage = true;
         t.rt.client.quit_request = 1;
       },
       JOB_END::TEMPORARY_EXIT, 86400, nullptr, false, {"create_snapshot", "stop"},
       {"poweroff", "cleanup"}},
      {"client gone", [](LOOP_RIG& t) { t.rt.client.no_heartbeat = 1; },
       JOB_END::TEMPORARY_EXIT, 86400, nullptr, false, {"poweroff"}, {"cleanup"}},
      {"abort", [](LOOP_RIG& t) { t.rt.client.abort_request = 1; }, JOB_END::FINISH, 194,
       nullptr, false, {"capture_screenshot", "cleanup", "dump_hypervisor_logs(1)"}, {}},
      {"completion",
       [](LOOP_RIG& t) { t.slot.write("shared/done", "3\n0\nignored text\n"); },
       JOB_END::FINISH, 3, nullptr, false, {"cleanup"}, {"poweroff"}},
      {"completion with a notice",
       [](LOOP_RIG& t) { t.slot.write("shared/done", "3\n1\nAll done.\nBye\n"); },
       JOB_END::FINISH, 3, "All done.\nBye\n", true, {"cleanup"}, {}},
      {"temporary exit", [](LOOP_RIG& t) { t.slot.write("shared/later", "1800\n0\n"); },
       JOB_END::TEMPORARY_EXIT, 1800, nullptr, false, {"create_snapshot", "poweroff"},
       {"cleanup"}},
      {"temporary exit with a notice",
       [](LOOP_RIG& t) { t.slot.write("shared/later", "60\n1\nBack soon\n"); },
       JOB_END::TEMPORARY_EXIT, 60, "Back soon\n", true, {"poweroff"}, {"cleanup"}},
      {"guest out of memory", [](LOOP_RIG& t) { t.vm.log_guest_out_of_memory = true; },
       JOB_END::FINISH, 205, nullptr, false, {"dump_hypervisor_logs(1)", "cleanup"}, {}},
      {"host out of memory",
       [](LOOP_RIG& t) {
         // The VM has to be offline as well here, unlike in the guest row, where the log finding
         // ends the job while the VM still runs.
         t.vm.poll_online = false;
         t.vm.log_host_out_of_memory = true;
       },
       JOB_END::TEMPORARY_EXIT, 86400, "VM Hypervisor was unable to allocate enough memory.",
       false, {"poweroff"}, {"cleanup"}},
      {"VM exited, no duration", [](LOOP_RIG& t) { t.vm.poll_online = false; },
       JOB_END::FINISH, 0, nullptr, false, {"cleanup", "dump_hypervisor_logs(0)"}, {}},
      {"VM stopped early",
       [](LOOP_RIG& t) {
         // With a duration set, going offline at pass 3 is far short of 86400 seconds, so the end
         // counts as a failure, 194. The row above has no duration, and the same stop gives status
         // 0.
         t.vm.job_duration = 86400;
         t.vm.poll_online = false;
       },
       JOB_END::FINISH, 194, nullptr, false, {"cleanup", "dump_hypervisor_logs(1)"}, {}},
      {"VM stopped early with its code",
       [](LOOP_RIG& t) {
         t.vm.job_duration = 86400;
         // A code of the VM's own takes the place of the general 194.
         t.vm.exit_code = 7;
         t.vm.poll_online = false;
       },
       JOB_END::FINISH, 7, nullptr, false, {"cleanup"}, {}},
      {"VM crashed", [](LOOP_RIG& t) {
         t.vm.poll_online = false;
         t.vm.poll_crashed = true;
       },
       JOB_END::FINISH, 194, nullptr, false, {"cleanup", "dump_hypervisor_logs(1)"}, {}},
      {"pause refused",
       [](LOOP_RIG& t) {
         // The refusal shows up once the client suspends the job, since that is what makes the
         // loop call pause.
         t.vm.results["pause"] = kSessionLocked;
         t.rt.client.suspended = 1;
       },
       JOB_END::TEMPORARY_EXIT, 86400, "VM job unmanageable, restarting later.", false,
       {"poweroff"}, {}},
      {"resume refused",
       [](LOOP_RIG& t) {
         t.vm.results["resume"] = kSessionLocked;
         // The VM reports itself suspended while the client wants it running, which leads the loop
         // to try a resume.
         t.vm.poll_suspended = true;
       },
       JOB_END::TEMPORARY_EXIT, 86400, "VM job unmanageable, restarting later.", false,
       {"poweroff"}, {}},
      {"snapshot failed",
       [](LOOP_RIG& t) {
         // Without this the first checkpoint would wait for the checkpoint interval, far beyond
         // pass 3. With it, a due checkpoint is attempted at once.
         t.vm.disable_automatic_checkpoints = true;
         t.vm.results["create_snapshot"] = -1;
         t.rt.checkpoint_due = true;
       },
       JOB_END::TEMPORARY_EXIT, 86400, "VM job unmanageable, restarting later.", false,
       {"poweroff"}, {}},
  };
  for (const CASE& c : cases) {
    // A new rig for each row keeps recorded calls, files and the end state of one row out of the
    // next.
    LOOP_RIG t;
    // Capturing by reference is sound because the rig and the row both outlive the run, which
    // finishes within this iteration.
    t.at_pass(3, [&] { c.cause(t); });
    LOG_CAPTURE log;
    EXPECT_EQ(t.passes_until_end(10), 3) << c.name;
    log.messages();
    EXPECT_EQ(t.rt.end.kind, c.kind) << c.name;
    EXPECT_EQ(c.kind == JOB_END::FINISH ? t.rt.end.status : t.rt.end.delay,
              c.status_or_delay) << c.name;
    EXPECT_EQ(t.rt.end.has_reason, c.reason != nullptr) << c.name;
    // The guard is needed because comparing a std::string with a null pointer is undefined.
    if (c.reason) {
      EXPECT_EQ(t.rt.end.reason, c.reason) << c.name;
    }
    EXPECT_EQ(t.rt.end.is_notice, c.notice) << c.name;
    // Presence alone is checked, not the order of the calls.
    for (const std::string& call : c.calls) EXPECT_TRUE(t.vm.called(call)) << c.name << ": " << call;
    for (const std::string& call : c.not_calls) {
      EXPECT_FALSE(t.vm.called(call)) << c.name << ": " << call;
    }
  }
}

TEST_F(LoopTest, TemporaryExitFileIsDeletedAndTheCheckpointSaved) {
  // The file is there before the loop starts, so the first pass already ends the run.
  slot.write("shared/later", "1800\n0\n");
  s.elapsed_time = 40;
  s.starting_cpu_time = 100;
  // The CPU time of this run is added to the starting value: 100 + 2.5 = 102.5 in the checkpoint.
  vm.cpu_time = 2.5;
  LOG_CAPTURE log;
  EXPECT_EQ(passes_until_end(3), 1);
  EXPECT_TRUE(contains(log.messages(), "VM Temporary Exit File Detected."));
  // Left in place, the file would end the next run on its first pass too.
  EXPECT_EQ(slot.read("shared/later"), "<missing>");
  VBOX_CHECKPOINT saved;
  ASSERT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, 40);
  // Measured for the checkpoint, not left at the last tenth pass's value.
  EXPECT_EQ(saved.cpu_time, 102.5);
  EXPECT_EQ(rt.checkpoints_completed, 1);
}

// The slot goes with the job: trickles the guest wrote just before its
// completion file (seen each pass, trickles only each tenth) still reach
// the client, one at a time; a client that takes none holds the end for a
// bounded time only.
TEST_F(LoopTest, LastTricklesGoBeforeTheEnd) {
  for (bool client_takes : {true, false}) {
    LOOP_RIG t;
    t.vm.trickle_trigger_files = {"a", "b"};
    t.rt.client_holds_trickles = !client_takes;
    t.slot.write("shared/a", "<n>1</n>");
    t.slot.write("shared/b", "<n>2</n>");
    t.slot.write("shared/done", "0\n");
    LOG_CAPTURE log;
    double start = dtime();
    EXPECT_EQ(t.passes_until_end(3), 1);
    std::vector<std::string> lines = log.messages();
    EXPECT_EQ(t.rt.end.status, 0);
    ASSERT_EQ(t.rt.trickles.size(), client_takes ? 2u : 1u) << client_takes;
    EXPECT_EQ(t.rt.trickles[0].second, "<n>1</n>");
    if (client_takes) {
      EXPECT_EQ(t.rt.trickles[1].second, "<n>2</n>");
      EXPECT_LT(dtime() - start, 5);
    } else {
      EXPECT_TRUE(contains(lines, "WARNING: 1 trickle message(s) not sent: the client did "
                                  "not take them within 60 seconds of the job's end."));
      EXPECT_EQ(t.slot.read("shared/b"), "<n>2</n>");
      EXPECT_LT(dtime() - start, 120);
    }
  }
}

// The guest's message goes to the client as written, but into the log on
// one line: a newline or carriage return cannot start a forged line.
TEST_F(LoopTest, TriggerMessageCannotForgeALogLine) {
  // The text after the line break imitates a complete log line with time and process number.
  const std::string message = "Bye\r\n2026-12-24 10:15:02 (4711): Virtual machine exited.\n";
  // The backslashes are doubled, so the log is expected to hold the four visible characters \x0d,
  // not a control character. The final full stop belongs to the log line, not to the message.
  const std::string logged =
      "Bye\\x0d\\x0a2026-12-24 10:15:02 (4711): Virtual machine exited.\\x0a.";
  struct CASE {
    const char* file;
    const char* line;
  } cases[] = {{"shared/done", "VM Completion Message: "},
               {"shared/later", "VM Temporary Exit Message: "}};
  for (const CASE& c : cases) {
    LOOP_RIG t;
    // The first line is the status or the delay, the second turns the notice on, and the rest is
    // the message. Both files share this layout.
    t.slot.write(c.file, "7\n1\n" + message);
    LOG_CAPTURE log;
    EXPECT_EQ(t.passes_until_end(3), 1) << c.file;
    std::vector<std::string> lines = log.messages();
    EXPECT_EQ(t.rt.end.reason, message) << c.file;
    EXPECT_TRUE(contains(lines, c.line + logged)) << c.file;
    for (const std::string& l : lines) {
      if (l.find("Virtual machine exited.") != std::string::npos) {
        // The imitated text may appear, but on the line that begins with the driver's own prefix.
        // Found at any other place, it would have started a line of its own.
        EXPECT_EQ(l.find(c.line), 0u) << c.file << ": forged line " << l;
      }
    }
  }
}

// Pass n sees n - 1 elapsed seconds, and the job ends once the elapsed time exceeds the duration:
// 3601 > 3600 happens at pass 3602. Other pass counts in these tests follow the same duration + 2
// rule.
TEST_F(LoopTest, JobDurationEndsTheJobAfterItsLastSecond) {
  vm.job_duration = 3600;
  vm.enable_cern_dataformat = true;
  EXPECT_EQ(passes_until_end(), 3602);
  EXPECT_EQ(rt.end.kind, JOB_END::FINISH);
  EXPECT_EQ(rt.end.status, 0);
  EXPECT_TRUE(vm.called("cleanup"));
  EXPECT_EQ(slot.read("output"), "Work Unit completed!\n");
  EXPECT_EQ(rt.reports.back().fraction_done, 1);
  // Past the duration on record, so a restart ends at once.
  VBOX_CHECKPOINT saved;
  ASSERT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, 3601);
}

// A whole day of running, on the virtual clock: one state query a pass,
// the CPU time every tenth pass, the traffic counters every 600.
TEST_F(LoopTest, DayLongJobRunsToItsEnd) {
  vm.job_duration = 86400;
  vm.enable_network = true;
  rt.init_data.global_prefs.daily_xfer_limit_mb = 100;
  rt.checkpoint_due = true;
  // An offset of 1 fixes the first checkpoint at 600 + 1 seconds, which makes the number of
  // snapshots predictable.
  s.random_checkpoint_offset = 1;
  double t0 = dtime();
  int passes = passes_until_end(90000);
  EXPECT_EQ(passes, 86402);
  EXPECT_EQ(rt.end.kind, JOB_END::FINISH);
  EXPECT_EQ(rt.end.status, 0);
  EXPECT_NEAR(dtime() - t0, 86401, 1);
  EXPECT_EQ(vm.count("poll(1)"), passes);
  // Integer division: 86402 / 600 = 144 reads.
  EXPECT_EQ(vm.count("get_vm_network_bytes_sent"), passes / 600);
  EXPECT_EQ(vm.count("get_vm_network_bytes_received"), passes / 600);
  EXPECT_EQ(vm.snapshots.size(), 144u);  // at 601, 1201, ... 86401
  EXPECT_EQ(rt.reports.size(), static_cast<size_t>(passes));
}

TEST_F(LoopTest, CpuTimeIsReadEveryTenthPass) {
  s.starting_cpu_time = 100;
  vm.cpu_time = 5;
  vm.job_duration = 25;
  passes_until_end();
  // An assertion that stops the test, since the lines below index into the vector. Report i
  // belongs to pass i + 1.
  ASSERT_GE(rt.reports.size(), 20u);
  EXPECT_EQ(rt.reports[8].cpu_time, 100);  // pass 9
  EXPECT_EQ(rt.reports[9].cpu_time, 105);  // pass 10
  // No checkpoint has been taken in this run, so the value stays at the starting CPU time.
  EXPECT_EQ(rt.reports[9].checkpoint_cpu_time, 100);
}

TEST_F(LoopTest, HeartbeatFirstCheckedAt600SecondsThenEveryInterval) {
  vm.heartbeat_filename = "beat";
  vm.minimum_heartbeat_interval = 1200;
  slot.write("shared/beat", "");
  set_mtime("shared/beat", 0);
  LOG_CAPTURE log;
  // Created, never touched again: the first check (elapsed 600, pass 601)
  // passes, the next one (elapsed 1800) fails.
  EXPECT_EQ(passes_until_end(), 1801);
  EXPECT_TRUE(contains(log.messages(), "VM Heartbeat file specified, but missing heartbeat."));
  EXPECT_EQ(rt.end.status, 194);
  EXPECT_TRUE(vm.called("cleanup"));
}

TEST_F(LoopTest, HeartbeatTouchedKeepsTheJobGoingAndAMissingFileEndsIt) {
  vm.heartbeat_filename = "beat";
  vm.minimum_heartbeat_interval = 60;
  vm.job_duration = 1000;
  slot.write("shared/beat", "");
  // The file's time moves on by one second a pass, so each check finds it newer than the last one
  // did.
  rt.on_status = [](int pass) { set_mtime("shared/beat", pass); };
  EXPECT_EQ(passes_until_end(), 1002);
  EXPECT_EQ(rt.end.status, 0);

  // A link is looked at itself; its target does not count.
  LOOP_RIG t;
  t.vm.heartbeat_filename = "beat";
  t.slot.write("target", "");
  // The relative path lies in the slot of the rig built last. The first rig's slot already has a
  // shared/beat, and symlink would fail there.
  ASSERT_EQ(symlink((t.slot.path + "/target").c_str(), "shared/beat"), 0);
  set_mtime("shared/beat", 0);
  t.vm.minimum_heartbeat_interval = 60;
  t.rt.on_status = [](int pass) { set_mtime("target", pass); };
  // The check at 600 seconds accepts the link, and the one at 660, pass 661, finds its time
  // unchanged although the target's has moved on.
  EXPECT_EQ(t.passes_until_end(), 661);
  EXPECT_EQ(t.rt.end.status, 194);

  LOOP_RIG m;
  m.vm.heartbeat_filename = "beat";
  LOG_CAPTURE log;
  // A missing file fails at the first check, at 600 seconds.
  EXPECT_EQ(m.passes_until_end(), 601);
  EXPECT_TRUE(contains(log.messages(), "VM Heartbeat file specified, but missing."));
  EXPECT_EQ(m.rt.end.status, 194);
}

TEST_F(LoopTest, FirstCheckpointWaitsForTheRandomOffsetLaterOnesDoNot) {
  rt.checkpoint_due = true;
  s.random_checkpoint_offset = 100;
  vm.job_duration = 2000;
  s.elapsed_time = 0;
  passes_until_end();
  // The first comes at 600 + 100 seconds, the others 600 apart. The next would be at 2500, after
  // the job's end.
  EXPECT_EQ(vm.snapshots, (std::vector<double>{700, 1300, 1900}));
  EXPECT_EQ(rt.checkpoints_completed, 3);
  EXPECT_EQ(s.random_checkpoint_offset, 0);
}

TEST_F(LoopTest, CheckpointIntervalIsTheLargerOfJobAndPreference) {
  rt.checkpoint_due = true;
  s.random_checkpoint_offset = 1;
  rt.init_data.checkpoint_period = 900;
  vm.job_duration = 2000;
  LOG_CAPTURE log;
  passes_until_end();
  EXPECT_TRUE(contains(log.messages(),
                       "Setting checkpoint interval to 900 seconds. (Higher value of "
                       "(Preference: 900 seconds) or (Vbox_job.xml: 600 seconds))"));
  // The offset of 1 is added to the larger interval: 900 + 1, then 900 more.
  EXPECT_EQ(vm.snapshots, (std::vector<double>{901, 1801}));
}

TEST_F(LoopTest, WithoutSnapshotsEveryDueCheckpointRecordsProgress) {
  vm.disable_automatic_checkpoints = true;
  vm.job_duration = 10;
  // The job has 12 passes, so its last one is also a multiple of 4 and counts as a due checkpoint.
  rt.on_status = [this](int pass) { rt.checkpoint_due = pass % 4 == 0; };
  passes_until_end();
  EXPECT_EQ(rt.checkpoints_completed, 3);  // passes 4, 8 and the last, 12
  VBOX_CHECKPOINT saved;
  ASSERT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, 11);
}

// A checkpoint whose file cannot be written is not taken: nothing is
// reported completed, and the next try waits a checkpoint interval, so that
// a full disk does not have the VM paused for a snapshot every second.
TEST_F(LoopTest, UnwrittenCheckpointIsRetriedAfterAnInterval) {
  rt.checkpoint_due = true;
  s.random_checkpoint_offset = 1;
  vm.job_duration = 1300;
  // A directory of that name makes writing the file fail. It is removed at pass 700, between the
  // tries at 601 and 1201 seconds.
  mkdir("vbox_checkpoint.xml", 0755);  // in the file's place
  at_pass(700, [] { rmdir("vbox_checkpoint.xml"); });
  LOG_CAPTURE log;
  passes_until_end();
  EXPECT_TRUE(contains(log.messages(), "ERROR: Checkpoint file could not be written"));
  // The snapshot is taken before the file is written, so the failed try at 601 appears here as
  // well.
  EXPECT_EQ(vm.snapshots, (std::vector<double>{601, 1201}));
  // The try at 601 failed and the one at 1201 succeeded. The record made when the duration ends is
  // not reported as a completed checkpoint.
  EXPECT_EQ(rt.checkpoints_completed, 1);
  VBOX_CHECKPOINT saved;
  ASSERT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, 1301);  // the end of the duration, recorded last
  EXPECT_EQ(rt.reports.back().checkpoint_cpu_time, 0);

  // Without snapshots, where every due pass records progress: the write
  // of pass 2 fails, and the next try comes an interval (5 s) later.
  LOOP_RIG d;
  d.vm.disable_automatic_checkpoints = true;
  d.vm.minimum_checkpoint_interval = 5;
  d.vm.job_duration = 12;
  d.rt.checkpoint_due = true;
  d.at_pass(2, [] {
    // Pass 1 has already written the file, and mkdir would fail while it exists.
    unlink("vbox_checkpoint.xml");
    mkdir("vbox_checkpoint.xml", 0755);
  });
  // The obstacle is gone one pass later, yet the next try still waits until 1 + 5 = 6 seconds.
  d.at_pass(3, [] { rmdir("vbox_checkpoint.xml"); });
  d.passes_until_end();
  EXPECT_EQ(d.vm.snapshots, (std::vector<double>{0, 1, 6, 7, 8, 9, 10, 11, 12, 13}));
  // Ten snapshots less the one at 1 second whose record could not be written.
  EXPECT_EQ(d.rt.checkpoints_completed, 9);

  // The quit path saves what it can and still leaves.
  LOOP_RIG q;
  q.vm.enable_vm_savestate_usage = true;
  q.rt.client.quit_request = 1;
  mkdir("vbox_checkpoint.xml", 0755);
  EXPECT_EQ(q.passes_until_end(3), 1);
  EXPECT_EQ(q.rt.end.kind, JOB_END::TEMPORARY_EXIT);
  EXPECT_EQ(q.rt.checkpoints_completed, 0);
  EXPECT_TRUE(q.vm.called("stop"));
}

TEST_F(LoopTest, StatusReportEvery6000Seconds) {
  // The last pass is at 12002 seconds, just late enough to include the second report.
  vm.job_duration = 12001;
  LOG_CAPTURE log;
  passes_until_end();
  int reports = 0;
  for (const std::string& l : log.messages()) {
    if (l.find("Status Report: CPU Time:") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 2);  // at 6000 and 12000 seconds
  EXPECT_EQ(vm.count("dump_hypervisor_status_reports"), 2);
}

// While the client has the job suspended, elapsed time stands still and
// nothing is reported or checkpointed, but quit, abort, trigger files and
// a stopped VM are still handled.
TEST_F(LoopTest, SuspensionFreezesTimeButNotTheExits) {
  rt.checkpoint_due = true;
  vm.disable_automatic_checkpoints = true;
  // Passes 3 to 12 are suspended, ten in all. This hook is assigned before at_pass adds the quit,
  // which keeps it.
  rt.on_status = [this](int pass) { rt.client.suspended = pass >= 3 && pass < 13; };
  at_pass(20, [this] { rt.client.quit_request = 1; });
  passes_until_end();
  EXPECT_EQ(vm.count("pause"), 1);
  EXPECT_EQ(vm.count("resume"), 1);
  // Pass 20 would see 19 seconds, less the ten that stood still. The quit pass itself sends no
  // report, hence 19 - 10 reports below.
  EXPECT_EQ(s.elapsed_time, 20 - 1 - 10);
  EXPECT_EQ(rt.reports.size(), 19u - 10);
  EXPECT_EQ(rt.checkpoints_completed, 9);  // the passes not suspended, before the quit

  struct CASE {
    const char* name;
    std::function<void(LOOP_RIG&)> cause;
    JOB_END::KIND kind;
    int status_or_delay;
  } cases[] = {
      {"quit", [](LOOP_RIG& t) { t.rt.client.quit_request = 1; }, JOB_END::TEMPORARY_EXIT,
       86400},
      {"abort", [](LOOP_RIG& t) { t.rt.client.abort_request = 1; }, JOB_END::FINISH, 194},
      {"completion", [](LOOP_RIG& t) { t.slot.write("shared/done", "0\n"); },
       JOB_END::FINISH, 0},
      {"temporary exit", [](LOOP_RIG& t) { t.slot.write("shared/later", "99\n"); },
       JOB_END::TEMPORARY_EXIT, 99},
      {"VM stopped", [](LOOP_RIG& t) { t.vm.poll_online = false; }, JOB_END::FINISH, 0},
  };
  for (const CASE& c : cases) {
    LOOP_RIG t;
    // Suspended from before the first pass, so elapsed time is still 0 when the cause comes at
    // pass 5.
    t.rt.client.suspended = 1;
    t.at_pass(5, [&] { c.cause(t); });
    EXPECT_EQ(t.passes_until_end(10), 5) << c.name;
    EXPECT_EQ(t.rt.end.kind, c.kind) << c.name;
    EXPECT_EQ(c.kind == JOB_END::FINISH ? t.rt.end.status : t.rt.end.delay,
              c.status_or_delay) << c.name;
    EXPECT_EQ(t.s.elapsed_time, 0) << c.name;
  }
}

TEST_F(LoopTest, PreferencesAppliedOnTheFirstPassAndWhenChanged) {
  rt.init_data.global_prefs.cpu_usage_limit = 50;
  vm.job_duration = 5;
  at_pass(4, [this] { rt.client.reread_init_data_file = 1; });
  LOG_CAPTURE log;
  passes_until_end();
  auto lines = log.messages();
  EXPECT_TRUE(contains(lines, "Preference change detected"));
  // The job runs 7 passes, so a count of 2 shows that the limit is not set again on passes without
  // a change.
  EXPECT_EQ(vm.count("set_cpu_usage"), 2);  // passes 1 and 4
  // The loop clears the request, otherwise the preferences would be read again on the next pass.
  EXPECT_EQ(rt.client.reread_init_data_file, 0);
}

TEST_F(LoopTest, ProgressFromTheGuestFile) {
  vm.fraction_done_filename = "progress";
  // Two values are written and the last one counts, so 0.5 is reported from this same pass on.
  at_pass(3, [this] { slot.write("shared/progress", "0.25\n0.5\n"); });
  at_pass(5, [this] { rt.client.quit_request = 1; });
  passes_until_end();
  // Passes 1 to 4 report, and the quit at pass 5 leaves before reporting.
  ASSERT_EQ(rt.reports.size(), 4u);
  EXPECT_EQ(rt.reports[0].fraction_done, 0.001);  // no file yet
  EXPECT_EQ(rt.reports[2].fraction_done, 0.5);
}

TEST_F(LoopTest, NetworkFollowsTheClientAndTrafficIsReportedUntilTaken) {
  vm.enable_network = true;
  rt.init_data.global_prefs.daily_xfer_limit_mb = 10;
  vm.bytes_sent = 1000;
  vm.bytes_received = 4000;
  vm.vm_pid = 55;
  // Long enough for passes 600 and 1200, where the traffic counters are read.
  vm.job_duration = 1300;
  rt.on_status = [this](int pass) {
    rt.client.network_suspended = pass >= 5 && pass < 8;
    // The client does not take the report of pass 600 at once.
    rt.report_result = pass == 600 ? -103 : 0;
  };
  passes_until_end();
  // Access is turned off at pass 5 and on again at pass 8, with no calls in between.
  EXPECT_EQ(vm.count("set_network_access"), 2);
  std::vector<STATUS_REPORT> traffic;
  for (const STATUS_REPORT& r : rt.reports) {
    if (r.bytes_sent) traffic.push_back(r);
  }
  // The second reading, at pass 1200, finds the same counters and adds no third report.
  ASSERT_EQ(traffic.size(), 2u);  // refused once, then taken
  EXPECT_EQ(traffic[1].bytes_received, 4000);
  EXPECT_EQ(traffic[1].other_pid, 55);
}

}  // namespace
