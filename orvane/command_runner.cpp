// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/command_runner.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/error_numbers.h"
#include "orvane/vboxlogging.h"

#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif

extern char** environ;

namespace {

// ---- What differs between Linux and macOS ----

// A close-on-exec pipe whose ends are not standard descriptors (the
// child's file actions rewrite 0, 1 and 2).
bool open_pipe(int fds[2]) {
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

// What wakes a wait for the end of the command's output before its output
// is read as it comes. Linux reports the close of the pipe's last writer
// without being asked, and asking for nothing spares a wake for each
// write; macOS reports it only with POLLIN.
#if defined(__linux__)
constexpr short kEndOfOutput = 0;
#else
constexpr short kEndOfOutput = POLLIN;
#endif

// A descriptor that becomes readable when the child `pid` has ended, or
// -1 where the system offers none (the caller then checks the child at
// growing intervals). Linux: a pidfd; macOS: a kqueue watching the exit.
int open_exit_watch(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#elif defined(__APPLE__)
  int kq = kqueue();
  if (kq < 0) return -1;
  fcntl(kq, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
    close(kq);  // already gone (ESRCH): the first check finds it
    return -1;
  }
  return kq;
#else
  (void)pid;
  return -1;
#endif
}

// Whether the search for the program goes on after an exec failed with
// `err`, as the shell's search does. When nothing later starts, an EACCES
// met on the way is the error reported.
bool search_goes_on(int err) {
  return err == EACCES || err == ENOENT || err == ENOTDIR || err == ESTALE ||
         err == ENODEV || err == ETIMEDOUT;
}

int search_error(int last, bool denied) {
  return denied && search_goes_on(last) ? EACCES : last;
}

// Starts `argv` from the first of `paths` that runs, with standard input
// /dev/null and standard output and error on `out` (the line's "2>&1"), in
// a process group of its own, with default signal dispositions and nothing
// blocked (the caller may run an interval timer and block signals in
// threads). Returns 0 with the child in `pid`, or the errno value that
// kept it from starting.
#if defined(__linux__)
// vfork: the child borrows our memory until it execs, which spares the
// mapping and unmapping of a stack of its own that posix_spawn makes (a
// tenth of the call's CPU). So the child only makes system calls, on
// values prepared before, and leaves its error in `*err`.
[[noreturn]] void exec_child(const char* const* paths, char* const* argv,
                             char* const* envp, int out, volatile int* err) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  setpgid(0, 0);
  int in = open("/dev/null", O_RDONLY);
  if (in < 0 || (in != 0 && (dup2(in, 0) < 0 || close(in) < 0)) ||
      dup2(out, 1) < 0 || dup2(1, 2) < 0) {
    *err = errno;
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  bool denied = false;
  int last = ENOENT;
  for (; *paths; ++paths) {
    execve(*paths, argv, envp);
    last = errno;
    denied = denied || last == EACCES;
    if (!search_goes_on(last)) break;
  }
  *err = search_error(last, denied);
  _exit(127);
}

int start_child(const std::vector<const char*>& paths, char* const* argv,
                char* const* envp, int out, pid_t& pid) {
  // No handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int err = 0;
  pid = vfork();
  if (pid == 0) exec_child(paths.data(), argv, envp, out, &err);
  int vfork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return vfork_err;
  if (err != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  return 0;
}
#else
int start_child(const std::vector<const char*>& paths, char* const* argv,
                char* const* envp, int out, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  bool denied = false;
  int last = ENOENT;
  for (size_t i = 0; paths[i]; ++i) {
    last = posix_spawn(&pid, paths[i], &actions, &attr, argv, envp);
    denied = denied || last == EACCES;
    if (last == 0 || !search_goes_on(last)) break;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return last == 0 ? 0 : search_error(last, denied);
}
#endif

// ---- The rest is POSIX ----

std::string env_name(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

using steady = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// How long the end of a command alone is waited for before its output is
// read as it comes: a command that prints more than the pipe holds is
// blocked until then.
constexpr int kFirstWaitMs = 250;

// Waits for the process without blocking for ever on a stopped or
// unkillable child: SIGKILL has been sent when this is called.
void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Takes what is in the pipe now, without waiting for writers to finish: a
// child the command left behind may hold it open and keep writing. What
// the command itself wrote before it ended is all there.
void take_available(int fd, std::string& output) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) == 0) {
    if (n <= 0) return;
    size_t had = output.size();
    output.resize(had + static_cast<size_t>(n));
    ssize_t got;
    while ((got = read(fd, &output[had], static_cast<size_t>(n))) < 0 &&
           errno == EINTR) {
    }
    output.resize(had + static_cast<size_t>(got > 0 ? got : 0));
    return;
  }
  // No count of the bytes waiting: read without blocking, at most as much
  // as a full pipe holds several times over.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  char buf[4096];
  ssize_t got;
  size_t taken = 0;
  while (taken < (1u << 20) && (got = read(fd, buf, sizeof(buf))) > 0) {
    output.append(buf, static_cast<size_t>(got));
    taken += static_cast<size_t>(got);
  }
}

bool in(char c, const char* set) { return c != '\0' && strchr(set, c); }

}  // namespace

bool split_command_line(const std::string& line,
                        std::vector<std::string>& argv, std::string& why) {
  argv.clear();
  std::string word;
  bool in_word = false;  // a word has begun, perhaps as an empty ""
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\0') {
      why = "a NUL byte";
      return false;
    }
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() &&
                 in(line[i + 1], "\"\\$`")) {
        word += line[++i];
      } else if (c == '$' || c == '`') {
        why = std::string("an unescaped '") + c + "' in quotes";
        return false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) argv.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (in(c, "|&;<>()$`\\'*?[{\n") ||
               (!in_word && (c == '#' || c == '~'))) {
      why = c == '\n' ? std::string("a line break outside quotes")
                      : std::string("the character '") + c +
                            "' outside quotes";
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) {
    why = "an unterminated quote";
    return false;
  }
  if (in_word) argv.push_back(word);
  if (argv.empty()) {
    why = "no program";
    return false;
  }
  return true;
}

