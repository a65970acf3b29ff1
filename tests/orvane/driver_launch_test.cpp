// The driver's start-up and VM launch, in-process with a fake VM and
// runtime on the virtual clock.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/md5.h"
#include "tests/orvane/driver_fixture.h"

namespace {

// Both values are too large for a signed int, so the casts turn them into negative ints, the form
// in which the fake VM's results hold return codes.
constexpr int kSessionLocked = static_cast<int>(0x80BB0007u);
constexpr int kRpcUnavailable = static_cast<int>(0x800706BAu);

// Start-up and launch run in turn on the same state: start() fills in the VM's settings, then
// launch() has to choose "run" over "run(restore)", as there is no earlier progress to go back to.
TEST_F(DriverTest, FirstStartNamesTheVmAndLaunchesWithoutRestoring) {
  job("<os_name>Linux26_64</os_name><memory_size_mb>512</memory_size_mb>");
  ASSERT_EQ(start(), STEP::GO_ON);
  // The name is the prefix plus the first 16 hex digits of the MD5 of the job's name, 6 + 16 = 22
  // characters, so the same job finds its VM again under the same name at a restart. The readable
  // job name goes into the description.
  EXPECT_EQ(vm.vm_master_name, "tavri_" + md5_string(std::string("job_1_0")).substr(0, 16));
  EXPECT_EQ(vm.vm_master_name.size(), 22u);
  EXPECT_EQ(vm.vm_master_description, "job_1_0");
  EXPECT_EQ(vm.image_filename, "vm_image.vdi");
  EXPECT_EQ(vm.floppy_image_filename, "");
  EXPECT_EQ(vm.vm_cpu_count, "1");
  EXPECT_EQ(vm.memory_size_mb, 512);
  EXPECT_TRUE(vm.headless);
  EXPECT_EQ(s.elapsed_time, 0);
  EXPECT_EQ(vm.pf_host_port, 0);
  EXPECT_EQ(vm.rd_host_port, 0);
  // The offset differs from run to run, so the test can hold it to its range of 0 to 600 seconds
  // but not to a value.
  EXPECT_GE(s.random_checkpoint_offset, 0);
  EXPECT_LE(s.random_checkpoint_offset, 600);
  ASSERT_EQ(launch(s), STEP::GO_ON);
  EXPECT_TRUE(vm.called("run"));
  // The checkpoint and port files are written once the VM is online.
  EXPECT_NE(slot.read("vbox_checkpoint.xml"), "<missing>");
}

TEST_F(DriverTest, CommandLineSetsCpusMemoryImageAndTrickle) {
  struct CASE {
    std::vector<std::string> args;
    // The client's processor count, which applies when --nthreads gives no value: the first row
    // takes 40 from the option and not 4, while the row with a bare --nthreads falls back to 4.
    double ncpus;
    // The count expected after rounding up and limiting to 32: 2.5 becomes 3, and 40 and 48 become
    // 32. 1e300 does not fit an int, so the limit has to be applied before the conversion to one.
    std::string cpus;
    bool warned;
  } cases[] = {
      {{"--nthreads", "40"}, 4, "32", true},
      {{"--nthreads", "2.5"}, 1, "3", false},
      // The client's count is held to the same limit as the job's.
      {{}, 48, "32", true},
      {{}, 1, "1", false},
      {{"--nthreads"}, 4, "4", false},  // a value-less last option is ignored
      {{}, 1e300, "32", true},
  };
  // Each row gets its own VM and state, so that a CPU count set by an earlier row cannot pass for
  // this row's result.
  for (const CASE& c : cases) {
    DRIVER_VM v;
    DRIVER_STATE st;
    st.vm = &v;
    job("");
    rt.init_data.ncpus = c.ncpus;
    LOG_CAPTURE log;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "orvane");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must have its final size before this loop and
    // must outlive start_up().
    for (std::string& a : args) argv.push_back(&a[0]);
    ASSERT_EQ(start_up(st, static_cast<int>(argv.size()), argv.data()), STEP::GO_ON);
    auto lines = log.messages();
    EXPECT_EQ(v.vm_cpu_count, c.cpus) << c.cpus;
    EXPECT_EQ(contains(lines, "resetting to 32."), c.warned) << c.ncpus;
  }

