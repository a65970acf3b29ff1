// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vbox_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "lib/base64.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/network.h"
#include "lib/time_util.h"
#include "orvane/floppyio.h"
#include "orvane/vboxlogging.h"

namespace {

// VirtualBox result codes the runner treats specially.
constexpr int kSessionLocked = static_cast<int>(0x80BB0007u);
constexpr int kServiceUnreachable = static_cast<int>(0x80080005u);
constexpr int kRpcServerUnavailable = static_cast<int>(0x800706BAu);

constexpr int kMaxAttempts = 6;

// The result a VBoxManage output stands for: the code in the first "(0x",
// else 0. VirtualBox writes its failures as "... (0x80bb0007)"; some
// plain answers exit non-zero (see is_query).
int result_from_output(const std::string& output) {
  int result = 0;
  size_t open = output.find("(0x");
  if (open != std::string::npos) {
    size_t start = open + 3;
    size_t end = output.find(')', start);
    if (end == std::string::npos) end = output.size();
    uint32_t value = 0;
    size_t i = start;
    for (; i < end; ++i) {
      char c = output[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    if (i > start) result = static_cast<int>(value);
  }
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
    result = kRpcServerUnavailable;
  }
  return result;
}

// True for the commands that only ask (their answer is read from what
// they print): some of them exit non-zero with a plain answer, such as
// "snapshot list" of a VM without snapshots or "debugvm" of a VM that is
// down. Every other command changes something, and one that exits
// non-zero has not done it, whether or not it says why.
bool is_query(const std::string& command_line) {
  std::vector<std::string> args;
  std::string why;
  if (!split_command_line(command_line, args, why)) return true;
  size_t i = 1;  // past the program's name
  while (i < args.size() && (args[i] == "-q" || args[i] == "--nologo")) ++i;
  if (i >= args.size()) return true;
  const std::string& sub = args[i];
  for (const char* query : {"--version", "-v", "-V", "-version", "list",
                            "showvminfo", "showhdinfo", "debugvm"}) {
    if (sub == query) return true;
  }
  return sub == "snapshot" && i + 2 < args.size() && args[i + 2] == "list";
}

std::string time_prefix() {
  double now = dtime();
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  char buf[128];
  snprintf(buf, sizeof(buf), "%s (%d): ", stamp, static_cast<int>(getpid()));
  return buf;
}

void append_to_file(const char* path, const std::string& text) {
  FILE* f = fopen(path, "a");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// True when one of `texts` occurs in a line of `log` that VirtualBox wrote
// itself. The guest's own lines ("Guest Log:") are skipped: whatever a
// guest prints must not make the job blame the volunteer's firmware or
// memory, or postpone it day after day.
bool host_lines_contain(const std::string& log,
                        std::initializer_list<const char*> texts) {
  std::string_view rest(log);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.find("Guest Log:") != std::string_view::npos) continue;
    for (const char* t : texts) {
      if (line.find(t) != std::string_view::npos) return true;
    }
  }
  return false;
}

// A tail of `buffer_size` bytes (or less) that may have cut a line loses
// the partial first line.
void drop_cut_line(std::string& log, unsigned int buffer_size) {
  if (log.size() >= static_cast<unsigned int>(buffer_size - 115u)) {
    size_t nl = log.find('\n');
    if (nl == std::string::npos) {
      log.clear();
    } else {
      log.erase(0, nl + 1);
    }
  }
}

// Reads one of VirtualBox's logs. With `tail_only` only the last
// `buffer_size` bytes; when that may have cut a line, the partial first
// line is dropped.
int read_log(const std::string& path, std::string& log, bool tail_only,
             unsigned int buffer_size, int missing_result) {
  if (!tavri_file_exists(path.c_str())) return missing_result;
  if (tail_only) {
    read_file_string(path.c_str(), log, buffer_size, true);
    drop_cut_line(log, buffer_size);
  } else {
    read_file_string(path.c_str(), log, 0, false);
  }
  return 0;
}

double seconds_of(const struct timespec& t) { return t.tv_sec + t.tv_nsec / 1e9; }

}  // namespace

// The last bytes of a log as last read, and the file they came from: the
// VM log is read twice a poll, once a second, and mostly has not changed.
struct LOG_TAIL {
  static constexpr size_t kCapacity = 16384;  // the largest tail asked for
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;  // -1: nothing cached
  struct timespec mtime = {0, 0};
  double read_at = 0;  // real time of the read
  std::string tail;    // the last min(size, kCapacity) bytes
  bool answered = false;   // the last read() gave the tail
  unsigned long reads = 0;  // times the tail was read from the file

