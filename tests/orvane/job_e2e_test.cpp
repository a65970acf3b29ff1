// Whole jobs, real processes: the client double, orvane and the VBoxManage
// double. Short jobs (seconds); each ends with nothing of the VM left
// running, and nothing registered unless the job is to be restarted.
#include <sstream>

#include "tests/orvane/job_e2e_fixture.h"

namespace {

using job_e2e::JOB_RIG;
using job_e2e::RUN;
using job_e2e::json_field;

// Client steps that wait for the first pass of the monitoring loop.
const char kInLoop[] = "at 0 when stderr.txt Preference\\x20change\\x20detected ";

class JobEndToEnd : public testing::Test, public JOB_RIG {};

TEST_F(JobEndToEnd, RunsToItsDuration) {
  job("<job_duration>3</job_duration>");
  RUN r = run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish_file, "0\n");
  EXPECT_FALSE(r.lines("received", "<fraction_done>").empty());
  // In steady running, from the first pass's CPU limit to the power-off,
  // each pass asks VirtualBox for the VM's state and nothing else.
  std::stringstream calls(job_e2e::read_text(home + "/vboxdouble/calls.jsonl"));
  bool steady = false;
  int polls = 0;
  for (std::string l; std::getline(calls, l);) {
    if (l.find("\"poweroff\"") != std::string::npos) break;
    if (steady) {
      EXPECT_NE(l.find("\"showvminfo\""), std::string::npos) << l;
      ++polls;
    }
    if (l.find("\"cpuexecutioncap\"") != std::string::npos) steady = true;
  }
  EXPECT_GE(polls, 1);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

// Trickle and upload files are looked at every tenth pass; the job ends
// once the client's verdict on the upload came back to orvane.
TEST_F(JobEndToEnd, TrickleAndUploadReachTheClient) {
  job("<trickle_trigger_file>result_trickle</trickle_trigger_file>\n"
      "<intermediate_upload_file>out.dat</intermediate_upload_file>");
  RUN r = run({"file shared/result_trickle <x>42</x>", "file shared/out.dat data",
               "upload_verdict 0",
               "at 0 when stderr.txt Intermediate\\x20file\\x20uploaded file shared/done 0\\n"});
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.lines("trickle_up").size(), 1u);
  EXPECT_EQ(json_field(r.lines("trickle_up")[0], "text"),
            "<variety>result_trickle</variety>\n<x>42</x>");
  ASSERT_EQ(r.lines("upload_request", "out.dat").size(), 1u);
  EXPECT_EQ(json_field(r.lines("upload_request", "out.dat")[0], "content"), "data");
  EXPECT_EQ(json_field(r.end, "trickle_up_file"), "<null>");
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

// A client slow to collect loses no trickle: each arrives once, in the
// order the guest wrote them, two of them written in the same pass.
TEST_F(JobEndToEnd, TricklesWaitForASlowClientAndArriveOnceInOrder) {
  job("<trickle_trigger_file>t1</trickle_trigger_file>\n"
      "<trickle_trigger_file>t2</trickle_trigger_file>\n"
      "<trickle_trigger_file>t3</trickle_trigger_file>\n"
      "<trickle_trigger_file>t4</trickle_trigger_file>");
  RUN r = run({"hold trickle_up", "file shared/t1 <n>1</n>", "file shared/t2 <n>2</n>",
               "at 0 when stderr.txt (t1) file shared/t3 <n>3</n>",
               "at 0 file shared/t4 <n>4</n>",
               // However long it holds back, what happens is the same.
               "at 15 take trickle_up",
               "at 15 when stderr.txt (t4) file shared/done 0\\n"});
  EXPECT_EQ(r.exit_status, 0);
  std::vector<std::string> got;
  for (const std::string& l : r.lines("trickle_up")) got.push_back(json_field(l, "text"));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "<variety>t1</variety>\n<n>1</n>", "<variety>t2</variety>\n<n>2</n>",
                     "<variety>t3</variety>\n<n>3</n>", "<variety>t4</variety>\n<n>4</n>"}));
  EXPECT_EQ(json_field(r.end, "trickle_up_file"), "<null>");
}