  job("<enable_floppyio/>");
  rt.init_data.slot = 3;
  LOG_CAPTURE log;
  // The memory size comes from the command line here, an interval of 0 leaves trickle-ups off, and
  // the stray word, which belongs to no option, does not stop start-up.
  ASSERT_EQ(start({"--vmimage", "3", "--memory_size_mb", "2048", "--trickle", "0",
                   "--register_only", "stray"}),
            STEP::GO_ON);
  EXPECT_EQ(vm.image_filename, "vm_image_3.vdi");
  EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_3.img");
  EXPECT_EQ(vm.memory_size_mb, 2048);
  EXPECT_TRUE(vm.register_only);
  EXPECT_FALSE(contains(log.messages(), "Enabling trickle-ups"));
}

// Without a client, the VM name, description and file names are fixed, whatever --vmimage says:
// index 2 still gives vm_image.vdi.
TEST_F(DriverTest, StandaloneNamesIgnoreTheImageIndexAndShowTheWindow) {
  job("<enable_floppyio/>");
  rt.standalone = true;
  ASSERT_EQ(start({"--vmimage", "2"}), STEP::GO_ON);
  EXPECT_EQ(vm.vm_master_name, "tavri_standalone");
  EXPECT_EQ(vm.vm_master_description, "standalone");
  EXPECT_EQ(vm.image_filename, "vm_image.vdi");
  EXPECT_EQ(vm.floppy_image_filename, "vm_floppy.img");
  EXPECT_FALSE(vm.headless);
}

TEST_F(DriverTest, StartUpExits) {
  struct CASE {
    const char* name;
    // Breaks one condition of a setting in which start-up would otherwise go on. It runs after the
    // job file is written, so it can also remove or replace that file.
    std::function<void(DRIVER_RIG&)> set_up;
    JOB_END::KIND kind;
    // Read by kind: the exit status for FINISH, the delay in seconds for TEMPORARY_EXIT, where
    // 86400 is one day.
    int status_or_delay;
    // nullptr means the exit must carry no reason. With any other value, has_reason must be set
    // and the text must match.
    const char* reason;
    bool notice;
  } cases[] = {
      {"no hypervisor", [](DRIVER_RIG& t) { t.vm.results["initialize"] = -1; },
       JOB_END::TEMPORARY_EXIT, 86400, "Detection of VM Hypervisor failed.", false},
      {"sandbox with window",
       [](DRIVER_RIG& t) {
         // Both settings are made because the row is about their combination.
         t.rt.init_data.using_sandbox = true;
         t.rt.init_data.vbox_window = true;
       },
       JOB_END::TEMPORARY_EXIT, 86400, "Incompatible configuration detected.", false},
      {"bad version", [](DRIVER_RIG& t) { t.vm.virtualbox_version_raw = "4.2.60"; },
       JOB_END::TEMPORARY_EXIT, 86400,
       "Incompatible version of VirtualBox detected; please upgrade.", true},
      {"not ready", [](DRIVER_RIG& t) { t.vm.results["is_system_ready"] = 0; },
       JOB_END::TEMPORARY_EXIT, 86400, "", false},
      {"no job file", [](DRIVER_RIG&) { unlink("vbox_job.xml"); }, JOB_END::FINISH,
       -108, nullptr, false},
      {"not a job file", [](DRIVER_RIG& t) { t.slot.write("vbox_job.xml", "<other/>"); },
       JOB_END::FINISH, -112, nullptr, false},
  };
  for (const CASE& c : cases) {
    // The rows share the fixture's VM, runtime and slot, so all that a row may have changed is put
    // back first: the recorded end, the canned results, the version and the job file. Without
    // this, the row that makes the system not ready would also decide the rows after it.
    rt = FAKE_RUNTIME();
    vm.results = {{"is_system_ready", 1}};
    vm.virtualbox_version_raw = "6.1.50";
    job("");
    c.set_up(*this);
    DRIVER_STATE fresh;
    fresh.vm = &vm;
    char arg0[] = "orvane";
    char* argv[] = {arg0, nullptr};
    LOG_CAPTURE log;
    EXPECT_EQ(start_up(fresh, 1, argv), STEP::JOB_ENDED) << c.name;
    log.messages();
    EXPECT_EQ(rt.end.kind, c.kind) << c.name;
    EXPECT_EQ(c.kind == JOB_END::FINISH ? rt.end.status : rt.end.delay, c.status_or_delay)
        << c.name;
    EXPECT_EQ(rt.end.has_reason, c.reason != nullptr) << c.name;
    if (c.reason) {
      EXPECT_EQ(rt.end.reason, c.reason) << c.name;
    }
    EXPECT_EQ(rt.end.is_notice, c.notice) << c.name;
  }
}