  // The last `buffer_size` bytes of the file at `p` as read_file_string
  // gives them; false when this cannot answer (missing file, not a regular
  // file, a tail larger than kept), and read_log is to.
  bool read(const std::string& p, unsigned int buffer_size, std::string& out) {
    answered = false;
    if (buffer_size == 0 || buffer_size > kCapacity) return false;
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      size = -1;
      return false;
    }
    bool same = size >= 0 && path == p && dev == st.st_dev && ino == st.st_ino;
    struct timespec m = stat_mtime(st);
    // A change within the file system's time stamp granularity of the last
    // read would not show in the time stamp: only a file that had been
    // left alone for a while when it was read is trusted unchanged.
    bool unchanged = same && st.st_size == size && m.tv_sec == mtime.tv_sec &&
                     m.tv_nsec == mtime.tv_nsec &&
                     seconds_of(mtime) < read_at - 0.1;
    if (!unchanged && !(same && st.st_size > size && append(p, st))) {
      if (!reread(p)) {
        size = -1;
        return false;
      }
    }
    answered = true;
    last(buffer_size, out);
    return true;
  }

  // The last `buffer_size` bytes as the last read() found them, without
  // a new look at the file: false unless that read() answered for `p`.
  bool as_last_read(const std::string& p, unsigned int buffer_size,
                    std::string& out) const {
    if (!answered || path != p || buffer_size == 0 || buffer_size > kCapacity) {
      return false;
    }
    last(buffer_size, out);
    return true;
  }

 private:
  void last(unsigned int buffer_size, std::string& out) const {
    size_t n = std::min<size_t>(tail.size(), buffer_size);
    out.assign(tail, tail.size() - n, n);
  }

  static double now() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return seconds_of(t);
  }

  void keep(const struct stat& st, double when) {
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
    mtime = stat_mtime(st);
    read_at = when;
    ++reads;
    if (tail.size() > kCapacity) tail.erase(0, tail.size() - kCapacity);
  }

  // Reads the bytes the file grew by since `size`, once the bytes just
  // before them still read as kept (a log is only appended to).
  bool append(const std::string& p, const struct stat& named) {
    size_t overlap = std::min<size_t>(64, tail.size());
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    double when = now();
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_ino == named.st_ino &&
              st.st_dev == named.st_dev && st.st_size > size;
    std::string more;
    if (ok) {
      more.resize(overlap + static_cast<size_t>(st.st_size - size));
      ok = read_at_offset(fd, more, size - static_cast<off_t>(overlap)) &&
           more.compare(0, overlap, tail, tail.size() - overlap, overlap) == 0;
    }
    close(fd);
    if (!ok) return false;
    tail.append(more, overlap, std::string::npos);
    keep(st, when);
    return true;
  }

  bool reread(const std::string& p) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    double when = now();
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
      off_t n = std::min<off_t>(st.st_size, kCapacity);
      tail.resize(static_cast<size_t>(n));
      ok = read_at_offset(fd, tail, st.st_size - n);
    }
    close(fd);
    if (!ok) return false;
    path = p;
    keep(st, when);
    return true;
  }

  // Fills `buf` from `offset`; a file that shrank meanwhile keeps what
  // there was.
  static bool read_at_offset(int fd, std::string& buf, off_t offset) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = pread(fd, &buf[got], buf.size() - got,
                        offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return true;
  }
};

namespace {

bool parse_timestamp(const std::string& line, VBOX_TIMESTAMP& ts) {
  return sscanf(line.c_str(), "%d:%d:%d.%d", &ts.hours, &ts.minutes,
                &ts.seconds, &ts.fraction) == 4;
}

bool later_than(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
  if (a.hours != b.hours) return a.hours > b.hours;
  if (a.minutes != b.minutes) return a.minutes > b.minutes;
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  return a.fraction > b.fraction;
}

}  // namespace

std::string vbm_quote(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

int VBOX_BASE::set_vm_cpu_count(const std::string& count) {
  bool digits = !count.empty();
  for (char c : count) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    vboxlog_msg("Refused CPU count \"%s\": not a decimal number.",
                count.c_str());
    return ERR_INVALID_PARAMETER;
  }
  vm_cpu_count = count;
  return 0;
}

