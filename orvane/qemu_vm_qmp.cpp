// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/qemu_vm_qmp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/error_numbers.h"

namespace {

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int remaining_ms(double deadline) {
  double left = deadline - seconds_now();
  if (left <= 0) return 0;
  // The added 1 keeps a rest below a millisecond from turning into 0, which callers take as
  // expired: 0.0004 s gives 1, 0.25 s gives 251.
  return static_cast<int>(left * 1000) + 1;
}

// In a freshly forked child: the signal set-up of this process (blocked
// SIGALRM, ignored signals) must not reach QEMU.
void reset_signals_in_child() {
  // exec resets caught signals by itself but keeps the mask and the ignored ones. sigaction
  // refuses SIGKILL and SIGSTOP, and the loop passes over that.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
}

// In a freshly forked child of `parent`: the child is killed when the
// parent ends, however it ends, so that no QEMU (nor qemu-img) runs on
// unwatched after orvane is killed. Linux only (the signal comes when the
// forking thread ends: every QEMU is started from the main thread).
// Elsewhere a QEMU that outlives a killed run is ended by the next run's
// stale-VM removal.
void end_with_parent(pid_t parent) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the setting took hold.
  if (getppid() != parent) _exit(127);
#else
  (void)parent;
#endif
}

// Forks `argv` into a session of its own (out of the reach of signals to
// our process group, yet ended with us), standard input from `in`, output
// and error to `out`, and `keep_fd` (above 2, or -1) left open for it. The
// child's pid, or -1.
pid_t fork_session(const std::vector<std::string>& argv, int in, int out,
                   int keep_fd) {
  std::vector<std::string> args = argv;
  std::vector<char*> v;
  for (auto& a : args) v.push_back(&a[0]);
  v.push_back(nullptr);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here: other threads may hold locks.
    setsid();
    reset_signals_in_child();
    end_with_parent(parent);
    if (in >= 0) dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (keep_fd > 2) fcntl(keep_fd, F_SETFD, 0);
    execvp(v[0], v.data());
    _exit(127);
  }
  return child;
}

}  // namespace

std::string qemu_option_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// ---- QMP ----

QMP_CLIENT::~QMP_CLIENT() { close(); }

void QMP_CLIENT::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Half a line from the old connection must not be joined to the first line of the next one.
  buffer_.clear();
}

int QMP_CLIENT::connect(const std::string& path, double timeout) {
  close();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero that memset left: with Linux's 108-byte sun_path,
  // 107 bytes is the longest path accepted.
  if (path.size() >= sizeof addr.sun_path) return ERR_CONNECT;
  memcpy(addr.sun_path, path.c_str(), path.size());

  fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd_ < 0) return ERR_CONNECT;
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  // macOS has no MSG_NOSIGNAL: a QEMU gone mid-command must not kill us.
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr)) {
    close();
    return ERR_CONNECT;
  }
  // From here send and recv return EAGAIN instead of blocking, so that waiting happens in poll,
  // where the deadline applies.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

  // Greeting and negotiation share one budget: if the greeting takes 2 of 5 seconds, the command
  // gets the remaining 3.
  double deadline = seconds_now() + timeout;
  nlohmann::json greeting;
  int rc = read_message(greeting, deadline - seconds_now());
  if (rc) {
    close();
    return rc;
  }
  if (!greeting.is_object() || !greeting.contains("QMP")) {
    close();
    return ERR_READ;
  }
  nlohmann::json result;
  std::string error;
  // QMP accepts no ordinary command until this one has been answered.
  rc = execute("qmp_capabilities", nullptr, result, error,
               deadline - seconds_now());
  if (rc) close();
  return rc;
}

int QMP_CLIENT::send_line(const std::string& line, double timeout) {
  double deadline = seconds_now() + timeout;
  size_t sent = 0;
  while (sent < line.size()) {
#ifdef MSG_NOSIGNAL
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
#else
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, 0);
#endif
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return ERR_WRITE;
    }
    struct pollfd p = {fd_, POLLOUT, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0) return ERR_TIMEOUT;
    // The result can be ignored: the next send shows whether there is room, and remaining_ms shows
    // whether time ran out.
    poll(&p, 1, ms);
  }
  return 0;
}