// A version that cannot be told is let through, while one known to be too old, such as 4.2.60 in
// the table above, ends start-up.
TEST_F(DriverTest, UnknownVersionPasses) {
  job("");
  vm.virtualbox_version_raw = "Unknown";
  EXPECT_EQ(start(), STEP::GO_ON);
}

TEST_F(DriverTest, SavedElapsedTimePastTheDurationEndsWith197) {
  job("<job_duration>100</job_duration>");
  slot.write("vbox_checkpoint.xml",
             "<vbox_checkpoint>\n<elapsed_time>100.5</elapsed_time>\n"
             "<cpu_time>5</cpu_time>\n</vbox_checkpoint>\n");
  // The job's end comes back as job_result, and the runtime has no exit on record, hence NONE. The
  // saved 100.5 seconds are past the duration of 100, so the VM is not run at all.
  EXPECT_EQ(run().kind, JOB_END::NONE);
  EXPECT_EQ(job_result, 197);
  EXPECT_FALSE(vm.called("run") || vm.called("run(restore)"));
  // The VM an earlier run kept for its restart is removed; none, none.
  EXPECT_TRUE(vm.called("cleanup"));
  // The calls of the first run must go, or its cleanup would still be found when the second run is
  // checked for having none.
  vm.calls.clear();
  vm.results["is_registered"] = ERR_NOT_FOUND;
  EXPECT_EQ(run().kind, JOB_END::NONE);
  EXPECT_EQ(job_result, 197);
  EXPECT_FALSE(vm.called("cleanup"));
  // Without this entry the fake counts the VM as registered again, as it did in the first run.
  vm.results.erase("is_registered");

  // Exactly at the duration the job is launched, restoring its snapshot.
  slot.write("vbox_checkpoint.xml",
             "<vbox_checkpoint>\n<elapsed_time>100</elapsed_time>\n"
             "<cpu_time>5</cpu_time>\n<webapi_port>8080</webapi_port>\n"
             "</vbox_checkpoint>\n");
  // A new state stands for a new process: what it knows of the earlier run has to come from the
  // checkpoint file.
  DRIVER_STATE again;
  again.vm = &vm;
  char arg0[] = "orvane";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(start_up(again, 1, argv), STEP::GO_ON);
  // The web port is taken from the checkpoint, since the restored VM goes on with the port it had.
  // The saved CPU time becomes the starting value to which this run's own time is added.
  EXPECT_EQ(vm.pf_host_port, 8080);
  EXPECT_EQ(again.starting_cpu_time, 5);
  ASSERT_EQ(launch(again), STEP::GO_ON);
  EXPECT_TRUE(vm.called("run(restore)"));
}

// A first start that finds the job's VM registered meets the remains of a
// run stopped while it built the VM: it is taken down (media kept) to be
// built again. Once a run got it online, a restart uses it as it is.
TEST_F(DriverTest, AVmThatNeverCameOnlineIsBuiltAgain) {
  // There is no checkpoint file yet, and this is what marks a first start. The fake reports the VM
  // as registered unless told otherwise, so the remains are found and taken down.
  job("");
  EXPECT_EQ(start(), STEP::GO_ON);
  EXPECT_TRUE(vm.called("deregister_vm(0)"));
  EXPECT_EQ(vm.vm_name, vm.vm_master_name);

  // called() searches the whole list of calls, so the list is emptied before each part that
  // expects a call to be absent.
  vm.calls.clear();
  vm.results["is_registered"] = ERR_NOT_FOUND;
  EXPECT_EQ(start(), STEP::GO_ON);
  EXPECT_FALSE(vm.called("deregister_vm(0)"));

  vm.calls.clear();
  vm.results.erase("is_registered");
  // The file's presence is enough to show that a run got the VM online, even with no values in it.
  // Start-up then does not even ask whether the VM is registered.
  slot.write("vbox_checkpoint.xml", "<vbox_checkpoint>\n</vbox_checkpoint>\n");
  EXPECT_EQ(start(), STEP::GO_ON);
  EXPECT_FALSE(vm.called("deregister_vm(0)"));
  EXPECT_FALSE(vm.called("is_registered"));
}