void VBOX_BASE::read_long_command_timeout() {
  const char* value = getenv(VBOX_LONG_COMMAND_TIMEOUT_VARIABLE);
  if (!value) return;
  unsigned long seconds = 0;
  bool valid = *value != '\0';
  for (const char* c = value; valid && *c; ++c) {
    valid = *c >= '0' && *c <= '9';
    if (valid) seconds = seconds * 10 + static_cast<unsigned long>(*c - '0');
    valid = valid && seconds <= VBOX_LONG_COMMAND_TIMEOUT;
  }
  if (!valid || seconds == 0) {
    vboxlog_msg("Ignored %s=\"%s\": not a whole number of seconds from 1 "
                "to %u.", VBOX_LONG_COMMAND_TIMEOUT_VARIABLE,
                vboxlog_escape(value).c_str(), VBOX_LONG_COMMAND_TIMEOUT);
    return;
  }
  long_command_timeout = static_cast<unsigned int>(seconds);
  vboxlog_msg("Feature: Long VirtualBox commands bounded at %u seconds (%s)",
              long_command_timeout, VBOX_LONG_COMMAND_TIMEOUT_VARIABLE);
}

VBOX_BASE::VBOX_BASE() = default;

VBOX_BASE::~VBOX_BASE() { floppy_channel.reset(); }

// ---- The launch sequence and clean-up ----

int VBOX_BASE::run(bool do_restore_snapshot) {
  int rc = registration_kept_ ? registration_answer_ : is_registered();
  registration_kept_ = false;
  // A registration check that timed out means VirtualBox is hung; trying
  // to create or start a VM now would only hang again.
  if (rc == ERR_TIMEOUT) return VBOX_LAUNCH_POSTPONED;
  // Still locked or unreachable after the runner's retries: whether the VM
  // exists is unknown, and starting one that may not exist would fail the
  // task for a passing fault of VirtualBox. Try again later.
  if (rc == kSessionLocked) return kSessionLocked;
  if (rc == kServiceUnreachable) return VBOX_LAUNCH_POSTPONED;
  if (rc == ERR_NOT_FOUND) {
    if (is_vm_machine_configuration_available()) {
      rc = register_vm();
    } else {
      if (is_disk_image_registered()) {
        int stale = deregister_stale_vm();
        if (stale) return stale;
      }
      rc = create_vm();
    }
    if (rc) return rc;
  }
  if (register_only) return ERR_FOPEN;

  vm_name = vm_master_name;
  poll(false);
  if (online) {
    // Left running by an earlier run of this job.
    if (poweroff()) return ERR_PROCESS_DIDN_T_EXIT;
  }
  // The guest reads its message at every start: a VM that an earlier run
  // set up has its image, but this process has no channel to it yet. The
  // VM is down here, so the image may be cleared.
  if (enable_floppyio && !floppy_channel) {
    rc = create_floppy_channel();
    if (rc) return rc;
  }
  if (do_restore_snapshot) {
    int restored = restore_snapshot();
    if (restored) return restored;
  }
  if (tavri_status.no_heartbeat || tavri_status.quit_request) {
    return VBOX_LAUNCH_POSTPONED;
  }
  return start();
}

void VBOX_BASE::cleanup() {
  // poweroff() acts only on a VM it knows to be online; the flags may be
  // older than the VM's state (just started, or never polled by this
  // process), and a running VM cannot be removed.
  poll(false);
  poweroff();
  // The removal deletes the VM's folder, its logs with it; a failed job's
  // logs are still to be dumped, and are worth keeping in the slot.
  keep_vm_logs();
  deregister_vm(true);
  // Give VirtualBox time to release the files before the slot is cleaned.
  tavri_sleep(5);
}

std::vector<std::string> VBOX_BASE::vm_log_files() {
  return {vm_log_path(), vm_master_name + "/Logs/VBoxStartup.log"};
}