std::vector<std::string> environment_for_english_messages(
    const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::string lc_all;
  bool have_ctype = false;
  for (const auto& e : env) {
    std::string name = env_name(e);
    if (name == "LC_ALL") {
      lc_all = e.substr(e.find('=') + 1);
      continue;
    }
    if (name == "LANGUAGE" || name == "LC_MESSAGES") continue;
    if (name == "LC_CTYPE") have_ctype = true;
    out.push_back(e);
  }
  if (!lc_all.empty() && !have_ctype) out.push_back("LC_CTYPE=" + lc_all);
  out.push_back("LC_MESSAGES=C");
  return out;
}

// setenv and unsetenv replace the entries of `environ` (never a string in
// place), so the same pointers mean the same environment.
char* const* SHELL_RUNNER::environment() {
  size_t n = 0;
  bool same = true;
  for (char** e = environ; e && *e; ++e, ++n) {
    if (n >= seen_environ_.size() || seen_environ_[n] != *e) same = false;
  }
  if (same && n == seen_environ_.size() && !envp_.empty()) {
    return envp_.data();
  }
  seen_environ_.assign(environ, environ + n);
  env_strings_ = environment_for_english_messages(
      std::vector<std::string>(seen_environ_.begin(), seen_environ_.end()));
  envp_.clear();
  for (auto& e : env_strings_) envp_.push_back(&e[0]);
  envp_.push_back(nullptr);
  paths_program_.clear();  // the PATH may have changed
  return envp_.data();
}