// Three files go three ways: input.dat is copied, kept.dat is left alone because the shared
// directory already has one, and absent fails with a log line while start-up goes on.
TEST_F(DriverTest, SharedDirectoryCopiesAndCommandLine) {
  job("<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>"
      "<copy_to_shared>kept.dat</copy_to_shared><copy_to_shared>absent</copy_to_shared>"
      "<copy_cmdline_to_shared/>");
  slot.write("input.dat", "input");
  slot.write("kept.dat", "new");
  slot.write("shared/kept.dat", "old");
  rt.init_data.project_dir[0] = 0;
  LOG_CAPTURE log;
  ASSERT_EQ(start({"--nthreads", "2", "x y"}), STEP::GO_ON);
  auto lines = log.messages();
  EXPECT_EQ(slot.read("shared/input.dat"), "input");
  // The copy already there wins, since the guest may have changed it since an earlier start. The
  // skip is silent, so the log does not name the file.
  EXPECT_EQ(slot.read("shared/kept.dat"), "old");
  EXPECT_TRUE(contains(lines, "Successfully copied 'input.dat' to the shared directory."));
  EXPECT_FALSE(contains(lines, "'kept.dat'"));
  EXPECT_TRUE(contains(lines, "Failed to copy 'absent' to the shared directory."));
  // The arguments are written without the program name, each followed by a space and with no
  // quoting: "x y" comes out the same as two separate arguments.
  EXPECT_EQ(slot.read("shared/cmdline"), "--nthreads 2 x y ");
}

// A copy that fails on the way leaves nothing behind, or the next start
// would take the truncated copy for the file.
TEST_F(DriverTest, FailedCopyToSharedIsTriedAgainAtTheNextStart) {
  // The two starts share the slot but not the state, so the second one succeeds just because the
  // first left no shared/input.dat behind.
  job("<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>");
  mkdir("input.dat", 0755);  // opens, but every read fails
  LOG_CAPTURE log;
  ASSERT_EQ(start(), STEP::GO_ON);
  EXPECT_TRUE(contains(log.messages(), "Failed to copy 'input.dat' to the shared directory."));
  EXPECT_EQ(slot.read("shared/input.dat"), "<missing>");

  // The directory makes way for a regular file of the same name, so the second start can read it.
  rmdir("input.dat");
  slot.write("input.dat", "input");
  DRIVER_STATE again;
  again.vm = &vm;
  char arg0[] = "orvane";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(start_up(again, 1, argv), STEP::GO_ON);
  EXPECT_EQ(slot.read("shared/input.dat"), "input");
}

TEST_F(DriverTest, SharedDirectoryProblemsAreLoggedAndStartUpGoesOn) {
  job("<enable_shared_directory/>");
  // A regular file stands where start-up wants a directory, here for shared and below for the
  // project's scratch. Neither ends the job; each gets its own error line.
  slot.write("shared", "a file");
  snprintf(rt.init_data.project_dir, sizeof(rt.init_data.project_dir), "%s/project",
           slot.path.c_str());
  slot.write("project/scratch", "a file too");
  LOG_CAPTURE log;
  EXPECT_EQ(start(), STEP::GO_ON);
  auto lines = log.messages();
  EXPECT_TRUE(contains(lines, "ERROR: 'shared' exists but is not a directory."));
  EXPECT_TRUE(contains(lines, "ERROR: 'scratch' exists but is not a directory."));
}