namespace {

constexpr size_t kKeptLogBytes = 4 << 20;

std::string kept_copy_path(const std::string& path) {
  size_t slash = path.rfind('/');
  return std::string(VM_LOGS_DIRECTORY) + "/" +
         (slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string VBOX_BASE::log_or_kept_copy(const std::string& path) {
  if (tavri_file_exists(path.c_str())) return path;
  std::string kept = kept_copy_path(path);
  return tavri_file_exists(kept.c_str()) ? kept : path;
}

void VBOX_BASE::keep_vm_logs() {
  for (const std::string& path : vm_log_files()) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    int rc = tavri_mkdir(VM_LOGS_DIRECTORY);
    if (rc == 0) rc = read_file_string(path.c_str(), text, kKeptLogBytes, true);
    if (rc == 0) rc = durable_write_file(kept_copy_path(path).c_str(), text);
    if (rc) {
      vboxlog_msg("Could not keep the VM log %s in %s/: %s", path.c_str(),
                  VM_LOGS_DIRECTORY, tavrierror(rc));
    }
  }
}

// ---- The floppy channel ----

int VBOX_BASE::read_floppy(std::string& data) {
  if (!enable_floppyio || !floppy_channel) return 1;
  data = floppy_channel->receive();
  return 0;
}

int VBOX_BASE::create_floppy_channel() {
  floppy_channel.reset(
      new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), 0));
  if (!floppy_channel->ready()) {
    vboxlog_msg("Creating virtual floppy image failed.");
    vboxlog_msg("Error Code '%d' Error Message '%s'",
                floppy_channel->lastError,
                floppy_channel->errorText.c_str());
    return ERR_FWRITE;
  }
  return 0;
}

int VBOX_BASE::add_web_port_forward() {
  if (!pf_guest_port) return 0;
  VBOX_PORT_FORWARD pf;
  pf.clear();
  pf.guest_port = pf_guest_port;
  pf.host_port = pf_host_port;
  pf.is_remote = false;
  if (!pf.host_port) {
    int rc = tavri_get_port(false, pf.host_port);
    if (rc) return rc;
    pf_host_port = pf.host_port;
  }
  port_forwards.push_back(pf);
  return 0;
}

void VBOX_BASE::log_vm_state(const std::string& state, bool running,
                             std::string& previous) {
  if (!running) {
    vboxlog_msg("VM is no longer is a running state. It is in '%s'.",
                state.c_str());
  }
  if (state != previous) {
    vboxlog_msg("VM state change detected. (old = '%s', new = '%s')",
                previous.c_str(), state.c_str());
    previous = state;
  }
}

int VBOX_BASE::write_floppy(std::string& data) {
  if (!enable_floppyio || !floppy_channel) return 1;
  floppy_channel->send(data);
  return 0;
}

// ---- The management command runner ----

int VBOX_BASE::vbm_popen(std::string& command, std::string& output,
                         const char* item, bool log_error,
                         bool retry_failures, unsigned int timeout,
                         bool log_trace) {
  command = "VBoxManage -q " + command;
  double delay = 1.0;
  std::string notes;
  for (int attempt = 0;; ++attempt) {
    int result = vbm_popen_raw(command, output, timeout);
    if (log_trace) vbm_trace(command, output, result);
    if (result == 0) return 0;

    bool transient = false;
    if (result == kSessionLocked) {
      transient = true;
      if (!contains(notes, "Another VirtualBox management")) {
        notes +=
            "Another VirtualBox management application has locked the "
            "session for\n"
            "this VM. TAVRI cannot properly monitor this VM\n"
            "and so this job will be aborted.\n\n";
      }
    } else if (result == kServiceUnreachable) {
      transient = true;
      if (!contains(notes, "Unable to communicate with VirtualBox")) {
        notes +=
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n";
      }
    }
    if (transient && attempt != 0) delay *= 2;

    if ((!transient && !retry_failures) || attempt == kMaxAttempts - 1) {
      if (log_error) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        // The command holds the job file's text, the output may echo it.
        vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item,
                    result, vboxlog_escape(command).c_str(),
                    vboxlog_escape_lines(output).c_str());
      }
      return result;
    }
    tavri_sleep(delay);
  }
}

int VBOX_BASE::vbm_popen_raw(std::string& command, std::string& output,
                             unsigned int timeout) {
  output.clear();
  COMMAND_RUNNER* runner = runner_ ? runner_ : &shell_runner_;
  ++commands_sent_;
  errno = 0;
  int rc = runner->run(command, output,
                       timeout == 0 ? long_command_timeout : timeout);
  if (rc == ERR_FOPEN) {
    vboxlog_msg("vbm_popen popen failed! (%d).", errno);
    return ERR_FOPEN;
  }
  // A VBoxManage that hung, died, could not start or was not run at all
  // has given no answer, whatever it printed (the runner logged why).
  // Otherwise the code it printed is the result; an action that exited
  // non-zero without one failed all the same, and its exit status is the
  // result.
  if (rc) return rc;
  int result = result_from_output(output);
  int status = runner->exit_status();
  if (result == 0 && status != 0 && !is_query(command)) result = status;
  return result;
}

