// SPDX-License-Identifier: LGPL-3.0-or-later
// A tiny task for testing the client double: it attaches to the slot's
// shared memory as init_data.xml says, carries out the steps given as
// arguments, and logs every message it receives from the client to
// worker_seen.txt ("<seconds> <what> <text>", newlines shown as \n).
//
// Steps: attach | watch_client | send=CH:TEXT | try_send=CH:TEXT |
// wait_taken=CH:SECONDS | file=NAME:TEXT | sleep=SECONDS | nap=SECONDS |
// until=CH:TEXT:SECONDS | child | hang | exit=N | raise=SIGNAL
// CH is a channel index 0-7. TEXT may hold \n.

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the steps given on the command line in order, as a scripted task that trades messages with
// the client through flagged channels in a shared block. main cuts each argument into a verb and
// its value, and the waiting steps other than nap go through poll_for, which keeps draining the
// client's channels. Messages taken that way are logged and kept in `received`, where the until
// step looks for them. A channel step needs an earlier attach, because channel() ends the process
// while `block` is null. main opens `seen` before the first step, since log_line and die write to
// it.
char* block = nullptr;
FILE* seen = nullptr;
double start_time = 0;
int client_pid = 0;
bool client_gone_logged = false;
std::vector<std::pair<int, std::string>> received;  // channel, text

// Gives monotonic seconds since start_time, so changes of the wall clock don't disturb the waits.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9 - start_time;
}

std::string shown(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Flushes each line at once, so what was logged is in the file even if a later raise kills the
// process.
void log_line(const std::string& what, const std::string& text = "") {
  fprintf(seen, "%.3f %s %s\n", now(), what.c_str(), shown(text).c_str());
  fflush(seen);
}

// Status 90 means a failed step, while main returns 91 when the log itself can't be opened.
[[noreturn]] void die(const std::string& why) {
  log_line("error", why);
  fprintf(stderr, "test_worker: %s\n", why.c_str());
  exit(90);
}

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Only a backslash followed by n is translated, and the extra i++ skips that n. A backslash at
    // the very end or before another character stays as it is.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      i++;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Cuts at the first parts - 1 colons, so the last part may hold colons: "0:a:b" in 2 parts gives
// "0" and "a:b". Too few colons end the process.
std::vector<std::string> split(const std::string& s, int parts) {
  std::vector<std::string> out;
  size_t start = 0;
  while (int(out.size()) < parts - 1) {
    size_t colon = s.find(':', start);
    if (colon == std::string::npos) break;
    out.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
  out.push_back(s.substr(start));
  if (int(out.size()) != parts) die("bad step argument " + s);
  return out;
}

long init_value(const std::string& element) {
  std::ifstream in("init_data.xml");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t p = text.find("<" + element + ">");
  if (p == std::string::npos) die("no " + element + " in init_data.xml");
  // The 2 skips the angle brackets: for shm_key the number starts 7 + 2 = 9 characters after p.
  // Base 0 also accepts hexadecimal with 0x, and strtol stops at the closing tag.
  return strtol(text.c_str() + p + element.size() + 2, nullptr, 0);
}

char* channel(int ch) {
  if (!block) die("not attached");
  if (ch < 0 || ch > 7) die("bad channel");
  return block + ch * 1024;
}

// The acquire load pairs with a release store of the flag, so text written before the flag was
// raised is visible once it reads nonzero.
bool is_full(int ch) { return __atomic_load_n(channel(ch), __ATOMIC_ACQUIRE) != 0; }

bool send(int ch, const std::string& text) {
  if (is_full(ch)) return false;
  char* c = channel(ch);
  // Writes at most 1022 characters and a NUL, which ends at the last byte of the 1024-byte
  // channel. Longer text is cut.
  snprintf(c + 1, 1023, "%s", text.c_str());
  // The flag goes up last; raised earlier, it could let the reader take half-written text.
  __atomic_store_n(c, char(1), __ATOMIC_RELEASE);
  return true;
}

void poll_client_channels() {
  if (block) {
    for (int ch : {0, 4, 7}) {
      if (!is_full(ch)) continue;
      char* c = channel(ch);
      // The text is copied before the flag is cleared, because the client may refill the channel
      // as soon as the flag is 0. strnlen bounds the copy if no NUL is there.
      std::string text(c + 1, strnlen(c + 1, 1022));
      __atomic_store_n(c, char(0), __ATOMIC_RELEASE);
      log_line("got" + std::to_string(ch), text);
      received.emplace_back(ch, text);
    }
  }
  // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; a permission
  // error means it is still there.
  if (client_pid && !client_gone_logged && kill(client_pid, 0) != 0 && errno == ESRCH) {
    client_gone_logged = true;
    log_line("client_gone");
  }
}

// Polls for `seconds`; stops early when `stop` says so.
template <class F>
bool poll_for(double seconds, F stop) {
  double until = now() + seconds;
  while (now() < until) {
    // Polling comes before stop(), so the condition sees messages taken in this same round.
    poll_client_channels();
    if (stop()) return true;
    usleep(10000);
  }
  return false;
}

void attach() {
  long key = init_value("shm_key");
  // A key of -1 selects the mapped file in the working directory; other values name a System V
  // segment.
  if (key == -1) {
    int fd = open("tavri_mmap_file", O_RDWR);
    if (fd < 0) die("can't open tavri_mmap_file");
    struct stat st;
    fstat(fd, &st);
    if (st.st_size != 8192) die("tavri_mmap_file is not 8192 bytes");
    void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) die("mmap failed");
    block = static_cast<char*>(p);
  } else {
    // Size 0 without IPC_CREAT finds an existing segment and never creates one.
    int id = shmget(key_t(key), 0, 0);
    if (id < 0) die("shmget failed");
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) die("shmat failed");
    block = static_cast<char*>(p);
  }
  log_line("attached", std::to_string(key));
}

}  // namespace