// The guest may have put links where the copies and shared/cmdline go:
// nothing is written through them.
TEST_F(DriverTest, CopiesAndCommandLineFollowNoLink) {
  job("<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>"
      "<copy_cmdline_to_shared/>");
  slot.write("input.dat", "input");
  slot.write("outside/cmdline", "untouched");
  slot.write("outside/input.dat", "untouched");
  // The shared directory is made by hand, because the links have to be in it before start-up
  // writes there.
  mkdir("shared", 0755);
  // The target is an absolute path, as a relative one would be looked up from inside shared/ and
  // miss the file.
  ASSERT_EQ(symlink((slot.path + "/outside/cmdline").c_str(), "shared/cmdline"), 0);
  ASSERT_EQ(symlink((slot.path + "/outside").c_str(), "shared/dir"), 0);
  LOG_CAPTURE log;
  EXPECT_EQ(start({"--trickle", "60"}), STEP::GO_ON);
  auto lines = log.messages();
  EXPECT_TRUE(contains(lines, "Couldn't create shared/cmdline"));
  EXPECT_TRUE(contains(lines, "Feature: Enabling trickle-ups (Interval: 60.000000)"));
  EXPECT_EQ(slot.read("outside/cmdline"), "untouched");
  // A link in one place does not stop the other copies: input.dat goes to a plain path and
  // arrives.
  EXPECT_EQ(slot.read("shared/input.dat"), "input");

  // A copy below a linked directory is refused too.
  DRIVER_STATE again;
  again.vm = &vm;
  // Here the last part of the path, input.dat, is not a link but its parent shared/dir is.
  // Checking the last part alone would let the copy through to outside/input.dat.
  job("<enable_shared_directory/><copy_to_shared>dir/input.dat</copy_to_shared>");
  slot.write("dir/input.dat", "input");
  char arg0[] = "orvane";
  char* argv[] = {arg0, nullptr};
  LOG_CAPTURE log2;
  EXPECT_EQ(start_up(again, 1, argv), STEP::GO_ON);
  EXPECT_TRUE(contains(log2.messages(), "Failed to copy 'dir/input.dat'"));
  EXPECT_EQ(slot.read("outside/input.dat"), "untouched");
}

// When the runtime cannot record a temporary exit, the process ends there
// (status 0) and the VM is not touched again.
TEST_F(DriverTest, UnrecordedTemporaryExitEndsTheProcess) {
  job("");
  // The fake runtime answers a request for a temporary exit with this error. The postponed launch
  // below is what makes the driver ask for one.
  rt.temporary_exit_result = -108;
  vm.results["run"] = VBOX_LAUNCH_POSTPONED;
  LOG_CAPTURE log;
  run();
  EXPECT_TRUE(contains(log.messages(), "The temporary exit could not be recorded (-108)"));
  EXPECT_EQ(rt.end.kind, JOB_END::PROCESS_EXIT);
  EXPECT_EQ(rt.end.status, 0);
  // With run as the last call, neither a cleanup nor a poll came after the failed request.
  EXPECT_EQ(vm.calls.back(), "run");

  // In the loop: the quit path powers the VM off, then must not poll it.
  DRIVER_VM v;
  // The second half needs a fresh state and a cleared end, or the exit recorded by the first half
  // would be taken for its own.
  s = DRIVER_STATE();
  s.vm = &v;
  v.poll_online = true;
  rt.end = JOB_END();
  // The request is made in pass 2 and stays set from then on, so the loop has to end in that pass.
  rt.on_status = [&](int n) { rt.client.quit_request = n >= 2; };
  EXPECT_EQ(passes_until_end(10), 2);
  EXPECT_EQ(rt.end.kind, JOB_END::PROCESS_EXIT);
  EXPECT_EQ(v.calls.back(), "poweroff");
}

// ---- Launch failures: the result of run() ----