void VBOX_BASE::vbm_trace(std::string& command, std::string& output,
                          int result) {
  vbm_replay(command);
  std::string record = time_prefix();
  record += "\nCommand: " + command;
  record += "\nExit Code: " + std::to_string(result);
  record += "\nOutput:\n" + output + "\n";
  append_to_file("vbox_trace.txt", record);
}

void VBOX_BASE::vbm_replay(std::string& command) {
  append_to_file("vbox_replay.txt", command + "\n");
}

// ---- Hypervisor logs and failure signatures ----

int VBOX_BASE::get_system_log(std::string& log, bool tail_only,
                              unsigned int buffer_size) {
  return read_log(virtualbox_home_directory + "/VBoxSVC.log", log, tail_only,
                  buffer_size, 0);
}

std::string VBOX_BASE::vm_log_path() const {
  return vm_master_name + "/Logs/VBox.log";
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only,
                          unsigned int buffer_size) {
  const std::string path = log_or_kept_copy(vm_log_path());
  if (tail_only) {
    if (!vm_log_cache_) vm_log_cache_ = std::make_unique<LOG_TAIL>();
    if (vm_log_cache_->read(path, buffer_size, log)) {
      drop_cut_line(log, buffer_size);
      return 0;
    }
  }
  return read_log(path, log, tail_only, buffer_size, 0);
}

bool VBOX_BASE::vm_log_tail_as_last_read(std::string& log,
                                         unsigned int buffer_size) {
  if (!vm_log_cache_ ||
      !vm_log_cache_->as_last_read(vm_log_path(), buffer_size, log)) {
    return false;
  }
  drop_cut_line(log, buffer_size);
  return true;
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only,
                             unsigned int buffer_size) {
  return read_log("vbox_trace.txt", log, tail_only, buffer_size,
                  ERR_NOT_FOUND);
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only,
                               unsigned int buffer_size) {
  return read_log(log_or_kept_copy(vm_master_name + "/Logs/VBoxStartup.log"),
                  log, tail_only, buffer_size, 0);
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
  std::string system_log, vm_log, trace_log, startup_log;
  unsigned long code = 0;
  get_system_log(system_log, true, 8192);
  get_vm_log(vm_log, true, 8192);
  get_trace_log(trace_log, true, 8192);
  get_startup_log(startup_log, true, 8192);
  get_vm_exit_code(code);

  if (include_logs) {
    dump_screenshot();
    // The guest's own lines are spelled out, so that none can pass for one
    // of ours; VirtualBox's stay as written.
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s",
            system_log.c_str(),
            vboxlog_escape_lines(vm_log, "Guest Log:").c_str(),
            startup_log.c_str(), trace_log.c_str());
  }
  if (code) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(code),
            static_cast<unsigned int>(code));
  }
  fflush(stderr);
}

void VBOX_BASE::dump_vmguestlog_entries() {
  std::string log;
  get_vm_log(log, true, 16384);
  // A tail read from the file no later than at the last search holds no
  // line that was not looked at then.
  if (vm_log_cache_ && vm_log_cache_->answered) {
    if (vm_log_cache_->reads == guest_log_searched_) return;
    guest_log_searched_ = vm_log_cache_->reads;
  }
  // Every search takes the whole tail: only the lines holding the mark
  // are cut out of it, the others cost one search.
  static const std::string kMark = "Guest Log:";
  size_t pos = 0;
  for (;;) {
    size_t found = log.find(kMark, pos);
    if (found == std::string::npos) break;
    size_t nl = log.find('\n', found);
    if (nl == std::string::npos) break;  // a partial last line waits
    // The line's start: past the newline before the mark, which is at the
    // latest the one that ended the previous line.
    size_t start = log.rfind('\n', found);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = log.substr(start, nl - start);
    pos = nl + 1;
    size_t mark = found - start;
    VBOX_TIMESTAMP stamp;
    // A line without a readable stamp cannot be ordered against the ones
    // already echoed.
    if (!parse_timestamp(line, stamp)) continue;
    if (!later_than(stamp, vm_log_timestamp)) continue;
    vm_log_timestamp = stamp;
    // The guest wrote this text: it is data, never a format, and it stays
    // on its own line (a carriage return could forge a line of ours).
    vboxlog_msg("%s", vboxlog_escape(line.substr(mark)).c_str());
  }
}

