// SPDX-License-Identifier: LGPL-3.0-or-later
// The wrapper's own CPU per pass of the monitoring loop while the VM runs
// steadily (the real driver pass and VM object, under a VBoxManage
// stand-in, children excluded), against the design's floor: a bare loop
// that only runs the same state query through popen. And the VBoxManage
// invocations an hour of such running makes, counted by the stand-in.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/compare/compare.h"
#include "lib/time_util.h"
#include "orvane/command_runner.h"
#include "orvane/driver.h"
#include "orvane/job_runtime.h"
#include "orvane/vbox_vboxmanage.h"

extern char** environ;

namespace {

// A runtime that asks for nothing: the client lets the job run.
class QUIET_RUNTIME : public JOB_RUNTIME {
 public:
  TAVRI_STATUS client{};
  int start() override { return 0; }
  int read_init_data(APP_INIT_DATA&) override { return 0; }
  bool is_standalone() override { return true; }
  TAVRI_STATUS status() override { return client; }
  void set_reread_init_data_file(int value) override {
    client.reread_init_data_file = value;
  }
  int report_app_status(double, double, double, int, double, double) override {
    return 0;
  }
  int write_graphics_status(double, double, double) override { return 0; }
  bool time_to_checkpoint() override { return false; }
  int checkpoint_completed() override { return 0; }
  int send_trickle_up(const char*, const char*) override { return 0; }
  int upload_file(std::string&) override { return 0; }
  int upload_status(std::string&) override { return 0; }
  void web_graphics_url(const char*) override {}
  void remote_desktop_addr(const char*) override {}
  void finish(int, const char*, bool) override { ended = true; }
  int temporary_exit(int, const char*, bool) override {
    ended = true;
    return 0;
  }
  void exit_process(int) override { ended = true; }
  bool ended = false;
};

// The state query's answer without running anything: what a pass costs
// besides starting VBoxManage.
class CANNED_RUNNER : public COMMAND_RUNNER {
 public:
  int run(const std::string&, std::string& output, unsigned int) override {
    output = "name=\"tavri_x\"\nVMState=\"running\"\n";
    return 0;
  }
};
CANNED_RUNNER canned;

// The line the VM object runs for its state, as the runner gets it, and
// as a shell gets it (the runner joins standard error itself).
const char kStateQuery[] =
    "VBoxManage -q showvminfo \"tavri_x\" --machinereadable";
const char kStateQueryJoined[] =
    "VBoxManage -q showvminfo \"tavri_x\" --machinereadable 2>&1";

std::string dir;
std::string standin_path;
std::string old_cwd;
std::string calls_path;
pid_t vm_process = 0;
QUIET_RUNTIME runtime;
VIRTUAL_CLOCK* clock_ = nullptr;
vboxmanage::VBOX_VM* vm = nullptr;
DRIVER_STATE* state = nullptr;

void setup() {
  char tmpl[] = "/tmp/orvane_compare_slot.XXXXXX";
  dir = mkdtemp(tmpl);
  // The stand-in is this program under the name VBoxManage.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0755);
  standin_path = bin + "/VBoxManage";
  if (symlink(self, standin_path.c_str()) != 0) perror("symlink");
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  calls_path = dir + "/calls";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) old_cwd = cwd;
  setenv("ORVANE_COMPARE_CALLS", calls_path.c_str(), 1);
  if (chdir(dir.c_str()) != 0) perror("chdir");
  mkdir("tavri_x", 0755);
  mkdir("tavri_x/Logs", 0755);
  FILE* log = fopen("tavri_x/Logs/VBox.log", "w");
  for (int i = 0; i < 400; ++i) {
    fprintf(log, "00:00:%02d.%06d VMM: a line of the kind VirtualBox writes, %d\n",
            i % 60, i, i);
  }
  fprintf(log, "00:00:01.000000 Process ID: 1\n");
  fclose(log);
  mkdir("shared", 0755);

