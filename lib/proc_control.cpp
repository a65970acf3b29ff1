// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/proc_control.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/time_util.h"

extern char** environ;

namespace {

constexpr size_t kMaxCommandLine = 1023;

// `seen` starts with the root pid and is kept apart from `out`, so a cycle back to the root does
// not list it as its own descendant. With 5 -> 6, 7 and 6 -> 8, root 5 gives 6, 8, 7.
void add_descendants(const PROC_MAP& pm, int pid, std::vector<int>& out,
                     std::vector<int>& seen) {
  auto it = pm.find(pid);
  if (it == pm.end()) return;
  for (int child : it->second.children) {
    // A table read while processes come and go can hold a cycle.
    bool known = false;
    for (int s : seen) {
      if (s == child) {
        known = true;
        break;
      }
    }
    if (known) continue;
    seen.push_back(child);
    out.push_back(child);
    add_descendants(pm, child, out, seen);
  }
}

// Whether a process collected earlier is still around. Our own children are
// asked with waitpid (which also reaps one that has ended); any other
// descendant with kill(pid, 0).
bool still_alive(int pid) {
  pid_t r = waitpid(pid, nullptr, WNOHANG);
  if (r == 0) return true;
  // Reaping uses up the exit status: a later get_exit_status for this child returns ERR_NOT_FOUND.
  if (r > 0) return false;
  if (errno == ECHILD) return process_exists(pid);
  return false;
}

int spawn_and_wait(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return ERR_INVALID_PARAMETER;
  const std::string& file = args[0];
  size_t slash = file.rfind('/');
  std::string arg0 = slash == std::string::npos ? file : file.substr(slash + 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (size_t i = 1; i < args.size(); i++) {
    argv.push_back(const_cast<char*>(args[i].c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid;
  // The argv pointers borrow from `args` and `arg0`, which both outlive this call. A failure comes
  // back as the result, not through errno.
  int err = posix_spawnp(&pid, file.c_str(), nullptr, nullptr, argv.data(),
                         environ);
  if (err) return err;
  int status = 0;
  while (waitpid(pid, &status, WUNTRACED) < 0) {
    if (errno != EINTR) return errno;
  }
  return status;
}

}  // namespace

bool process_exists(int pid) {
  if (pid <= 0) return false;
  // An ended child that has not been reaped still counts as existing here, which is why
  // still_alive tries waitpid first.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

int kill_program(int pid) {
  if (pid <= 0) return ERR_INVALID_PARAMETER;
  if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
  return ERR_KILL_OR_TERMINATEPROCESS;
}

int get_exit_status(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ERR_NOT_FOUND;
  }
  return status;
}

int suspend_or_resume_process(int pid, bool resume) {
  if (pid <= 0) return ERR_INVALID_PARAMETER;
  if (kill(pid, resume ? SIGCONT : SIGSTOP)) return ERR_KILL_OR_TERMINATEPROCESS;
  return 0;
}

int get_descendants(int pid, std::vector<int>& out) {
  out.clear();
  PROC_MAP pm;
  int retval = procinfo_setup(pm);
  if (retval) return retval;
  std::vector<int> seen{pid};
  add_descendants(pm, pid, out, seen);
  return 0;
}

// This process is not in the list. If the table cannot be read the list is empty and nothing is
// signalled.
void suspend_or_resume_descendants(bool resume) {
  std::vector<int> descendants;
  get_descendants(getpid(), descendants);
  for (int pid : descendants) suspend_or_resume_process(pid, resume);
}

void kill_descendants(int child_pid) {
  std::vector<int> descendants;
  // Collected before any signal is sent: once child_pid ends, its own children get another parent,
  // and a walk from this process might no longer reach them.
  get_descendants(getpid(), descendants);
  if (child_pid == 0) {
    for (int pid : descendants) kill(pid, SIGTERM);
    return;
  }
  if (child_pid > 0) kill(child_pid, SIGTERM);
  for (int i = 0; i < 10; i++) {
    bool any = false;
    for (int pid : descendants) {
      if (still_alive(pid)) {
        any = true;
        break;
      }
    }
    if (!any) return;
    tavri_sleep(1);
  }
  for (int pid : descendants) kill(pid, SIGTERM);
  get_descendants(getpid(), descendants);
  for (int pid : descendants) kill(pid, SIGTERM);
}

int process_priority_value(int level) {
  switch (level) {
    case 1: return 19;
    case 2: return 10;
    case 3: return 0;
    case 4: return -10;
    case 5: return -16;
    default: return 0;
  }
}

int parse_command_line(const char* cmdline, std::vector<std::string>& args) {
  args.clear();
  if (strlen(cmdline) > kMaxCommandLine) return ERR_BUFFER_OVERFLOW;
  const char* p = cmdline;
  for (;;) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    if (!*p) return 0;
    // Quotes count only at the start of an argument: a"b c" splits into a"b and c", while "a"b
    // gives a and b. A backslash before a quote stays in the argument, and "" gives an empty one.
    if (*p == '"' || *p == '\'') {
      char quote = *p++;
      const char* start = p;
      while (*p && !(*p == quote && p[-1] != '\\')) p++;
      args.emplace_back(start, p - start);
      if (*p) p++;  // the closing quote; an unclosed one runs to the end
    } else {
      const char* start = p;
      while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
      args.emplace_back(start, p - start);
    }
  }
}

int callPosixSpawn(const char* cmdline) {
  std::vector<std::string> args;
  int retval = parse_command_line(cmdline, args);
  if (retval) return retval;
  return spawn_and_wait(args);
}

int callPosixSpawn(const std::vector<std::string>& args) {
  return spawn_and_wait(args);
}

int tavri_calling_thread_cpu_time(double& t) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru)) return ERR_GETRUSAGE;
  // RUSAGE_SELF covers all threads of the process. User time of 1 s 250000 us plus system time of
  // 500000 us gives 1.75.
  t = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
      ru.ru_stime.tv_usec / 1e6;
  return 0;
}

bool tavri_is_finite(double x) { return std::isfinite(x); }