int QMP_CLIENT::read_message(nlohmann::json& message, double timeout) {
  double deadline = seconds_now() + timeout;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
      // With exceptions turned off, malformed JSON comes back as a discarded value.
      message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_discarded()) return ERR_READ;
      return 0;
    }
    // A QEMU that talks without end is not answering either.
    if (buffer_.size() > (16u << 20)) return ERR_READ;
    char chunk[8192];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return ERR_READ;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return ERR_READ;
    }
    struct pollfd p = {fd_, POLLIN, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0) return ERR_TIMEOUT;
    poll(&p, 1, ms);
  }
}

int QMP_CLIENT::execute(const std::string& command,
                        const nlohmann::json& arguments,
                        nlohmann::json& result, std::string& error,
                        double timeout) {
  if (fd_ < 0) return ERR_WRITE;
  double deadline = seconds_now() + timeout;
  nlohmann::json request = {{"execute", command}};
  // Null leaves the key out altogether, as in {"execute":"qmp_capabilities"}.
  if (!arguments.is_null()) request["arguments"] = arguments;
  int rc = send_line(request.dump() + "\n", timeout);
  if (rc) return rc;
  for (;;) {
    nlohmann::json message;
    rc = read_message(message, deadline - seconds_now());
    if (rc) return rc;
    if (!message.is_object() || message.contains("event")) continue;
    auto ret = message.find("return");
    if (ret != message.end()) {
      result = *ret;
      return 0;
    }
    auto err = message.find("error");
    if (err != message.end()) {
      // Stands when the answer carries no readable "desc".
      error = "QMP error";
      if (err->is_object()) {
        auto desc = err->find("desc");
        if (desc != err->end() && desc->is_string()) {
          error = desc->get<std::string>();
        }
      }
      return ERR_INVALID_PARAMETER;
    }
  }
}

// ---- Processes ----

int qemu_spawn(const std::vector<std::string>& argv,
               const std::string& log_path, int& pid, int keep_fd) {
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644);
  if (log < 0) return ERR_FOPEN;
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0) {
    ::close(log);
    return ERR_FOPEN;
  }
  pid_t child = fork_session(argv, null_in, log, keep_fd);
  ::close(log);
  ::close(null_in);
  if (child < 0) return ERR_FORK;
  pid = child;
  return 0;
}

int qemu_run_bounded(const std::vector<std::string>& argv, double timeout,
                     const std::string& stop_text, std::string& output,
                     int& status) {
  status = 0;
  int fds[2];
  if (pipe(fds)) return ERR_FORK;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t child = fork_session(argv, null_in, fds[1], -1);
  ::close(fds[1]);
  if (null_in >= 0) ::close(null_in);
  if (child < 0) {
    ::close(fds[0]);
    return ERR_FORK;
  }
  double deadline = seconds_now() + timeout;
  bool killed = false;
  for (;;) {
    if (!killed && !stop_text.empty() &&
        output.find(stop_text) != std::string::npos) {
      kill(child, SIGKILL);
      killed = true;
    }
    int ms = remaining_ms(deadline);
    if (ms == 0 && !killed) {
      kill(child, SIGKILL);
      killed = true;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, killed ? 1000 : ms);
    if (ready <= 0) {
      if (killed) break;  // output ends with the process; don't wait on it
      continue;
    }
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      if (output.size() < (1u << 20)) output.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno != EINTR && errno != EAGAIN) break;
  }
  ::close(fds[0]);
  if (!killed && waitpid(child, &status, WNOHANG) == 0) {
    // Output closed but the process lives on: bounded like the rest.
    int ms = remaining_ms(deadline);
    while (ms > 0 && waitpid(child, &status, WNOHANG) == 0) {
      usleep(10000);
      ms = remaining_ms(deadline);
    }
    if (ms == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    return 0;
  }
  if (killed) waitpid(child, &status, 0);
  return 0;
}