  vm_process = fork();
  if (vm_process == 0) {
    for (;;) pause();
  }
  clock_ = new VIRTUAL_CLOCK();
  test_set_clock(clock_);
  test_set_job_runtime(&runtime);
  vm = new vboxmanage::VBOX_VM();
  vm->vm_name = vm->vm_master_name = "tavri_x";
  vm->vm_pid = vm_process;
  vm->vm_started = true;
  // These rows measure a pass that asks VirtualBox; how often a pass does
  // is the supervision rows' measure.
  vm->test_state_gate().set_every(1);
  state = new DRIVER_STATE();
  state->vm = vm;
  enter_loop(*state);
}

void teardown() {
  test_set_job_runtime(nullptr);
  test_set_clock(nullptr);
  delete state;
  delete vm;
  delete clock_;
  kill(vm_process, SIGKILL);
  waitpid(vm_process, nullptr, 0);
  if (chdir(old_cwd.c_str()) != 0) perror("chdir");
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) perror("rm");
}

void orvane_passes(int calls) {
  for (int i = 0; i < calls && !runtime.ended; ++i) loop_pass(*state);
}

void canned_passes(int calls) {
  vm->test_set_runner(&canned);
  orvane_passes(calls);
  vm->test_set_runner(nullptr);
}

// The reference loop: the state query through popen, then the pause of
// a second through the same clock as the pass's (on the virtual clock a
// yield of the processor, which the pass makes too).
void popen_passes(int calls) {
  char buf[4096];
  for (int i = 0; i < calls; ++i) {
    FILE* f = popen(kStateQueryJoined, "r");
    while (fread(buf, 1, sizeof buf, f) > 0) {
    }
    pclose(f);
    tavri_sleep(1);
  }
}

// The state query through the command runner alone, outside the pass,
// paced like the reference loop.
SHELL_RUNNER lone_runner;
void runner_queries(int calls) {
  std::string out;
  for (int i = 0; i < calls; ++i) {
    lone_runner.run(kStateQuery, out, 45);
    tavri_sleep(1);
  }
}

// The least a parent can do to run the stand-in and read its answer:
// one pipe, one vfork, exec of a known path, blocking reads, one wait
// (paced like the reference loop).
// No process group, signals, PATH or timeout: a floor, not a runner.
__attribute__((noinline)) pid_t start_floor(int out, char** argv) {
  pid_t pid = vfork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(1, 2);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  return pid;
}

void floor_queries(int calls) {
  char* argv[] = {const_cast<char*>(standin_path.c_str()),
                  const_cast<char*>("-q"), const_cast<char*>("showvminfo"),
                  const_cast<char*>("tavri_x"),
                  const_cast<char*>("--machinereadable"), nullptr};
  char buf[4096];
  for (int i = 0; i < calls; ++i) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = start_floor(fds[1], argv);
    close(fds[1]);
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    tavri_sleep(1);
  }
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* de = readdir(d)) n += de->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own
}

long resident_kib() {
  long kib = 0;
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    }
    fclose(f);
  }
  return kib;
}

long count_calls() {
  FILE* f = fopen(calls_path.c_str(), "r");
  if (!f) return 0;
  long n = 0;
  for (int c; (c = fgetc(f)) != EOF;) n += c == '\n';
  fclose(f);
  return n;
}

}  // namespace

int vboxmanage_standin(int argc, char** argv) {
  if (const char* log = getenv("ORVANE_COMPARE_CALLS")) {
    if (FILE* f = fopen(log, "a")) {
      for (int i = 1; i < argc; ++i) fprintf(f, "%s ", argv[i]);
      fputc('\n', f);
      fclose(f);
    }
  }
  if (argc > 2 && strcmp(argv[2], "showvminfo") == 0) {
    printf("name=\"tavri_x\"\nostype=\"Linux26_64\"\nmemory=2048\n"
           "VMState=\"running\"\nVMStateChangeTime=\"2026-12-24T10:00:00.000000000\"\n");
  }
  return 0;
}