void VBOX_BASE::sanitize_format(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  text.swap(out);
}

int VBOX_BASE::dump_screenshot() {
  std::string slot;
  get_slot_directory(slot);
  std::string path = slot + "/vbox_screenshot.png";
  if (!tavri_file_exists(path.c_str())) return 0;

  char md5[64] = "";
  double nbytes = 0;
  int rc = md5_file(path.c_str(), md5, nbytes, false);
  if (rc) return rc;

  std::vector<char> buf;
  size_t want = static_cast<size_t>(nbytes);
  try {
    buf.resize(want);
  } catch (...) {
    vboxlog_msg("Failed to allocate buffer for screenshot image dump.");
    return ERR_MALLOC;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    vboxlog_msg("Failed to open screenshot image file. (%s)", path.c_str());
    return ERR_FOPEN;
  }
  size_t got = want ? fread(buf.data(), 1, want, f) : 0;
  if (got < want) {
    vboxlog_msg("Failed to read screenshot image file into buffer.");
  }
  std::string encoded = r_base64_encode(buf.data(), got);
  fclose(f);
  fprintf(stderr,
          "\nScreen Shot Information (Base64 Encoded PNG):\nMD5 Signature: "
          "%s\nData: %s\n\n",
          md5, encoded.c_str());
  fflush(stderr);
  return 0;
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
  std::string slot;
  get_slot_directory(slot);
  std::string path =
      slot + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
  return tavri_file_exists(path.c_str());
}

bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
  return host_lines_contain(
      vm_log_tail,
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
       "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
       "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
       "VERR_VMX_MSR_LOCKING_FAILED"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
  return host_lines_contain(vm_log_tail,
                            {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
  return host_lines_contain(vm_log_tail,
                            {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
  return host_lines_contain(
      vm_log_tail,
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
  return host_lines_contain(vm_log_tail,
                            {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

// Unlike the checks above, this one is meant to come from the guest: its
// job prints the text when it runs out of memory.
bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
  return contains(vm_log_tail, "EXIT_OUT_OF_MEMORY");
}

// ---- Environment and host queries ----

bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor,
                                            int release) {
  int ma, mi, re;
  if (sscanf(virtualbox_version_raw.c_str(), "%d.%d.%d", &ma, &mi, &re) != 3) {
    return false;
  }
  if (ma != major) return ma > major;
  if (mi != minor) return mi > minor;
  return re > release;
}

int VBOX_BASE::get_scratch_directory(std::string& dir) {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  // Without a project directory (none in the init data, or one too long to
  // read) the path would be "/scratch", a directory of the host's root.
  if (aid.project_dir[0] == '\0') {
    dir.clear();
    return 0;
  }
  dir = std::string(aid.project_dir) + "/scratch";
  return 1;
}

bool VBOX_BASE::share_scratch_directory() const {
  if (!enable_scratch_directory) return false;
  if (virtualbox_scratch_directory.empty()) {
    vboxlog_msg("Scratch directory left out: the init data names no project "
                "directory.");
    return false;
  }
  vboxlog_msg("Enabling scratch shared directory for VM.");
  return true;
}

int VBOX_BASE::get_slot_directory(std::string& dir) {
  // No fixed limit: a long slot path must never turn into an empty one,
  // which would send the VM's files somewhere else.
  std::vector<char> buf(1024);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      dir = buf.data();
      return dir.empty() ? 0 : 1;
    }
    if (errno != ERANGE) break;
    buf.resize(buf.size() * 2);
  }
  int err = errno;
  dir.clear();
  vboxlog_msg("Failed to read the slot directory: %s (%d)", strerror(err),
              err);
  return 0;
}

int VBOX_BASE::launch_vboxsvc() { return ERR_EXEC; }

int VBOX_BASE::launch_vboxvm() {
  std::string executable = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
  std::string last = headless ? "--vrde config" : "--no-startvm-errormsgbox";
  std::string startvm = "--startvm";
  std::vector<char*> argv = {&executable[0], &startvm[0], &vm_name[0],
                             &last[0], nullptr};
  std::string line = executable + " " + startvm + " " + vm_name + " " + last;

  int result = 0;
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(errno);
  }
  if (pid < 0) {
    int err = errno;
    vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
    vboxlog_msg("        Error: %s (%d)", strerror(err), err);
    result = ERR_FORK;
  } else {
    vm_pid = pid;
  }
  std::string empty;
  vbm_trace(line, empty, result);
  return result;
}
