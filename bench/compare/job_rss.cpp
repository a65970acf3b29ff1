// SPDX-License-Identifier: LGPL-3.0-or-later
// The peak resident memory of a whole job: orvane run by the client double
// on the sample that completes, under the VirtualBox double, against an
// empty C++ program. Each runs under this program as "orvane-peak-rss",
// which notes the peak of its child itself (not of the child's children).
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/compare/compare.h"

namespace {

std::string self_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  return self;
}

// Runs `argv` and waits; its exit status, or -1.
int run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the wrapper wrote: the sampled peak of its child alone, or
// (`with_children`) the exact peak over the child and its children.
long read_kib(const std::string& path, bool with_children) {
  long own = -1, all = -1;
  if (FILE* f = fopen(path.c_str(), "r")) {
    if (fscanf(f, "%ld %ld", &own, &all) != 2) own = all = -1;
    fclose(f);
  }
  return with_children ? all : own;
}

std::string mib(long kib) { return format_number(kib / 1024.0, 2) + " MiB"; }

}  // namespace

// VmHWM of a running process in KiB; -1 once it is gone.
long high_water_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long kib = -1;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

int peak_rss_wrapper(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  // The client double stops, continues and ends the task with signals.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_IGN);
  // The program's own high-water mark, read every 10 ms while it runs: the
  // children's figure would be that of the largest VBoxManage it waited
  // for. The mark only grows, so only a peak in its last 10 ms is missed.
  long peak = 0;
  int status = 0;
  for (;;) {
    long kib = high_water_kib(pid);
    if (kib > peak) peak = kib;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    struct timespec ten_ms = {0, 10000000};
    nanosleep(&ten_ms, nullptr);
  }
  // Also the exact peak over the child and all it waited for: the
  // figure for a program that starts none.
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  if (const char* out = getenv("ORVANE_PEAK_RSS_FILE")) {
    if (FILE* f = fopen(out, "w")) {
      fprintf(f, "%ld %ld\n", peak, ru.ru_maxrss);
      fclose(f);
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void job_rows(const RUN_SIZE&, std::vector<ROW>& rows) {
  char tmpl[] = "/tmp/orvane_compare_job.XXXXXX";
  std::string root = mkdtemp(tmpl);
  const std::string src = ORVANE_SOURCE_DIR, bin = ORVANE_BINARY_DIR;
  std::string wrapper = root + "/orvane-peak-rss";
  mkdir((root + "/home").c_str(), 0755);
  mkdir((root + "/bin").c_str(), 0755);
  if (symlink(self_path().c_str(), wrapper.c_str()) != 0 ||
      symlink((src + "/testbed/vboxmanage/VBoxManage").c_str(),
              (root + "/bin/VBoxManage").c_str()) != 0) {
    perror("symlink");
  }
  const std::string sample = src + "/examples/completes";
  const std::string rss_file = root + "/peak_kib";
  setenv("ORVANE_PEAK_RSS_FILE", rss_file.c_str(), 1);

  run({wrapper, bin + "/bench/empty_program"});
  long empty = read_kib(rss_file, true);
  unlink(rss_file.c_str());

  std::string path = root + "/bin:" + getenv("PATH");
  int status = run({bin + "/testbed/client/tavri_client_double", "--slot", root + "/slot",
                    "--json", root + "/client.json", "--timeline", root + "/timeline",
                    "--time-limit", "300", "-e", "env PATH " + path,
                    "-e", "env VBOX_USER_HOME " + root + "/home",
                    "-e", "env VBOXDOUBLE_SCENARIO " + sample + "/guest.json",
                    "-e", "copy vbox_job.xml " + sample + "/vbox_job.xml",
                    "-e", "copy vm_image.vdi " + sample + "/vm_image.vdi",
                    "--", wrapper, bin + "/orvane"});
  long job = read_kib(rss_file, false);
  unsetenv("ORVANE_PEAK_RSS_FILE");

  ROW row;
  row.measure = "peak RSS of a whole job (sample 'completes'; ref.: empty C++ program)";
  row.orvane = job > 0 ? mib(job) : "failed";
  row.reference = empty > 0 ? mib(empty) : "failed";
  row.ratio = job > 0 && empty > 0 ? format_number(double(job) / empty, 3) : "-";
  row.goal = "≤ 4 MiB";
  row.met = status == 0 && job > 0 && job <= 4096;
  rows.push_back(row);
  std::string cmd = "rm -rf '" + root + "'";
  if (system(cmd.c_str()) != 0) perror("rm");
}