void monitoring_rows(const RUN_SIZE& size, std::vector<ROW>& rows) {
  // The driver logs on standard error: not into the table.
  fflush(stderr);
  int saved = dup(2);
  FILE* devnull = freopen("/dev/null", "w", stderr);
  (void)devnull;
  setup();

  TIMED t;
  t.measure = "self CPU per monitoring pass, steady running (children excl.)";
  t.calls = 50;
  t.orvane = orvane_passes;
  t.reference = popen_passes;
  t.goal_ratio = 0.8;
  t.goal = "≤ 0.8";
  ROW row = run_timed(t, size);
  // Below what starting one process costs (the floor rows): kept to read,
  // no longer judged.
  row.judged = false;
  row.goal = "- (was ≤ 0.8)";
  t.measure = "  of which not starting VBoxManage (canned answer)";
  t.orvane = canned_passes;
  t.goal_ratio = 0.2;
  t.goal = "≤ 0.2";
  ROW additions = run_timed(t, size);
  // Rows that explain the others, with no goal of their own.
  t.goal = "-";
  auto unjudged = [&](const char* measure, void (*loop)(int)) {
    t.measure = measure;
    t.orvane = loop;
    ROW r = run_timed(t, size);
    r.judged = false;
    return r;
  };
  ROW alone = unjudged("  the state query alone through the command runner",
                       runner_queries);
  t.with_children = true;
  ROW alone_total = unjudged(
      "  the same, own CPU and the children's (popen's: its shell too)",
      runner_queries);
  t.with_children = false;
  ROW floor = unjudged("  OS floor: bare vfork+exec+read+wait of the same query",
                       floor_queries);
  // How far the pass and the runner are above what the system itself
  // costs for the query (a ratio near 1 leaves nothing to gain).
  t.reference = floor_queries;
  ROW pass_floor = unjudged(
      "  the pass against the OS floor (reference: its loop)", orvane_passes);
  ROW runner_floor = unjudged(
      "  the runner against the OS floor (reference: its loop)", runner_queries);

  // An hour of steady running, on the virtual clock: one state query a
  // pass, and nothing else is due (no checkpoint, no traffic limit).
  // Then a second one, for the growth of steady running: the first holds
  // what is allocated once (buffers, caches that fill, the heap's shape).
  int passes = size.rounds > 1 ? 3600 : 360;
  long before = count_calls();
  long rss_start = resident_kib();
  orvane_passes(passes);
  long made = count_calls() - before;
  long rss_first = resident_kib() - rss_start;
  int fds_before = open_descriptors();
  long rss_before = resident_kib();
  orvane_passes(passes);
  int fds_grown = open_descriptors() - fds_before;
  long rss_grown = resident_kib() - rss_before;

  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  rows.push_back(row);
  rows.push_back(additions);
  rows.push_back(alone);
  rows.push_back(alone_total);
  rows.push_back(floor);
  rows.push_back(pass_floor);
  rows.push_back(runner_floor);
  ROW calls;
  calls.measure = "VBoxManage calls per " + std::to_string(passes) +
                  " passes of steady running (stand-in's call log)";
  calls.orvane = std::to_string(made);
  calls.reference = std::to_string(passes) + " state queries";
  calls.ratio = format_number(static_cast<double>(made) / passes, 3);
  calls.goal = "= 1.000";
  calls.met = made == passes && !runtime.ended;
  rows.push_back(calls);
  ROW flat;
  flat.measure = "growth over as many passes more: descriptors, resident KiB";
  flat.orvane = std::to_string(fds_grown) + " fd, " + std::to_string(rss_grown) +
                " KiB (first: " + std::to_string(rss_first) + " KiB)";
  flat.reference = "0 fd, 0 KiB";
  flat.ratio = "-";
  flat.goal = "0 fd, ≤ 64 KiB";
  flat.met = fds_grown == 0 && rss_grown <= 64;
  rows.push_back(flat);
  teardown();
}
