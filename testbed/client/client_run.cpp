/*
 * Runs one task as its client would and reports every stage through report_. run() calls prepare,
 * spawn, loop and finish_run in that order: the slot, shared memory and client pid must exist
 * before the init data that names them, and the init data before the task. Steps with a negative
 * time are applied in prepare, the others in loop, which polls about every 10 ms in a single
 * thread. A step that speaks to the task only fills queue_; send_queued later moves the messages
 * into shared memory, while take_messages collects the task's own. The members exited_ and
 * wait_status_ carry the task's end to finish_run.
 */
#include "testbed/client/client_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace client_double {

// Read once in each pass of loop, so a stop takes effect between steps and not in the middle of
// one. The type is one that a signal handler may write.
volatile sig_atomic_t g_stop_requested = 0;

namespace {

constexpr const char* kMmapFile = "tavri_mmap_file";
constexpr const char* kFinishFile = "tavri_finish_called";
constexpr const char* kTemporaryExitFile = "tavri_temporary_exit";
constexpr const char* kTrickleUpFile = "trickle_up.xml";
constexpr const char* kUploadRequestPrefix = "tavri_ufr_";
constexpr const char* kUploadStatusPrefix = "tavri_ufs_";
constexpr int kErrFileMissing = -163;  // the client's verdict on a file it did not find

// The monotonic clock does not jump when the system time is set, so the time limit and the
// heartbeat schedule stay right.
double monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Splits the time for nanosleep: 0.01 becomes 0 s and about 10,000,000 ns. A signal may end the
// sleep early and the rest is not slept; callers loop anyway.
void sleep_seconds(double s) {
  if (s <= 0) return;
  timespec ts;
  ts.tv_sec = time_t(s);
  ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// Fails only when the file cannot be opened, and then leaves `out` as it was. An empty file gives
// true and an empty string, which the reports keep apart from a missing file.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Uses lstat, so a dangling symbolic link counts as existing and its name is not taken for a new
// file.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Creates each leading part in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 keeps the
// leading slash from giving an empty part, and EEXIST is accepted because most parents are already
// there.
int make_dirs(const std::string& path, std::string& error) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "can't create directory " + part + ": " + strerror(errno);
      return -1;
    }
  }
  return 0;
}

// Slot entries with `prefix`, sorted, without the prefix.
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n.substr(prefix.size()));
  }
  closedir(d);
  // readdir returns entries in no fixed order; sorting makes requests handled and reported in the
  // same order on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Steps that talk to the task over a channel: they need shared memory and
// a live client.
bool needs_channel(const std::string& verb) {
  // These are the verbs for which apply queues a message. A new verb that queues one belongs here
  // too, or it would be queued with no channel to carry it and surface only among the unsent
  // messages.
  for (const char* v : {"suspend", "resume", "quit", "abort", "reread_app_info",
                        "network_available", "send", "trickle_down", "upload_status"}) {
    if (verb == v) return true;
  }
  return false;
}

// For display only: words that contain spaces are not quoted, so the result cannot be split again.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

CLIENT_RUN::~CLIENT_RUN() {
  if (stand_in_ > 0) {
    kill(stand_in_, SIGKILL);
    waitpid(stand_in_, nullptr, 0);
  }
}

// Seconds since spawn set start_, so it has no meaning during prepare; apply uses time 0 there.
double CLIENT_RUN::now() const { return monotonic() - start_; }

// The result tells how the run went, not how the task ended: a task that exits with status 1 still
// gives kRunReported. A failed exec skips loop but passes through finish_run, so its report has an
// "end" event as well.
int CLIENT_RUN::run() {
  std::string error;
  if (prepare(error) != 0 || spawn(error) != 0) {
    JSON_LINE j(0, "setup_failed");
    j.str("error", error);
    report_.emit(j, 0, "setup failed", error);
    fprintf(stderr, "tavri_client_double: %s\n", error.c_str());
    return kSetupFailed;
  }
  if (!exec_failed_) loop();
  finish_run();
  if (exec_failed_) return kSetupFailed;
  return (timed_out_ || interrupted_) ? kRunStopped : kRunReported;
}

