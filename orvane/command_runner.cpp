#include "orvane/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/error_numbers.h"

extern char** environ;

namespace {

std::string env_name(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

using steady = std::chrono::steady_clock;

// Waits for the process without blocking for ever on a stopped or
// unkillable child: SIGKILL has been sent when this is called.
void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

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

int SHELL_RUNNER::run(const std::string& command_line, std::string& output,
                      unsigned int timeout) {
  output.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ERR_FOPEN;

  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) env_strings.push_back(*e);
  env_strings = environment_for_english_messages(env_strings);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  std::string line = command_line + " 2>&1";
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, &line[0], nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  // The caller may run an interval timer and block signals in threads;
  // the command starts with default dispositions and nothing blocked.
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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, sh, &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;  // posix_spawn reports its error instead of setting errno
    return ERR_FOPEN;
  }

  auto deadline = steady::now() + std::chrono::seconds(timeout);
  bool exited = false;
  bool pipe_open = true;
  int idle_ms = 1;  // pause between exit checks once the pipe is closed
  int result = 0;
  char buf[4096];
  for (;;) {
    int wait_ms = 200;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - steady::now())
                      .count();
      if (left <= 0) {
        kill(-pid, SIGKILL);
        result = ERR_TIMEOUT;
        break;
      }
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    // The call ends with the command, not with the pipe: a child it left
    // behind may keep writing to the pipe, and its output is not the
    // command's. A command that closed its output is still watched.
    // ECHILD: with SIGCHLD ignored the system reaps the command itself.
    pid_t waited = waitpid(pid, nullptr, WNOHANG);
    if (waited == pid || (waited < 0 && errno == ECHILD)) {
      exited = true;
      if (pipe_open) {
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ssize_t got;
        while ((got = read(fds[0], buf, sizeof(buf))) > 0) {
          output.append(buf, static_cast<size_t>(got));
        }
      }
      break;
    }
    if (!pipe_open) {
      if (idle_ms < wait_ms) wait_ms = idle_ms;
      poll(nullptr, 0, wait_ms);
      if (idle_ms < 100) idle_ms *= 2;
      continue;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno != EINTR) pipe_open = false;
      continue;
    }
    if (n == 0) continue;
    ssize_t got = read(fds[0], buf, sizeof(buf));
    if (got > 0) {
      output.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipe_open = false;  // every writer is gone, or the pipe failed
    }
  }
  close(fds[0]);
  if (!exited) reap(pid);
  return result;
}