TEST_F(DriverTest, LaunchFailuresByRunResult) {
  // The codes fall into two groups. One with a note of its own is either put off for a day or
  // finished with -148, while one without a note, such as -108, is passed on as the job's exit
  // status.
  struct CASE {
    int rc;
    bool online;  // the VM record's flag when run() returned
    JOB_END::KIND kind;
    int status_or_delay;
    const char* note;  // a piece of the note, or "" for none
    // Which calls the VM must have received. Cleanup goes with the final exits, the screenshot
    // with a VM that was online, and the log dump with the codes that have no note to explain
    // them.
    bool cleanup, dump, screenshot;
  } cases[] = {
      {kRpcUnavailable, true, JOB_END::FINISH, -148, "VboxSvc crashed", true, false, true},
      {kSessionLocked, false, JOB_END::TEMPORARY_EXIT, 86400, "VM session lock error",
       false, false, false},
      {-149, false, JOB_END::TEMPORARY_EXIT, 86400, "VM was already running", false,
       false, false},
      {-178, false, JOB_END::FINISH, -148, "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED",
       true, false, false},
      {VBOX_LAUNCH_POSTPONED, false, JOB_END::TEMPORARY_EXIT, 86400,
       "This is a temporary problem", false, false, false},
      {-108, false, JOB_END::FINISH, -108, "", true, true, false},
      {-182, true, JOB_END::FINISH, -182, "", true, true, true},
  };
  for (const CASE& c : cases) {
    DRIVER_VM v;
    DRIVER_STATE st;
    st.vm = &v;
    v.results["run"] = c.rc;
    v.online = c.online;
    v.vm_pid = 4321;
    rt = FAKE_RUNTIME();
    // dtime() follows the virtual clock, so the pause measured below costs the test no real time.
    double t0 = dtime();
    LOG_CAPTURE log;
    EXPECT_EQ(launch(st), STEP::JOB_ENDED);
    auto lines = log.messages();
    std::string what = std::to_string(c.rc);
    EXPECT_EQ(rt.end.kind, c.kind) << what;
    if (c.kind == JOB_END::FINISH) {
      EXPECT_EQ(rt.end.status, c.status_or_delay) << what;
    } else {
      EXPECT_EQ(rt.end.delay, c.status_or_delay) << what;
      EXPECT_EQ(rt.end.reason, "VM environment needed to be cleaned up.") << what;
      EXPECT_FALSE(rt.end.is_notice);
      // The client learns the VM process before the pause and the exit.
      ASSERT_EQ(rt.reports.size(), 1u) << what;
      EXPECT_EQ(rt.reports[0].other_pid, 4321);
      // The pause before leaving is 5 seconds; the bound is a little lower to allow for rounding.
      EXPECT_GE(dtime() - t0, 4.9);
    }
    if (*c.note) {
      EXPECT_TRUE(contains(lines, c.note)) << what;
    }
    EXPECT_EQ(v.called("cleanup"), c.cleanup) << what;
    EXPECT_EQ(v.called("dump_hypervisor_logs(1)"), c.dump) << what;
    EXPECT_EQ(v.called("capture_screenshot"), c.screenshot) << what;
    // A final exit saves progress first; a temporary one leaves the VM.
    EXPECT_EQ(slot.read("vbox_checkpoint.xml") != "<missing>", c.kind == JOB_END::FINISH)
        << what;
    // The next row looks for this file to tell the kinds of exit apart, so one left by a final
    // exit would make a following temporary exit look as if it had saved progress.
    unlink("vbox_checkpoint.xml");
  }
}

// ---- Start failures: the VM is not online after the wait ----