int CLIENT_RUN::prepare(std::string& error) {
  if (s_.slot_dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavri_slot_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
      error = "can't create a slot directory: " + std::string(strerror(errno));
      return -1;
    }
    slot_ = buf.data();
  } else {
    if (make_dirs(s_.slot_dir, error) != 0) return -1;
    // Makes the slot path absolute, so it means the same to this process and to the task, which
    // changes its directory. realpath allocates the result when given a null buffer, hence the
    // free.
    char* real = realpath(s_.slot_dir.c_str(), nullptr);
    if (!real) {
      error = "can't resolve slot " + s_.slot_dir + ": " + strerror(errno);
      return -1;
    }
    slot_ = real;
    free(real);
  }

  switch (s_.shm_mode) {
    case SHM_MODE::FILE_MAP:
      if (shm_.create_file(slot_path(kMmapFile), error) != 0) return -1;
      // The key also goes into the init data: -1 for a mapped file, 0 for no shared memory,
      // otherwise the key of the System V segment.
      shm_key_ = -1;
      break;
    case SHM_MODE::SYSV:
      if (shm_.create_sysv(s_.shm_key, error) != 0) return -1;
      shm_key_ = shm_.key();
      break;
    case SHM_MODE::NONE:
      shm_key_ = 0;
      break;
  }

  switch (s_.client_pid_mode) {
    case CLIENT_PID_MODE::SELF: client_pid_ = getpid(); break;
    case CLIENT_PID_MODE::NONE: client_pid_ = 0; break;
    case CLIENT_PID_MODE::GIVEN: client_pid_ = s_.client_pid; break;
    case CLIENT_PID_MODE::STAND_IN:
      if (start_stand_in(error) != 0) return -1;
      client_pid_ = stand_in_;
      break;
  }

  // Built only now because it takes the key and the pid chosen above. The preparing steps then
  // edit this record, in scenario order, and the first that fails ends the setup.
  init_ = default_init_data(shm_key_, client_pid_);
  for (const ACTION& a : s_.actions) {
    if (a.at < 0 && apply(a, error) != 0) return -1;
  }
  // Preparing steps change init_ without writing it, so the file is written once with all their
  // changes. With write_init_data off, the file is left to the scenario's own steps.
  if (s_.write_init_data && !init_written_ && write_init_data(error) != 0) return -1;
  return 0;
}

// A process that stands for the client's own: the task may watch its pid,
// and the scenario can kill it to play a client that died.
int CLIENT_RUN::start_stand_in(std::string& error) {
  pid_t pid = fork();
  if (pid < 0) {
    error = "fork: " + std::string(strerror(errno));
    return -1;
  }
  if (pid == 0) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // In a group of its own it does not get the signals a terminal sends to the foreground group,
    // such as an interrupt.
    setpgid(0, 0);
    // pause returns after a handled signal, so the loop keeps the child from running on into the
    // parent's code.
    for (;;) pause();
  }
  stand_in_ = pid;
  return 0;
}