// A trickle written just before the completion file (seen at once, where
// trickle files are looked at every tenth pass) still reaches the client.
TEST_F(JobEndToEnd, TrickleWrittenJustBeforeTheEndArrives) {
  job("<trickle_trigger_file>last</trickle_trigger_file>");
  RUN r = run({std::string(kInLoop) + "file shared/last <n>done</n>",
               "at 0 file shared/done 0\\n"});
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.lines("trickle_up").size(), 1u);
  EXPECT_EQ(json_field(r.lines("trickle_up")[0], "text"), "<variety>last</variety>\n<n>done</n>");
}

// The client uploads exactly the bytes the guest wrote, from its own copy:
// a link put in the guest's file's place after the copy (the line "Reporting
// an intermediate file" follows it) and before the client reads changes
// nothing.
TEST_F(JobEndToEnd, UploadIsTheFileAsItWasChecked) {
  job("<intermediate_upload_file>result.dat</intermediate_upload_file>");
  RUN r = run({"file shared/result.dat \\x01binary\\r\\ndata\\xff", "upload_verdict 0",
               "file outside.txt host secret", "hold trickle_up",
               "at 0 when stderr.txt Reporting\\x20an\\x20intermediate symlink shared/result.dat " +
                   slot + "/outside.txt",
               "at 0 take trickle_up",
               "at 0 when stderr.txt Intermediate\\x20file\\x20uploaded file shared/done 0\\n"});
  EXPECT_EQ(r.exit_status, 0);
  auto requests = r.lines("upload_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json_field(requests[0], "exists"), "true");
  EXPECT_EQ(json_field(requests[0], "content"), "\x01" "binary\r\ndata\xff");
  EXPECT_EQ(job_e2e::read_text(slot + "/outside.txt"), "host secret");
}

TEST_F(JobEndToEnd, CompletionFileWithANoticeAndProgress) {
  job("<fraction_done_filename>progress</fraction_done_filename>");
  RUN r = run({"file shared/progress 0.25\\n0.5\\n",
               std::string(kInLoop) + "file shared/done 3\\n1\\nWell done.\\n"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.finish_file, "3\nWell done.\nnotice\n");
  EXPECT_FALSE(r.lines("received", "<fraction_done>5.000000e-01</fraction_done>").empty());
  // In the log on one line, its newline spelled out.
  EXPECT_NE(log().find("VM Completion Message: Well done.\\x0a.\n"), std::string::npos);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

// The guest asks for a temporary exit once CPU time has been measured (the
// tenth pass, when trickle files are looked at); the second start of the
// same slot restores the snapshot and goes on counting elapsed time.
TEST_F(JobEndToEnd, TemporaryExitThenRestartFromTheSnapshot) {
  job("<job_duration>100</job_duration>\n<trickle_trigger_file>t</trickle_trigger_file>");
  RUN first = run({"file shared/t x",
                   "at 0 when stderr.txt Reporting\\x20a\\x20trickle file shared/later 600\\n0\\n"});
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.temporary_exit_file, "600\n");
  EXPECT_EQ(first.finish_file, "<null>");
  EXPECT_TRUE(no_vm_process());
  EXPECT_NE(registered_vms(), "");  // kept for the restart
  std::string saved = job_e2e::read_text(slot + "/vbox_checkpoint.xml");
  double elapsed = atof(job_e2e::element(saved, "elapsed_time").c_str());
  EXPECT_GE(elapsed, 10);
  EXPECT_GT(atof(job_e2e::element(saved, "cpu_time").c_str()), 0) << saved;

  // As the client does before a restart; the first log is kept aside so
  // that the steps below wait for lines of the second run.
  unlink((slot + "/tavri_temporary_exit").c_str());
  rename((slot + "/stderr.txt").c_str(), (root + "/stderr_first.txt").c_str());
  RUN second = run({std::string(kInLoop) + "file shared/done 0\\n"});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.finish_file, "0\n");
  EXPECT_NE(log().find("Restore completed."), std::string::npos);
  // The first report of the loop already carries the elapsed time so far.
  bool continued = false;
  for (const std::string& l : second.lines("received", "<fraction_done>")) {
    std::string fraction = job_e2e::element(json_field(l, "text"), "fraction_done");
    if (atof(fraction.c_str()) >= elapsed / 100 - 1e-6) continued = true;
  }
  EXPECT_TRUE(continued);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

TEST_F(JobEndToEnd, QuitPowersOffOrSavesTheStateAndKeepsTheVm) {
  for (bool save : {false, true}) {
    JOB_RIG rig;
    rig.job(save ? "<enable_vm_savestate_usage/>" : "");
    RUN r = rig.run({std::string(kInLoop) + "quit"});
    EXPECT_EQ(r.exit_status, 0) << save;
    EXPECT_EQ(r.temporary_exit_file, "86400\n") << save;
    EXPECT_TRUE(rig.no_vm_process()) << save;
    EXPECT_EQ(rig.vm_state(), save ? "saved" : "poweroff");
    EXPECT_EQ(job_e2e::exists(rig.slot + "/vbox_checkpoint.xml"), true);
  }
}

TEST_F(JobEndToEnd, AbortRemovesTheVm) {
  job("");
  RUN r = run({std::string(kInLoop) + "abort"});
  EXPECT_EQ(r.exit_status, 194);
  EXPECT_EQ(r.finish_file, "194\n");
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

TEST_F(JobEndToEnd, SuspendAndResume) {
  job("<job_duration>4</job_duration>");
  RUN r = run({std::string(kInLoop) + "suspend",
               "at 0 when stderr.txt new\\x20=\\x20'paused' resume"});
  EXPECT_EQ(r.exit_status, 0);
  std::string calls = job_e2e::read_text(home + "/vboxdouble/calls.jsonl");
  size_t pause = calls.find("\"controlvm\", \"" + vm_name() + "\", \"pause\"");
  ASSERT_NE(pause, std::string::npos) << calls;
  EXPECT_NE(calls.find("\"controlvm\", \"" + vm_name() + "\", \"resume\"", pause),
            std::string::npos);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

// The guest powers the VM off before the job's duration: a premature end.
// When the VM was already off again by the launch's last look at it, the
// VM was never seen running by the loop and the launch's own status counts.
TEST_F(JobEndToEnd, GuestPowersOffEarly) {
  job("<job_duration>86400</job_duration>");
  scenario(R"({"guest": {"script": [{"at": 8, "poweroff": true}]}})");
  RUN r = run({});
  bool premature = log().find("VM Premature Shutdown Detected.") != std::string::npos;
  EXPECT_EQ(r.exit_status, premature ? 194 : 0);
  if (!premature) {
    EXPECT_EQ(log().find("Preference change detected"), std::string::npos);
  }
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

TEST_F(JobEndToEnd, GuestCrashIsNoSuccess) {
  job("");
  scenario(R"({"guest": {"script": [{"at": 2, "crash": "aborted"}]}})");
  RUN r = run({});
  EXPECT_EQ(r.exit_status, 194);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

TEST_F(JobEndToEnd, GuestOutOfMemory) {
  job("");
  scenario(R"({"guest": {"script": [{"at": 1, "log": "EXIT_OUT_OF_MEMORY"}]}})");
  RUN r = run({});
  EXPECT_EQ(r.exit_status, 205);
  EXPECT_NE(log().find("ERROR: VM reports there is not enough memory to finish the task."),
            std::string::npos);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(no_vm_process());
}

TEST_F(JobEndToEnd, SessionLockAtStartIsATemporaryExit) {
  job("");
  scenario(R"({"faults": [{"command": "startvm", "error": "session_locked"}]})");
  RUN r = run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.temporary_exit_file, "86400\nVM environment needed to be cleaned up.\n");
  EXPECT_NE(log().find("NOTE: VM session lock error encountered."), std::string::npos);
  EXPECT_TRUE(no_vm_process());
}

// Without VBoxManage nothing can be detected: the job is put off, and
// never reported done.
TEST_F(JobEndToEnd, MissingVBoxManageAtStartIsATemporaryExit) {
  if (job_e2e::exists("/usr/bin/VBoxManage") || job_e2e::exists("/usr/local/bin/VBoxManage")) {
    GTEST_SKIP() << "a VBoxManage is installed on this machine";
  }
  job("");
  ASSERT_EQ(unlink((bin + "/VBoxManage").c_str()), 0);
  const char* path = getenv("PATH");
  const std::string saved = path ? path : "";
  setenv("PATH", "/usr/bin:/bin", 1);
  RUN r = run({});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.temporary_exit_file, "86400\nDetection of VM Hypervisor failed.\n");
  EXPECT_EQ(r.finish_file, "<null>");
  EXPECT_NE(log().find("Could not start VBoxManage (No such file or directory): VBoxManage -q --version"),
            std::string::npos);
  EXPECT_NE(log().find("Could not detect VM Hypervisor. Rescheduling execution for a later date."),
            std::string::npos);
}


TEST_F(JobEndToEnd, JobAlreadyPastItsDurationEndsWith197) {
  job("<job_duration>100</job_duration>");
  RUN r = run({"file vbox_checkpoint.xml <vbox_checkpoint>\\n<elapsed_time>101</elapsed_time>"
               "\\n</vbox_checkpoint>\\n"});
  EXPECT_EQ(r.exit_status, 197);
  EXPECT_EQ(r.finish_file, "<null>");
  EXPECT_EQ(r.temporary_exit_file, "<null>");
  EXPECT_EQ(registered_vms(), "");
}

// The README's run-a-job command, on a sample by name and on a job file of
// one's own with its guest script.
class RunJobCommand : public testing::Test {
 public:
  // Runs run_job.sh with `args`; its exit status, and its output in `out`.
  int run(const std::string& args, std::string& out) {
    std::string cmd = "ORVANE_BUILD='" + job_e2e::build_path("") + "' '" +
                      std::string(ORVANE_SOURCE_DIR) + "/run_job.sh' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    size_t at = out.find("== slot: ");
    if (at != std::string::npos) {
      slot_ = out.substr(at + 9, out.find('\n', at) - at - 9);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~RunJobCommand() override {
    if (HasFailure()) printf("%s\n", out_.c_str());
    if (slot_.size() > 5) {
      std::string cmd = "rm -rf '" + slot_.substr(0, slot_.rfind('/')) + "'";
      (void)!system(cmd.c_str());
    }
  }

  std::string slot_, out_;
};

TEST_F(RunJobCommand, RunsTheSampleThatCompletesByDefault) {
  EXPECT_EQ(run("", out_), 0);
  EXPECT_NE(out_.find("== run 1: client timeline"), std::string::npos);
  EXPECT_NE(out_.find("VM Completion File Detected."), std::string::npos);
  EXPECT_EQ(job_e2e::read_text(slot_ + "/tavri_finish_called"), "0\n");
}

TEST_F(RunJobCommand, RunsAJobFileWithItsGuestScript) {
  std::string dir = std::string(ORVANE_SOURCE_DIR) + "/examples/crash/";
  EXPECT_EQ(run("'" + dir + "vbox_job.xml' '" + dir + "guest.json'", out_), 194);
  EXPECT_NE(out_.find("new = 'aborted'"), std::string::npos);
  EXPECT_EQ(job_e2e::read_text(slot_ + "/tavri_finish_called"), "194\n");
}

}  // namespace