int main(int argc, char** argv) {
  start_time = 0;
  // now() subtracts start_time, so it has to be 0 here for this to yield the raw clock.
  start_time = now();
  seen = fopen("worker_seen.txt", "a");
  if (!seen) return 91;
  for (int i = 1; i < argc; i++) {
    std::string step = argv[i];
    size_t eq = step.find('=');
    std::string verb = step.substr(0, eq);
    std::string arg = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (verb == "attach") {
      attach();
    } else if (verb == "watch_client") {
      client_pid = int(init_value("client_pid"));
    } else if (verb == "send" || verb == "try_send") {
      auto p = split(arg, 2);
      int ch = atoi(p[0].c_str());
      std::string text = decode(p[1]);
      // try_send makes one attempt. send retries for up to 10 seconds through poll_for, which ends
      // at the first success, so the text goes out once.
      bool ok = verb == "try_send" ? send(ch, text)
                                   : poll_for(10, [&] { return send(ch, text); });
      log_line(std::string(ok ? "sent" : "full") + p[0], text);
    } else if (verb == "wait_taken") {
      auto p = split(arg, 2);
      int ch = atoi(p[0].c_str());
      double t0 = now();
      bool taken = poll_for(atof(p[1].c_str()), [&] { return !is_full(ch); });
      char buf[32];
      snprintf(buf, sizeof buf, "%.3f", now() - t0);
      log_line(std::string(taken ? "taken" : "not_taken") + p[0], buf);
    } else if (verb == "file") {
      auto p = split(arg, 2);
      FILE* f = fopen(p[0].c_str(), "w");
      if (!f) die("can't write " + p[0]);
      fputs(decode(p[1]).c_str(), f);
      fclose(f);
    } else if (verb == "nap") {  // sleeps without looking at the channels
      usleep(useconds_t(atof(arg.c_str()) * 1e6));
    } else if (verb == "sleep") {
      poll_for(atof(arg.c_str()), [] { return false; });
    } else if (verb == "until") {
      auto p = split(arg, 3);
      std::string want = decode(p[1]);
      int ch = atoi(p[0].c_str());
      // Only messages that arrive after this step begins count, not ones received earlier.
      size_t from = received.size();
      bool ok = poll_for(atof(p[2].c_str()), [&] {
        for (size_t k = from; k < received.size(); k++) {
          if (received[k].first == ch && received[k].second.find(want) != std::string::npos) {
            return true;
          }
        }
        return false;
      });
      // A timeout is only logged, and the following steps still run.
      if (!ok) log_line("timeout", want);
    } else if (verb == "child") {
      pid_t pid = fork();
      if (pid == 0) {
        execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(1);
      }
      FILE* f = fopen("child.pid", "w");
      fprintf(f, "%d\n", int(pid));
      fclose(f);
    } else if (verb == "hang") {
      for (;;) poll_for(1, [] { return false; });
    } else if (verb == "exit") {
      log_line("exit", arg);
      return atoi(arg.c_str());
    } else if (verb == "raise") {
      // Restores the default action, in case the signal was inherited as ignored.
      signal(atoi(arg.c_str()), SIG_DFL);
      raise(atoi(arg.c_str()));
    } else {
      die("unknown step " + step);
    }
  }
  log_line("exit", "0");
  return 0;
}