// Learns through a pipe whether exec worked. Both ends are close-on-exec: a successful exec closes
// the child's write end and the parent reads 0 bytes, while a failure sends the child's errno, a
// whole int.
int CLIENT_RUN::spawn(std::string& error) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    error = "pipe: " + std::string(strerror(errno));
    return -1;
  }
  fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
  std::vector<char*> argv;
  // The pointers refer to the strings in s_.command, which must stay unchanged until the exec.
  for (const auto& w : s_.command) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  // Time zero is taken before the fork, so nothing the task does can come earlier than it.
  start_ = monotonic();
  pid_t pid = fork();
  if (pid < 0) {
    error = "fork: " + std::string(strerror(errno));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (pid == 0) {
    // The task leads its own process group, so that the whole of it can be
    // stopped and killed together.
    setpgid(0, 0);
    // A blocked signal mask and ignored signals survive exec; without this reset the task would
    // inherit this process's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int err = 0;
    // A failed chdir is kept in `err`, which skips the exec and is sent to the parent, so the task
    // never runs in the wrong directory.
    if (chdir(slot_.c_str()) != 0) err = errno;
    // The task reads end of file from standard input instead of sharing the terminal or a pipe
    // with this process.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      dup2(devnull, 0);
      close(devnull);
    }
    dup2(2, 1);  // standard output may carry the JSON report
    for (const auto& e : s_.env) {
      // The flag in each entry chooses: true sets the variable, replacing an inherited value, and
      // false removes it.
      if (e.second.first) {
        setenv(e.first.c_str(), e.second.second.c_str(), 1);
      } else {
        unsetenv(e.first.c_str());
      }
    }
    if (!err) {
      execvp(argv[0], argv.data());
      err = errno;
    }
    ssize_t w = write(pipe_fds[1], &err, sizeof err);
    (void)w;
    // _exit, not exit: the child holds copies of the parent's unflushed output buffers and exit
    // handlers, which must not run twice.
    _exit(127);
  }
  // Done in the parent as well as in the child, so the group exists whichever runs first. It may
  // fail once the child has called exec, but by then the child has made the group itself.
  setpgid(pid, pid);
  task_ = pid;
  // Must come before the read: while the parent holds a write end open, the read would never see
  // end of file after a successful exec.
  close(pipe_fds[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = read(pipe_fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(pipe_fds[0]);

  JSON_LINE j(0, "start");
  j.integer("pid", pid).str("slot", slot_).strings("command", s_.command);
  j.str("shm", s_.shm_mode == SHM_MODE::FILE_MAP ? "mmap"
               : s_.shm_mode == SHM_MODE::SYSV ? "sysv" : "none");
  j.integer("shm_key", shm_key_).integer("client_pid", client_pid_);
  j.integer("double_pid", getpid()).num("time_limit", s_.time_limit);
  report_.emit(j, 0, "start", "pid " + std::to_string(pid) + " in " + slot_ + ": " + join(s_.command));

  // Still returns 0 in this case, since the start was already reported; run looks at exec_failed_.
  // Waiting here gives finish_run a valid wait_status_, normally exit status 127.
  if (n == sizeof child_err) {
    exec_failed_ = true;
    std::string why = "can't start " + s_.command[0] + ": " + strerror(child_err);
    JSON_LINE e(now(), "exec_failed");
    e.str("error", why);
    report_.emit(e, now(), "exec failed", why);
    waitpid(pid, &wait_status_, 0);
    exited_ = true;
  }
  return 0;
}

int CLIENT_RUN::write_init_data(std::string& error) {
  if (write_file_atomically(slot_path("init_data.xml"), init_data_xml(init_), error) != 0) {
    return -1;
  }
  init_written_ = true;
  return 0;
}

int CLIENT_RUN::write_slot_file(const std::string& name, const std::string& text,
                                std::string& error) {
  std::string path = slot_path(name);
  // `name` may contain directories: for "shared/x" the slot's "shared" directory is made first.
  size_t slash = path.rfind('/');
  if (make_dirs(path.substr(0, slash), error) != 0) return -1;
  return write_file_atomically(path, text, error);
}

// Carries out one scenario step. Before the start only the preparing kinds
// occur (the parser sees to that).
int CLIENT_RUN::apply(const ACTION& a, std::string& error) {
  const std::string& v = a.verb;
  const auto& args = a.args;
  // Preparing steps are stamped 0, as start_ is not set yet. `running` also decides whether a
  // change of init_ is written to the slot at once.
  double t = a.at < 0 ? 0 : now();
  bool running = a.at >= 0;
  std::string shown;  // timeline text; empty for steps shown by their own events

  if (v == "init" || v == "host" || v == "pref") {
    ELEMENTS& list = v == "init" ? init_.fields : v == "host" ? init_.host : init_.prefs;
    set_element(list, args[0], args[1]);
    // Only the file is replaced. No message goes with it, so a scenario that wants the task told
    // must send one in a step of its own.
    if (running && write_init_data(error) != 0) return -1;
    shown = v + " " + args[0] + " = " + args[1];
  } else if (v == "no_init") {
    remove_element(init_.fields, args[0]);
    if (running && write_init_data(error) != 0) return -1;
    shown = "init data without " + args[0];
  } else if (v == "init_xml") {
    init_.raw.push_back(args[0]);
    if (running && write_init_data(error) != 0) return -1;
    shown = "init data line " + args[0];
  } else if (v == "file") {
    if (write_slot_file(args[0], args[1], error) != 0) return -1;
    shown = "file " + args[0];
  } else if (v == "soft_link") {
    // A soft link is an ordinary file whose text names the target, in the form read_upload
    // understands; symlink below makes a real symbolic link.
    if (write_slot_file(args[0], "<soft_link>" + args[1] + "</soft_link>\n", error) != 0) return -1;
    shown = "soft link " + args[0] + " -> " + args[1];
  } else if (v == "symlink") {
    std::string path = slot_path(args[0]);
    if (make_dirs(path.substr(0, path.rfind('/')), error) != 0) return -1;
    // symlink fails when the name exists, so an old entry goes first. The result is ignored
    // because usually there is none.
    unlink(path.c_str());
    if (symlink(args[1].c_str(), path.c_str()) != 0) {
      error = "can't make the link " + args[0] + ": " + strerror(errno);
      return -1;
    }
    shown = "symlink " + args[0] + " -> " + args[1];
  } else if (v == "copy") {
    std::string content;
    // The source path is used as given, so a relative one starts at this process's working
    // directory, not at the slot. Only the content is copied, not the file mode.
    if (!read_file(args[1], content)) {
      error = a.origin + ": can't read " + args[1];
      return -1;
    }
    if (write_slot_file(args[0], content, error) != 0) return -1;
    shown = "copy " + args[1] + " to " + args[0];
  } else if (v == "remove") {
    // A file that is not there is no error; the step is reported as done either way.
    unlink(slot_path(args[0]).c_str());
    shown = "remove " + args[0];
  } else if (v == "heartbeat") {
    const std::string& w = args[0];
    if (w == "on" || w == "off") {
      heartbeat_on_ = w == "on";
    } else if (w == "default") {
      // Resets what a heartbeat says, not whether it is sent: after "off", "default" leaves
      // heartbeats off until "on".
      wss_.clear();
      max_wss_.clear();
      suspend_network_ = false;
      have_custom_heartbeat_ = false;
    } else if (w == "wss") {
      wss_ = args[1];
    } else if (w == "max_wss") {
      max_wss_ = args[1];
    } else if (w == "suspend_network") {
      suspend_network_ = args[1] == "1";
    } else if (w == "text") {
      // A flag rather than a test for empty text, so an empty custom heartbeat can be sent. It
      // overrides the wss, max_wss and suspend_network settings while it is set.
      have_custom_heartbeat_ = true;
      heartbeat_custom_ = args[1];
    }
    shown = "heartbeat " + join(args);
  } else if (v == "hold" || v == "take") {
    // While a channel is held its message stays in shared memory untaken, until "take" or the last
    // collection in finish_run.
    held_[channel_by_name(args[0])] = v == "hold";
    shown = v + " " + args[0];
  } else if (v == "upload_verdict") {
    upload_verdict_on_ = args[0] != "off";
    upload_verdict_ = args[0];
    shown = "upload verdict " + args[0];
  } else if (v == "send") {
    // Leaves `shown` empty, as the message appears in the timeline when send_queued really
    // delivers it, which may be much later.
    queue_[channel_by_name(args[0])].push_back(args[1]);
  } else if (v == "trickle_down") {
    std::string name;
    // Takes the first free number: with trickle_down_1 and trickle_down_2 still in the slot, the
    // new file is trickle_down_3. The file is written before its notice is queued, so the task
    // finds it when the notice arrives.
    for (int n = 1;; n++) {
      name = "trickle_down_" + std::to_string(n);
      if (!exists(slot_path(name))) break;
    }
    if (write_slot_file(name, args[0], error) != 0) return -1;
    JSON_LINE j(t, "trickle_down");
    j.str("file", name).str("text", args[0]);
    report_.emit(j, t, "trickle down", name + ": " + one_line(args[0]));
    queue_[TRICKLE_DOWN].push_back("<have_trickle_down/>");
  } else if (v == "upload_status") {
    if (write_slot_file(kUploadStatusPrefix + args[0], "<status>" + args[1] + "</status>\n", error) != 0) {
      return -1;
    }
    JSON_LINE j(t, "upload_status");
    j.str("name", args[0]).integer("status", strtol(args[1].c_str(), nullptr, 0));
    report_.emit(j, t, "upload verdict", args[0] + ": " + args[1]);
    queue_[TRICKLE_DOWN].push_back("<upload_file_status/>");
  } else if (v == "kill_client") {
    if (stand_in_ > 0) {
      kill(stand_in_, SIGKILL);
      waitpid(stand_in_, nullptr, 0);  // reaped, so the pid is gone at once
    }
    JSON_LINE j(t, "client_killed");
    j.integer("pid", stand_in_);
    report_.emit(j, t, "client killed", "pid " + std::to_string(stand_in_) +
                                            "; no more heartbeats, messages or collecting");
    stand_in_ = 0;
    client_dead_ = true;
  } else if (v == "kill") {
    int sig = atoi(args[0].c_str());
    // The negative number addresses the whole process group. group_killed_ is noted for SIGKILL so
    // that reap_stragglers does not blame the task for processes still dying.
    kill(-task_, sig);
    if (sig == SIGKILL) group_killed_ = true;
    JSON_LINE j(t, "signal");
    j.integer("signal", sig);
    report_.emit(j, t, "signal", std::string(strsignal(sig)) + " to the task's process group");
  } else {
    queue_[CONTROL].push_back("<" + v + "/>");  // the control messages
  }

  // Reached only by steps that succeeded; a failed one returns earlier and loop reports it as
  // "step_failed".
  JSON_LINE j(t, "step");
  j.str("verb", v).strings("args", args).str("origin", a.origin);
  report_.emit(j, t, shown.empty() ? "" : "step", shown);
  return 0;
}

// Custom text replaces everything. Otherwise each setting adds its element after the plain
// heartbeat, and an unset one is left out, not sent as zero.
std::string CLIENT_RUN::heartbeat_text() const {
  if (have_custom_heartbeat_) return heartbeat_custom_;
  std::string t = "<heartbeat/>";
  if (!wss_.empty()) t += "<wss>" + wss_ + "</wss>";
  if (!max_wss_.empty()) t += "<max_wss>" + max_wss_ + "</max_wss>";
  if (suspend_network_) t += "<suspend_network>1</suspend_network>";
  return t;
}

// Sends at most one message per channel in a pass, and none while the previous one is untaken.
// Three queued control messages thus need at least three passes, and keep their order. Testing for
// a full channel before the pop keeps a waiting message in the queue.
void CLIENT_RUN::send_queued() {
  for (int ch : {CONTROL, HEARTBEAT, TRICKLE_DOWN}) {
    if (queue_[ch].empty() || shm_.full(ch)) continue;
    const std::string msg = queue_[ch].front();
    queue_[ch].pop_front();
    shm_.send(ch, msg);
    double t = now();
    JSON_LINE j(t, "sent");
    j.str("channel", channel_name(ch)).str("text", msg);
    report_.emit(j, t, std::string("-> ") + channel_name(ch), one_line(msg));
  }
}

// Once a second. A heartbeat the task has not taken yet is not stacked
// on: the next one follows a second later.
void CLIENT_RUN::send_heartbeat() {
  // A heartbeat queued by a "send" step goes first; the regular one waits until that queue is
  // empty.
  if (!heartbeat_on_ || !queue_[HEARTBEAT].empty()) return;
  std::string msg = heartbeat_text();
  if (!shm_.send(HEARTBEAT, msg)) {
    heartbeats_not_taken_++;
    return;
  }
  heartbeats_sent_++;
  double t = now();
  JSON_LINE j(t, "sent");
  j.str("channel", "heartbeat").str("text", msg);
  // The timeline shows a heartbeat only when it differs from the last one.
  bool show = msg != last_heartbeat_shown_;
  last_heartbeat_shown_ = msg;
  report_.emit(j, t, show ? "-> heartbeat" : "", one_line(msg) + "  (then every second)");
}

// Takes at most one message per channel. loop passes false to respect held channels; finish_run
// passes true, as nobody will take them later.
void CLIENT_RUN::take_messages(bool all) {
  for (int ch : {STATUS, TRICKLE_UP, DISPLAY_INFO}) {
    if (held_[ch] && !all) continue;
    std::string msg;
    if (!shm_.take(ch, msg)) continue;
    double t = now();
    JSON_LINE j(t, "received");
    j.str("channel", channel_name(ch)).str("text", msg);
    report_.emit(j, t, std::string("<- ") + channel_name(ch), one_line(msg));
    if (ch == TRICKLE_UP) {
      // Two separate tests, because one message may carry both notices.
      if (msg.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle_up();
      if (msg.find("<have_new_upload_file/>") != std::string::npos) collect_upload_requests();
    }
  }
}

// The client takes the trickle file away, so that the next one the task
// writes is a new message.
void CLIENT_RUN::collect_trickle_up() {
  std::string text;
  bool found = read_file(slot_path(kTrickleUpFile), text);
  if (found) unlink(slot_path(kTrickleUpFile).c_str());
  double t = now();
  JSON_LINE j(t, "trickle_up");
  // A notice without its file is still reported, with a null text, so it differs from an empty
  // trickle.
  j.str_or_null("text", found, text);
  report_.emit(j, t, "trickle up", found ? one_line(text) : "(notice, but no " + std::string(kTrickleUpFile) + ")");
}

// What the client uploads for logical name `name`: the slot file of that
// name, or, when it is a soft-link file, the file its link text names
// (relative to the slot); a symbolic link is followed. False when there is
// none.
bool CLIENT_RUN::read_upload(const std::string& name, std::string& content) {
  std::string path = slot_path(name);
  std::string text;
  struct stat st;
  bool is_link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  const std::string open_tag = "<soft_link>", close_tag = "</soft_link>";
  // Only a real file is read as a soft link; the target of a symbolic link is uploaded as it is.
  // One level is followed: a target that is itself a soft-link file is uploaded literally.
  if (!is_link && read_file(path, text) && text.compare(0, open_tag.size(), open_tag) == 0) {
    size_t end = text.find(close_tag);
    if (end == std::string::npos) return false;
    std::string target = text.substr(open_tag.size(), end - open_tag.size());
    path = target[0] == '/' ? target : slot_path(target);
  }
  // Requiring a regular file rejects directories, and also pipes, on which the read could block
  // the whole loop.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_file(path, content);
}

// Takes each upload request and uploads the file, as the client does:
// the report holds what it read (the first 64 KiB). With a verdict set, it
// answers once the upload is over: that verdict, or ERR_FILE_MISSING for a
// file it did not find.
void CLIENT_RUN::collect_upload_requests() {
  constexpr size_t kShownBytes = 64 << 10;
  bool answered = false;
  for (const std::string& name : names_with_prefix(slot_, kUploadRequestPrefix)) {
    // Removed before the file is looked up, so each request is handled once, whether or not its
    // file exists.
    unlink(slot_path(kUploadRequestPrefix + name).c_str());
    double t = now();
    std::string content;
    bool there = read_upload(name, content);
    JSON_LINE j(t, "upload_request");
    j.str("name", name).boolean("exists", there);
    if (there) {
      // The size is that of the whole file, the content may be cut: 100,000 bytes are reported as
      // size 100000 with the first 65,536 bytes.
      j.integer("size", static_cast<long>(content.size()));
      j.str("content", content.substr(0, kShownBytes));
    }
    report_.emit(j, t, "upload request", name + (there ? "" : " (no such file in the slot)"));
    if (upload_verdict_on_) {
      std::string verdict = there ? upload_verdict_ : std::to_string(kErrFileMissing);
      std::string error;
      if (write_slot_file(kUploadStatusPrefix + name, "<status>" + verdict + "</status>\n", error) != 0) {
        fprintf(stderr, "tavri_client_double: %s\n", error.c_str());
        continue;
      }
      JSON_LINE u(t, "upload_status");
      u.str("name", name).integer("status", strtol(verdict.c_str(), nullptr, 0));
      report_.emit(u, t, "upload verdict", name + ": " + verdict);
      answered = true;
    }
  }
  // One notice covers every verdict written in this call: three answered requests give three
  // status files and a single message. It is queued after the files are written, so the task can
  // read them all.
  if (answered) queue_[TRICKLE_DOWN].push_back("<upload_file_status/>");
}

void CLIENT_RUN::loop() {
  std::vector<const ACTION*> timed;
  for (const ACTION& a : s_.actions) {
    if (a.at >= 0) timed.push_back(&a);
  }
  // Stable, so steps with equal times keep their order in the scenario.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const ACTION* x, const ACTION* y) { return x->at < y->at; });
  size_t next = 0;
  bool have_shm = s_.shm_mode != SHM_MODE::NONE;

  for (;;) {
    // Orphans of the task come to the double (a subreaper), so reap all.
    int st;
    pid_t r;
    while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == stand_in_) stand_in_ = 0;
      if (r == task_) {
        wait_status_ = st;
        exited_ = true;
      }
    }
    // Tested before the stop request and the time limit, so a task that has already ended is
    // reported with its own status.
    if (exited_) return;
    if (g_stop_requested) {
      interrupted_ = true;
      double t = now();
      JSON_LINE j(t, "interrupted");
      report_.emit(j, t, "interrupted", "killing the task's process group");
      kill_group_and_reap();
      return;
    }
    double t = now();
    if (t >= s_.time_limit) {
      timed_out_ = true;
      JSON_LINE j(t, "time_limit");
      j.num("time_limit", s_.time_limit);
      report_.emit(j, t, "time limit", "killing the task's process group");
      kill_group_and_reap();
      return;
    }
    // Steps run strictly in order. One whose when_file lacks the text holds back all later ones,
    // even if due: with steps at 1 s and 2 s and the text appearing at 5 s, both run at about 5 s.
    // The file is read again in each pass.
    while (next < timed.size() && timed[next]->at <= t) {
      const ACTION& a = *timed[next];
      if (!a.when_file.empty()) {
        std::string text;
        if (!read_file(slot_path(a.when_file), text) ||
            text.find(a.when_text) == std::string::npos) {
          break;
        }
      }
      // Moves on before the step is tried, so a skipped or failed step is not repeated.
      next++;
      const char* reason = nullptr;
      if (needs_channel(a.verb) && client_dead_) reason = "client dead";
      if (needs_channel(a.verb) && !have_shm) reason = "no shared memory";
      if (reason) {
        JSON_LINE j(now(), "skipped");
        j.str("verb", a.verb).strings("args", a.args).str("origin", a.origin);
        j.str("reason", reason);
        report_.emit(j, now(), "skipped", a.verb + " (" + reason + ")");
        continue;
      }
      std::string error;
      // Once the task runs, a failed step is only reported and the scenario goes on; in prepare it
      // would end the run.
      if (apply(a, error) != 0) {
        JSON_LINE j(now(), "step_failed");
        j.str("verb", a.verb).str("error", error);
        report_.emit(j, now(), "step failed", error);
      }
    }
    if (have_shm && !client_dead_) {
      // Comes after the steps, so a message queued in this pass can go out at once.
      send_queued();
      if (t >= next_heartbeat_) {
        send_heartbeat();
        // Adding 1 keeps the beat from drifting: due at 3 and sent at 3.004, the next is due at 4.
        // After a stall until 7.5 the due time 4 has passed and becomes 8, so missed beats are not
        // sent in a burst.
        next_heartbeat_ += 1;
        if (next_heartbeat_ <= t) next_heartbeat_ = double(long(t)) + 1;
      }
      if (t >= next_poll_) {
        take_messages(false);
        next_poll_ += s_.poll_interval;
        if (next_poll_ <= t) next_poll_ = t + s_.poll_interval;
      }
    }
    sleep_seconds(0.01);
  }
}

// Waits for the task alone, retrying when a signal interrupts the wait; other members of the group
// are left to reap_stragglers. wait_status_ is filled here for finish_run.
void CLIENT_RUN::kill_group_and_reap() {
  kill(-task_, SIGKILL);
  while (waitpid(task_, &wait_status_, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
}

// Whatever the task left running in its process group is killed: a test
// run must leave nothing behind, and a task that does is at fault.
void CLIENT_RUN::reap_stragglers() {
  // Signal 0 only probes: it fails when no process is left in the group, and then there is nothing
  // to do.
  if (kill(-task_, 0) != 0) return;
  // Else they were killed with the task: still dying, or zombies waiting
  // for us, who reap orphans.
  if (!timed_out_ && !interrupted_ && !group_killed_) {
    stragglers_ = true;
    double t = now();
    JSON_LINE j(t, "stragglers");
    report_.emit(j, t, "stragglers", "processes left in the task's group: killed");
  }
  kill(-task_, SIGKILL);
  double until = monotonic() + 5;
  // A zombie still counts as a member of the group, so the dead must be reaped before the probe
  // can fail. The 5 second limit keeps a process that cannot be reaped from hanging the run.
  while (kill(-task_, 0) == 0 && monotonic() < until) {
    while (waitpid(-task_, nullptr, WNOHANG) > 0) {
    }
    sleep_seconds(0.01);
  }
}

void CLIENT_RUN::finish_run() {
  // The task's last messages: what it left in the channels before it ended.
  if (s_.shm_mode != SHM_MODE::NONE && !exec_failed_) take_messages(true);
  reap_stragglers();

  double t = now();
  JSON_LINE j(t, "end");
  std::string summary;
  if (WIFEXITED(wait_status_)) {
    j.integer("exit_status", WEXITSTATUS(wait_status_)).null("signal");
    summary = "exit status " + std::to_string(WEXITSTATUS(wait_status_));
  } else if (WIFSIGNALED(wait_status_)) {
    j.null("exit_status").integer("signal", WTERMSIG(wait_status_));
    summary = std::string("killed by ") + strsignal(WTERMSIG(wait_status_));
  } else {
    j.null("exit_status").null("signal");
    summary = "ended";
  }
  j.boolean("timed_out", timed_out_).boolean("interrupted", interrupted_);
  j.boolean("exec_failed", exec_failed_);

  std::string finish, temporary, trickle;
  // Read after the last messages were taken and the group was killed: collected trickles and
  // requests are gone by now, so what remains was never announced or never collected.
  bool have_finish = read_file(slot_path(kFinishFile), finish);
  bool have_temporary = read_file(slot_path(kTemporaryExitFile), temporary);
  bool have_trickle = read_file(slot_path(kTrickleUpFile), trickle);
  std::vector<std::string> requests = names_with_prefix(slot_, kUploadRequestPrefix);
  std::vector<std::string> unsent;
  for (int ch : {CONTROL, HEARTBEAT, TRICKLE_DOWN}) {
    // Messages still queued were never put into shared memory, for instance because the task did
    // not take the one before.
    for (const auto& m : queue_[ch]) unsent.push_back(std::string(channel_name(ch)) + ": " + m);
  }
  j.str_or_null("finish_file", have_finish, finish);
  j.str_or_null("temporary_exit_file", have_temporary, temporary);
  j.str_or_null("trickle_up_file", have_trickle, trickle);
  j.strings("upload_requests", requests);
  j.boolean("stragglers_killed", stragglers_);
  j.integer("heartbeats_sent", heartbeats_sent_).integer("heartbeats_not_taken", heartbeats_not_taken_);
  j.strings("unsent", unsent);
  j.str("slot", slot_);
  report_.emit(j, t, "end", summary + (timed_out_ ? " (time limit)" : "") +
                                (interrupted_ ? " (interrupted)" : ""));
  report_.note("finish file", have_finish ? "\"" + one_line(finish) + "\"" : "none");
  report_.note("temporary exit", have_temporary ? "\"" + one_line(temporary) + "\"" : "none");
  if (have_trickle) report_.note("trickle file", "\"" + one_line(trickle) + "\" (not collected)");
  if (!requests.empty()) report_.note("upload requests", join(requests) + " (not collected)");
  if (!unsent.empty()) report_.note("unsent", one_line(join(unsent)));
  report_.note("heartbeats", std::to_string(heartbeats_sent_) + " sent, " +
                                 std::to_string(heartbeats_not_taken_) + " skipped (previous not taken)");
}

}  // namespace client_double