TEST_F(DriverTest, StartFailuresByLoggedCause) {
  // Here run() itself succeeds and the VM is gone right after. The cause is then looked for in the
  // VM's log, and failing that in its crash flag and exit code.
  struct CASE {
    const char* name;
    std::function<void(DRIVER_VM&)> cause;
    JOB_END::KIND kind;
    int status_or_delay;
    // Unlike in the start-up table, nullptr just means that the reason is not compared.
    const char* reason;
    const char* note;
    bool cleanup, dump;
  } cases[] = {
      {"extensions disabled", [](DRIVER_VM& v) { v.log_extensions_disabled = true; },
       JOB_END::FINISH, -148, nullptr, "disabled in the computer's BIOS", true, false},
      {"not supported", [](DRIVER_VM& v) { v.log_extensions_not_supported = true; },
       JOB_END::FINISH, -148, nullptr, "improperly configured virtual machine", true, false},
      {"in use", [](DRIVER_VM& v) { v.log_extensions_in_use = true; },
       JOB_END::TEMPORARY_EXIT, 86400,
       "Forign VM Hypervisor locked hardware acceleration features.",
       "exclusive mode", false, false},
      {"host memory", [](DRIVER_VM& v) { v.log_host_out_of_memory = true; },
       JOB_END::TEMPORARY_EXIT, 86400,
       "VM Hypervisor was unable to allocate enough memory to start VM.",
       "failed to allocate enough memory", false, false},
      {"went away", [](DRIVER_VM&) {}, JOB_END::FINISH, 0, nullptr, nullptr, true, false},
      {"crashed", [](DRIVER_VM& v) { v.poll_crashed = true; }, JOB_END::FINISH, 194,
       nullptr, nullptr, true, false},
      {"crashed with a code",
       [](DRIVER_VM& v) {
         // A crashed VM's own exit code takes the place of the general 194, so this row finishes
         // with 3. A VM that goes away with no crash and no logged cause finishes with 0.
         v.poll_crashed = true;
         v.exit_code = 3;
       },
       JOB_END::FINISH, 3, nullptr, nullptr, true, false},
  };
  for (const CASE& c : cases) {
    DRIVER_VM v;
    DRIVER_STATE st;
    st.vm = &v;
    c.cause(v);
    // Online for the first poll of the wait, gone at the next one.
    v.on_poll = [&v](int n) { v.poll_online = n == 1; };
    // The rows reuse the fixture's runtime, so the end recorded by the row before is wiped here.
    // The VM and state above are new for each row.
    rt = FAKE_RUNTIME();
    LOG_CAPTURE log;
    EXPECT_EQ(launch(st), STEP::JOB_ENDED) << c.name;
    auto lines = log.messages();
    EXPECT_EQ(rt.end.kind, c.kind) << c.name;
    EXPECT_EQ(c.kind == JOB_END::FINISH ? rt.end.status : rt.end.delay, c.status_or_delay)
        << c.name;
    if (c.reason) {
      EXPECT_EQ(rt.end.reason, c.reason) << c.name;
    }
    if (c.note) {
      EXPECT_TRUE(contains(lines, c.note)) << c.name;
    }
    EXPECT_EQ(v.called("cleanup"), c.cleanup) << c.name;
    EXPECT_EQ(v.called("dump_hypervisor_logs(1)"), c.dump) << c.name;
    EXPECT_FALSE(v.called("capture_screenshot")) << c.name;
  }
}

TEST_F(DriverTest, VmThatNeverComesOnlineTimesOutAfter300Seconds) {
  // The VM neither comes online nor crashes, so nothing but the timeout can end the wait.
  vm.poll_online = false;
  double t0 = dtime();
  LOG_CAPTURE log;
  EXPECT_EQ(launch(s), STEP::JOB_ENDED);
  EXPECT_TRUE(contains(log.messages(), "failed to enter an online state within the timeout"));
  EXPECT_EQ(rt.end.kind, JOB_END::TEMPORARY_EXIT);
  EXPECT_EQ(rt.end.delay, 86400);
  EXPECT_EQ(rt.end.reason, "VM Hypervisor failed to enter an online state in a timely fashion.");
  EXPECT_TRUE(vm.called("dump_hypervisor_logs(1)"));
  // The exit is temporary, so the VM is kept for the next try; the logs are dumped because no
  // cause is known.
  EXPECT_FALSE(vm.called("cleanup"));
  EXPECT_NEAR(dtime() - t0, 300 + 5, 3);  // the wait, then the pause before leaving
  // The wait polls about once a virtual second, which makes some 300 polls in 300 seconds.
  EXPECT_NEAR(vm.polls, 300, 3);
}

// VirtualBox cannot show the VM's state (session locked, service hung) but
// the VM process it started runs: the job waits a day, and the VM must not
// run unwatched meanwhile.
TEST_F(DriverTest, VmProcessThatNeverShowedOnlineIsStoppedBeforeTheDaysWait) {
  // The stop is done with a real signal, so the test needs a real process whose death it can
  // examine.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // pause() returns when a signal has been handled, so the loop keeps the child alive until a
    // signal kills it.
    for (;;) pause();
  }
  vm.poll_online = false;
  // The driver learns which process to stop from the VM object.
  vm.vm_pid = child;
  LOG_CAPTURE log;
  EXPECT_EQ(launch(s), STEP::JOB_ENDED);
  EXPECT_EQ(rt.end.kind, JOB_END::TEMPORARY_EXIT);
  EXPECT_EQ(rt.end.reason, "VM Hypervisor failed to enter an online state in a timely fashion.");
  // A process already sent SIGKILL dies of it whatever comes next; one left
  // running dies of this SIGTERM instead.
  kill(child, SIGTERM);
  int status = 0;
  // The child's status can be collected by its parent alone, and collecting it also leaves no
  // zombie behind.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the VM process was left running";
  EXPECT_TRUE(contains(log.messages(), "Stopping the VM process that did not come online."));
  // The client still learns the process id, as at every temporary exit.
  ASSERT_FALSE(rt.reports.empty());
  EXPECT_EQ(rt.reports.back().other_pid, child);
  EXPECT_FALSE(vm.called("cleanup"));
}