// The places to try for `program`: itself when it names a directory,
// else each directory of the command's PATH ("" for the working
// directory), as the shell looks. Kept while the program and the
// environment stay.
const std::vector<const char*>& SHELL_RUNNER::program_paths(
    const std::string& program) {
  if (!paths_program_.empty() && program == paths_program_) return path_ptrs_;
  std::string path = "/usr/bin:/bin";  // the shell's default
  for (const auto& e : env_strings_) {
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  }
  paths_program_ = program;
  paths_.clear();
  if (program.find('/') != std::string::npos) {
    paths_.push_back(program);
  } else {
    size_t start = 0;
    for (;;) {
      size_t end = path.find(':', start);
      std::string dir = path.substr(start, end - start);
      paths_.push_back(dir.empty() ? program : dir + "/" + program);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  path_ptrs_.clear();
  for (const auto& p : paths_) path_ptrs_.push_back(p.c_str());
  path_ptrs_.push_back(nullptr);
  return path_ptrs_;
}

int SHELL_RUNNER::run(const std::string& command_line, std::string& output,
                      unsigned int timeout) {
  output.clear();
  exit_status_ = 0;
  std::vector<std::string>& args = args_;
  std::vector<char*>& argv = argv_;
  // The state query is the same line every second: read once.
  if (argv.empty() || command_line != args_line_) {
    args_line_.clear();
    argv.clear();
    std::string why;
    if (!split_command_line(command_line, args, why)) {
      vboxlog_msg("Refused to run a command line with %s: %s", why.c_str(),
                  command_line.c_str());
      return ERR_INVALID_PARAMETER;
    }
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    args_line_ = command_line;
  }

  int fds[2];
  if (!open_pipe(fds)) return ERR_FOPEN;

  pid_t pid = -1;
  char* const* envp = environment();
  int rc = start_child(program_paths(args[0]), argv.data(), envp, fds[1], pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    if (rc == EAGAIN || rc == ENOMEM) return ERR_FOPEN;
    vboxlog_msg("Could not start %s (%s): %s", argv[0], strerror(rc),
                command_line.c_str());
    errno = rc;
    return ERR_EXEC;
  }

  // Most commands print less than the pipe holds and close it as they
  // end: the close is then the one event waited for, and their output is
  // taken from the pipe after it. A watch on the process is opened only
  // for a command that closes its output before it ends (or has not quite
  // ended when woken), or that outlasts a first wait: that one may be
  // blocked on a full pipe or have left a child holding it, and from then
  // on the pipe is read as it fills.
  auto start = steady::now();
  auto deadline = start + std::chrono::seconds(timeout);
  auto read_from = start + std::chrono::milliseconds(kFirstWaitMs);
  int watch = -1;
  bool watching = false;  // the watch is open, or the system has none
  bool reading = false;   // the pipe is read as it fills
  int status = 0;
  bool exited = false;
  bool pipe_open = true;
  int check_ms = 1;  // without a watch: pause between exit checks
  int result = 0;
  char buf[16384];
  for (;;) {
    auto now = steady::now();
    if (timeout && now >= deadline) {
      kill(-pid, SIGKILL);
      vboxlog_msg("Command given up after %u s without an answer: %s",
                  timeout, command_line.c_str());
      result = ERR_TIMEOUT;
      break;
    }
    if (!reading && now >= read_from) {
      if (pipe_open) take_available(fds[0], output);  // room for a writer
      reading = true;
    }
    if (!watching && (reading || !pipe_open)) {
      watch = open_exit_watch(pid);
      watching = true;
    }
    bool checking = watching && watch < 0;
    auto until = timeout ? deadline : steady::time_point::max();
    if (!reading) until = std::min(until, read_from);
    if (checking) until = std::min(until, now + ms(check_ms));
    int wait_ms = -1;
    if (until != steady::time_point::max()) {
      // Rounded up, so that the wait never ends just before its time;
      // long waits in steps of an hour.
      wait_ms = static_cast<int>(std::min<long long>(
          std::chrono::ceil<ms>(until - now).count(), 3600 * 1000));
    }
    struct pollfd p[2];
    nfds_t n = 0;
    int watch_at = -1;
    if (pipe_open) {
      p[n++] = {fds[0], static_cast<short>(reading ? POLLIN : kEndOfOutput), 0};
    }
    if (watch >= 0) {
      watch_at = static_cast<int>(n);
      p[n++] = {watch, POLLIN, 0};
    }
    int ready = poll(p, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot wait on the descriptors: fall back to checking the child.
      pipe_open = false;
      if (watch >= 0) close(watch);
      watch = -1;
      watching = true;
      reading = true;
      continue;
    }
    bool closed_now = false;
    if (pipe_open && p[0].revents) {
      ssize_t got = 1;
      if (p[0].revents & POLLIN) {
        got = read(fds[0], buf, sizeof(buf));
        if (got > 0) output.append(buf, static_cast<size_t>(got));
      } else {
        // Every writer is gone (or the pipe failed): what it holds is all
        // there is.
        take_available(fds[0], output);
        got = 0;
      }
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        pipe_open = false;
        closed_now = true;
      }
    }
    // The call ends with the command, not with the pipe: a child it left
    // behind may keep writing to the pipe, and its output is not the
    // command's. A command that closed its output is still watched.
    bool ended = watch_at >= 0 && p[watch_at].revents;
    if (!ended && !closed_now && !checking) continue;
    if (checking && check_ms < 100 && (ready == 0 || !pipe_open)) {
      check_ms *= 2;
    }
    pid_t waited = waitpid(pid, &status, WNOHANG);
    // ECHILD: with SIGCHLD ignored the system reaps the command itself.
    if (waited == pid || (waited < 0 && errno == ECHILD)) {
      if (waited < 0) status = 0;
      exited = true;
      if (pipe_open) take_available(fds[0], output);
      break;
    }
    if (ended) {
      // The watch says it ended, yet it cannot be reaped (a tracer holds
      // it): no use waking on the watch again, look at intervals instead.
      close(watch);
      watch = -1;
    }
  }
  if (watch >= 0) close(watch);
  close(fds[0]);
  if (!exited) reap(pid);
  if (exited && WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    vboxlog_msg("Command killed by signal %d (%s): %s", sig, strsignal(sig),
                command_line.c_str());
    return ERR_CAUGHT_SIGNAL;
  }
  if (exited && WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
  return result;
}