TEST_F(DriverTest, VmThatCrashesBeforeItIsOnlineIsNoSuccess) {
  vm.poll_online = false;
  vm.poll_crashed = true;
  double t0 = dtime();
  EXPECT_EQ(launch(s), STEP::JOB_ENDED);
  EXPECT_EQ(rt.end.kind, JOB_END::FINISH);
  // The crash flag decides: without it, a VM that is gone and left no cause would finish with 0.
  EXPECT_EQ(rt.end.status, 194);
  EXPECT_TRUE(vm.called("cleanup"));
  EXPECT_LT(dtime() - t0, 10);  // no waiting for it to come online
}

TEST_F(DriverTest, RestoringVmKeepsTheWaitGoing) {
  vm.poll_restoring = true;
  // Polls 1 to 19 report a VM that is still restoring and poll 20 the first that is not. A
  // restoring VM therefore does not count as ready, and the wait has to go on past it.
  vm.on_poll = [this](int n) { vm.poll_restoring = n < 20; };
  EXPECT_EQ(launch(s), STEP::GO_ON);
  EXPECT_EQ(vm.polls, 20 + 1);  // the wait's polls, then the logged one
}

TEST_F(DriverTest, OnlineVmGetsFloppyAddressesAndCheckpoint) {
  vm.enable_floppyio = true;
  vm.enable_cern_dataformat = true;
  snprintf(rt.init_data.user_name, sizeof(rt.init_data.user_name), "%s", "ada");
  rt.init_data.userid = 7;
  rt.init_data.user_total_credit = 1.5;
  // start_up() is not run here, so the client's data is copied by hand into the state, where
  // launch() reads it for the floppy.
  s.init_data = rt.init_data;
  vm.pf_host_port = 8080;
  vm.rd_host_port = 3390;
  vm.vm_pid = 99;
  s.elapsed_time = 12;
  s.starting_cpu_time = 3;
  LOG_CAPTURE log;
  ASSERT_EQ(launch(s), STEP::GO_ON);
  auto lines = log.messages();
  EXPECT_TRUE(contains(lines, "Reporting VM Process ID to TAVRI."));
  ASSERT_EQ(rt.reports.size(), 1u);
  EXPECT_EQ(rt.reports[0].other_pid, 99);
  // The VM has not been measured yet, so the CPU time reported is the one carried over in
  // starting_cpu_time.
  EXPECT_EQ(rt.reports[0].cpu_time, 3);
  ASSERT_EQ(vm.floppy.size(), 1u);
  // The guest gets the account data in a single write of NAME=value lines.
  EXPECT_EQ(vm.floppy[0],
            "TAVRI_USERNAME=ada\nTAVRI_AUTHENTICATOR=\nTAVRI_USERID=7\nTAVRI_HOSTID=0\n"
            "TAVRI_USER_TOTAL_CREDIT=1.5\nTAVRI_HOST_TOTAL_CREDIT=0\n");
  // Each host port that is set gives one announcement: 8080 the web page and 3390 the remote
  // desktop.
  EXPECT_EQ(rt.announcements,
            (std::vector<std::string>{"web http://localhost:8080", "desktop localhost:3390"}));
  EXPECT_TRUE(vm.called("lower_vm_process_priority"));
  // The file is parsed back to show that launch() saved the progress and both ports, from which a
  // restart takes them up again.
  VBOX_CHECKPOINT saved;
  ASSERT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, 12);
  EXPECT_EQ(saved.cpu_time, 3);
  EXPECT_EQ(saved.webapi_port, 8080);
  EXPECT_EQ(saved.remote_desktop_port, 3390);

  // A graphics program of the task's own takes the place of the web page.
  rt.announcements.clear();
  // It is the presence of this file in the slot that counts, so the same VM with the same port now
  // announces nothing.
  slot.write("graphics_app", "");
  report_web_graphics_url(vm);
  EXPECT_TRUE(rt.announcements.empty());
}

}  // namespace
