// SPDX-License-Identifier: LGPL-3.0-or-later
// QEMU_VM: the running machine. State polling, power control, snapshots,
// screenshots, resource controls and accounting, all over QMP or on the
// QEMU process itself.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/procinfo.h"
#include "lib/time_util.h"
#include "orvane/qemu_vm.h"
#include "orvane/qemu_vm_qmp.h"
#include "orvane/vboxlogging.h"

using nlohmann::json;

namespace {

// The snapshot that stop() leaves and the next plain start resumes.
const char kSavedState[] = "tavri_saved_state";

// QEMU refuses to save a VM while a 9p export is mounted in the guest.
const char kShareMountedRefusal[] = "Migration is disabled when VirtFS export";

// How long a snapshot waits for the guest to unmount the share.
constexpr double kShareRetryWindow = 30;

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// The settings file as JSON (null when unreadable).
json read_settings(const std::string& path) {
  std::string text;
  if (read_file_string(path.c_str(), text, 0, false)) return nullptr;
  json settings = json::parse(text, nullptr, false);
  // With exceptions turned off, a syntax error gives a discarded value. It becomes null here, as
  // does valid JSON that is not an object, so callers have one failure case to test.
  if (settings.is_discarded() || !settings.is_object()) return nullptr;
  return settings;
}

// Null settings, a missing key and a value that is not an array all give an empty list, and
// elements that are not strings are dropped. start() relies on this to refuse an unreadable
// settings file, snapshot_nodes() to report that nothing can be snapshotted.
std::vector<std::string> strings_of(const json& settings, const char* key) {
  std::vector<std::string> out;
  if (!settings.is_object()) return out;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The tags of the snapshots in a qemu-img/QMP image description.
void snapshot_names(const json& image, std::vector<std::string>& tags) {
  // Names are appended in the order of the description, without clearing `tags`. An image without
  // snapshots may lack the key altogether, which counts as none.
  if (!image.is_object()) return;
  auto it = image.find("snapshots");
  if (it == image.end() || !it->is_array()) return;
  for (const json& s : *it) {
    if (s.is_object() && s.contains("name") && s["name"].is_string()) {
      tags.push_back(s["name"].get<std::string>());
    }
  }
}

// Thread ids of `pid` (the process itself where threads cannot be listed):
// scheduling priority on Linux belongs to each thread.
std::vector<int> threads_of(int pid) {
  std::vector<int> tids;
#ifdef __linux__
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      // "." and ".." convert to 0 and are skipped; the other entries are named after thread ids.
      int tid = atoi(e->d_name);
      if (tid > 0) tids.push_back(tid);
    }
    closedir(d);
  }
#endif
  if (tids.empty()) tids.push_back(pid);
  return tids;
}

// The flush comes before the test because a control file such as those of a cgroup rejects a bad
// value when it is written. Without it the error would surface only in the destructor, after the
// result was taken. A failed open also gives false.
bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

// ---- QMP ----

int QEMU_VM::qmp_call(const std::string& command, const json& arguments,
                      json& result, std::string& error, double timeout) {
  // One connection for the life of the QEMU process: connecting anew for
  // every command races QEMU's clean-up of the previous connection.
  bool retry = command.compare(0, 9, "snapshot-") != 0;
  // At most two rounds: the first may fail on a connection that has gone stale, the second uses a
  // new one. Snapshot commands get one round, since the first may have started its job before the
  // connection broke.
  for (int attempt = 0;; ++attempt) {
    int rc = 0;
    if (!qmp_) {
      qmp_.reset(new QMP_CLIENT);
      rc = qmp_->connect(qmp_path(), 10);
      if (rc) error = "cannot connect to QMP";
    }
    if (rc == 0) rc = qmp_->execute(command, arguments, result, error, timeout);
    // ERR_INVALID_PARAMETER is taken as an answer and not as a broken connection, so the
    // connection is kept and the command is not repeated.
    if (rc == 0 || rc == ERR_INVALID_PARAMETER) return rc;
    // The connection is broken (or QEMU did not answer in time): the next
    // command connects afresh; a command that changes nothing is retried
    // once at once.
    qmp_.reset();
    // A timeout is handed back at once, so that a caller does not wait through a second one.
    if (!retry || attempt == 1 || rc == ERR_TIMEOUT) return rc;
  }
}

int QEMU_VM::qmp_call(const std::string& command, const json& arguments) {
  json result;
  std::string error;
  return qmp_call(command, arguments, result, error, 30);
}

int QEMU_VM::qmp_call(const std::string& command) {
  // A null argument value stands for a command without arguments.
  return qmp_call(command, nullptr);
}

// ---- The QEMU process ----

void QEMU_VM::reap() {
  // Once the child has been waited for, its pid may be given to another process, so `exited_` bars
  // a second wait. A QEMU that an earlier run started is not our child and cannot be waited for at
  // all.
  if (!child_ || exited_ || vm_pid <= 0) return;
  int status = 0;
  pid_t r = waitpid(vm_pid, &status, WNOHANG);
  if (r == vm_pid) {
    exited_ = true;
    exit_status_ = status;
  } else if (r < 0 && errno == ECHILD && !process_exists(vm_pid)) {
    // Reaped by the system (SIGCHLD ignored): the status is lost.
    exited_ = true;
  }
}

// Decides whether this VM's QEMU runs, in one of three ways: by adopting a process named in the
// pid file, by waiting for our own child, or by looking up the pid of a process adopted before. It
// can change `vm_pid`, `exited_` and `exit_status_`, so it is more than a query.
bool QEMU_VM::process_alive() {
  if (vm_pid <= 0 && !child_) {
    // A QEMU left running by an earlier run of this job: it counts only
    // when it answers on this VM's socket (the pid may be another's now).
    if (get_vm_process_id() != 0) return false;
    json status;
    std::string error;
    if (qmp_call("query-status", nullptr, status, error, 10) != 0) {
      // get_vm_process_id() has already stored the pid from the file. It is forgotten again here,
      // or a later kill or priority change could hit an unrelated process.
      vm_pid = 0;
      return false;
    }
    return true;
  }
  reap();
  if (child_) return !exited_;
  return vm_pid > 0 && process_exists(vm_pid);
}

// process_alive() also reaps, so a child that has ended does not linger as a zombie that would
// still look present. Returns ERR_TIMEOUT when the process outlives `seconds`.
int QEMU_VM::wait_for_exit(double seconds) {
  double deadline = dtime() + seconds;
  while (process_alive()) {
    if (dtime() > deadline) return ERR_TIMEOUT;
    tavri_sleep(0.05);
  }
  return 0;
}

// The VM's network through passt where it is installed: unlike QEMU's
// user-mode NAT it can be told not to lead the guest's connections to the
// gateway into this host, so services on the host's loopback (the
// client's own among them) stay out of the guest's reach. passt gets one
// end of a socket pair and ends when QEMU closes the other. Replaces the
// -netdev of `argv` and gives QEMU's end in `qemu_fd`; 0, or an error,
// when the user-mode form stays.
int QEMU_VM::start_passt(const json& settings, std::vector<std::string>& argv,
                         int& qemu_fd) {
  qemu_fd = -1;
  auto forwards = settings.find("tcp_forwards");
  auto netdev = std::find(argv.begin(), argv.end(), "-netdev");
  if (passt_.empty() || forwards == settings.end() || !forwards->is_array() ||
      netdev == argv.end() || netdev + 1 == argv.end()) {
    return ERR_NOT_FOUND;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return ERR_SOCKET;
  for (int& fd : sv) {
    if (fd <= 2) {  // never one that the child's standard streams take
      int moved = fcntl(fd, F_DUPFD, 3);
      close(fd);
      fd = moved;
    }
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (sv[0] < 0 || sv[1] < 0) {
    for (int fd : sv) {
      if (fd >= 0) close(fd);
    }
    return ERR_SOCKET;
  }
  std::vector<std::string> passt_argv = {passt_, "--foreground", "--quiet",
                                         "--fd", std::to_string(sv[0]),
                                         "--no-map-gw"};
  for (const json& f : *forwards) {
    if (f.is_array() && f.size() == 2 && f[0].is_number_integer() &&
        f[1].is_number_integer()) {
      passt_argv.insert(passt_argv.end(),
                        {"--tcp-ports", "127.0.0.1/" + std::to_string(f[0].get<int>()) +
                                            ":" + std::to_string(f[1].get<int>())});
    }
  }
  int pid = 0;
  int rc = qemu_spawn(passt_argv, vm_master_name + "/Logs/passt.log", pid,
                      sv[0]);
  close(sv[0]);
  if (rc) {
    close(sv[1]);
    return rc;
  }
  passt_pid_ = pid;
  *(netdev + 1) = "stream,id=net0,server=off,addr.type=fd,addr.str=" +
                  std::to_string(sv[1]);
  qemu_fd = sv[1];
  return 0;
}

void QEMU_VM::end_passt() {
  if (passt_pid_ <= 0) return;
  // It ends by itself once QEMU has gone; one still there is ended.
  if (waitpid(passt_pid_, nullptr, WNOHANG) == 0) {
    kill(passt_pid_, SIGKILL);
    waitpid(passt_pid_, nullptr, 0);
  }
  passt_pid_ = 0;
}

void QEMU_VM::remove_runtime_files() {
  end_passt();
  qmp_.reset();
  for (const char* name : {"/qmp.sock", "/qemu.pid"}) {
    std::string path = vm_master_name + name;
    if (tavri_file_exists(path.c_str())) tavri_delete_file(path.c_str());
  }
}

// Ends QEMU in two stages: a QMP quit with 60 seconds to go, then a kill with 30. Runtime files go
// in both cases, and the closing poll() brings the state flags up to date. `not_gone_line` is
// logged when the first stage fails.
int QEMU_VM::end_process(const char* not_gone_line) {
  // Set before QEMU can go away: poll() then neither reports an unexpected end nor calls the state
  // "aborted", even if the process had to be killed by a signal.
  quit_requested_ = true;
  if (qmp_call("quit") == 0 && wait_for_exit(60) == 0) {
    remove_runtime_files();
    remove_cgroup();
    poll(false);
    vboxlog_msg("Successfully stopped VM.");
    return 0;
  }
  vboxlog_msg("%s", not_gone_line);
  int rc = vm_pid > 0 ? kill_program(vm_pid) : 0;
  if (rc == 0) wait_for_exit(30);
  remove_runtime_files();
  // A cgroup directory can be removed only when no process is left in it, so this waits for the
  // end of QEMU.
  if (!process_alive()) remove_cgroup();
  poll(false);
  if (rc == 0 && !process_alive()) {
    vboxlog_msg("VM was successfully terminated.");
    return 0;
  }
  vboxlog_msg("VM was NOT successfully terminated.");
  return rc ? rc : ERR_KILL_OR_TERMINATEPROCESS;
}

int QEMU_VM::get_vm_process_id() {
  std::string text;
  if (read_file_string((vm_master_name + "/qemu.pid").c_str(), text, 0,
                       false)) {
    return ERR_NOT_FOUND;
  }
  int pid = atoi(text.c_str());
  if (pid <= 0) return ERR_NOT_FOUND;
  // The pid of our own child is known from the spawn and is not replaced by what the file says.
  if (!child_) vm_pid = pid;
  return 0;
}

// The code is the raw wait status, not the exit status: an exit with 1 gives 256 on Linux. While
// QEMU runs, `code` is left untouched and the result is still 0.
int QEMU_VM::get_vm_exit_code(unsigned long& code) {
  reap();
  if (exited_) code = static_cast<unsigned long>(exit_status_);
  return 0;
}

double QEMU_VM::get_vm_cpu_time() {
  if (vm_pid > 0 && process_alive()) {
    double t = process_tree_cpu_time(vm_pid);
    // The total only grows. A lower reading, as when a process of the tree has gone, is ignored,
    // and after QEMU ends the last value stays.
    if (t > vm_cpu_time) vm_cpu_time = t;
  }
  return vm_cpu_time;
}

// ---- State and power ----

int QEMU_VM::poll(bool log_state) {
  bool alive = process_alive();
  if (vm_started && vm_pid && !alive && !gone_logged_ && !quit_requested_) {
    vboxlog_msg("Status Report: qemu-system-x86_64 is no longer running.");
    gone_logged_ = true;
  }

  int result = 0;
  std::string state;
  if (alive) {
    json status;
    std::string error;
    int rc = qmp_call("query-status", nullptr, status, error, 10);
    if (rc == 0 && status.is_object() && status.contains("status") &&
        status["status"].is_string()) {
      state = status["status"].get<std::string>();
    } else if (process_alive()) {
      result = ERR_EXEC;
    } else {
      alive = false;
    }
  }
  if (!alive) {
    bool clean = !exited_ || (WIFEXITED(exit_status_) &&
                              WEXITSTATUS(exit_status_) == 0);
    state = (clean || quit_requested_) ? "poweroff" : "aborted";
  }

  if (result == 0) {
    bool on = false, save = false, restore = false, paused = false,
         failed = false;
    if (state == "running" || state == "prelaunch" || state == "debug" ||
        state == "suspended" || state == "watchdog" || state == "colo") {
      on = true;
    } else if (state == "paused") {
      on = paused = true;
    } else if (state == "save-vm" || state == "finish-migrate" ||
               state == "postmigrate") {
      on = save = true;
    } else if (state == "restore-vm" || state == "inmigrate") {
      on = restore = true;
    } else if (state == "internal-error" || state == "guest-panicked" ||
               state == "io-error" || state == "aborted") {
      failed = true;
    }
    online = on;
    saving = save;
    restoring = restore;
    suspended = paused;
    crashed = failed;
    if (log_state) log_vm_state(state, on, vmstate_old_);
  }

  cap_console();
  vm_log_tail.clear();
  get_vm_log(vm_log_tail, true, 8192);
  dump_vmguestlog_entries();
  return result;
}

int QEMU_VM::start() {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);

  json settings = read_settings(settings_path());
  std::vector<std::string> args = strings_of(settings, "arguments");
  if (args.empty() || qemu_system_.empty()) {
    vboxlog_msg("VM failed to start.");
    return ERR_NOT_FOUND;
  }
  if (accelerator.empty()) decide_accelerator();

  std::string tag = loadvm_tag_;
  if (tag.empty()) {
    // A VM whose state was saved resumes from it, as a saved VirtualBox
    // VM does.
    std::vector<std::string> tags;
    list_snapshots(tags);
    for (const std::string& t : tags) {
      if (t == kSavedState) tag = t;
    }
  }
  std::vector<std::string> argv = {qemu_system_, "-accel", accelerator};
  argv.insert(argv.end(), args.begin(), args.end());
  // -loadvm would insist that every writable drive (the raw floppy too)
  // holds the snapshot: the machine starts stopped instead and loads it
  // into the listed disks only.
  if (!tag.empty()) argv.push_back("-S");

  remove_runtime_files();
  rotate_console();
  child_ = false;
  exited_ = false;
  exit_status_ = 0;
  quit_requested_ = false;
  gone_logged_ = false;
  int net_fd = -1;
  bool passt = start_passt(settings, argv, net_fd) == 0;
  int pid = 0;
  int rc = qemu_spawn(argv, vm_master_name + "/Logs/qemu.log", pid, net_fd);
  if (net_fd >= 0) close(net_fd);
  if (rc) {
    end_passt();
    vboxlog_msg("VM failed to start.");
    return rc;
  }
  vm_pid = pid;
  child_ = true;

  double deadline = dtime() + 60;
  bool up = false;
  while (!up) {
    if (!process_alive()) break;
    json status;
    std::string error;
    up = qmp_call("query-status", nullptr, status, error, 10) == 0;
    if (up) break;
    if (dtime() > deadline) break;
    tavri_sleep(0.1);
  }
  if (!up) {
    bool exited = !process_alive();
    if (!exited) end_process("VM did not power off when requested.");
    end_passt();
    vboxlog_msg("VM failed to start.");
    // A failure the logs explain is classified by the caller from them.
    if (exited && (is_logged_failure_vm_extensions_in_use() ||
                   is_logged_failure_host_out_of_memory())) {
      vm_started = true;
      return 0;
    }
    return exited ? ERR_EXEC : ERR_TIMEOUT;
  }

  if (!tag.empty()) {
    std::string error;
    rc = snapshot_job("snapshot-load", tag, error);
    if (rc == 0) rc = qmp_call("cont");
    if (rc) {
      vboxlog_msg("Error in restore current snapshot for VM: %d\nOutput:\n%s",
                  rc, error.c_str());
      end_process("VM did not power off when requested.");
      vboxlog_msg("VM failed to start.");
      return rc;
    }
  }

  vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
  vm_started = true;
  loadvm_tag_.clear();
  if (tag == kSavedState) {
    std::string error;
    snapshot_job("snapshot-delete", tag, error);
  }
  if (passt) {
    vboxlog_msg("Network through passt: the host's loopback is out of the "
                "guest's reach.");
  }
  if (!enable_network) {
    qmp_call("set_link", {{"name", "nic0"}, {"up", false}});
  } else if (!passt) {
    // User-mode NAT has no means to keep the guest from the host's own
    // address: 10.0.2.2 leads to 127.0.0.1.
    vboxlog_msg("WARNING: The guest can reach services that listen on this "
                "host's loopback interface (QEMU's user-mode NAT maps 10.0.2.2 "
                "to 127.0.0.1).");
  }
  return 0;
}

// Unlike poweroff(), this keeps the guest's state for the next start(), and it acts only if the
// last poll found the VM online.
int QEMU_VM::stop() {
  vboxlog_msg("Stopping VM.");
  if (!online) return 0;
  // Must come before the quit, which discards the guest's memory. A machine with only an ISO drive
  // has no node to store the state in and boots afresh next time.
  if (!snapshot_nodes().empty()) save_snapshot(kSavedState);
  return end_process("VM did not stop when requested.");
}

int QEMU_VM::poweroff() {
  vboxlog_msg("Powering off VM.");
  // Whatever state it is in, a QEMU that is still there is ended: a
  // crashed or stuck one must not outlive the job.
  if (!online && !process_alive()) return 0;
  return end_process("VM did not power off when requested.");
}

int QEMU_VM::pause() {
  // Normal priority while paused, which lets a snapshot save, which begins with a pause, run at
  // full speed. resume() lowers it again.
  reset_vm_process_priority();
  int rc = qmp_call("stop");
  if (rc == 0) suspended = true;
  return rc;
}

int QEMU_VM::resume() {
  lower_vm_process_priority();
  int rc = qmp_call("cont");
  if (rc == 0) suspended = false;
  return rc;
}

// ---- Snapshots and screenshots ----

std::vector<std::string> QEMU_VM::snapshot_nodes() {
  return strings_of(read_settings(settings_path()), "snapshot_nodes");
}

// Starts the job and then polls for its end, because QEMU answers the command as soon as the job
// exists. A failure of the job itself shows up only in the job list, not in the answer to the
// command.
int QEMU_VM::snapshot_job(const std::string& command, const std::string& tag,
                          std::string& error) {
  static int job_counter = 0;
  std::vector<std::string> nodes = snapshot_nodes();
  if (nodes.empty()) {
    error = "the VM has no disk that can hold snapshots";
    return ERR_NOT_FOUND;
  }
  std::string id = "orvane-" + std::to_string(++job_counter);
  json args = {{"job-id", id}, {"tag", tag}, {"devices", nodes}};
  // The first node also holds the memory and device state, which is why list_snapshots() looks at
  // that node alone. Deleting takes no such argument.
  if (command != "snapshot-delete") args["vmstate"] = nodes[0];
  json result;
  int rc = qmp_call(command, args, result, error);
  if (rc) return rc;

  double deadline = dtime() + 600;
  for (;;) {
    json jobs;
    std::string query_error;
    rc = qmp_call("query-jobs", nullptr, jobs, query_error);
    if (rc) {
      error = query_error;
      return rc;
    }
    // `job` points into `jobs`, so it is valid only within this round of the loop.
    const json* job = nullptr;
    if (jobs.is_array()) {
      for (const json& j : jobs) {
        if (j.is_object() && j.value("id", "") == id) job = &j;
      }
    }
    if (!job) {
      error = "the snapshot job disappeared";
      return ERR_NOT_FOUND;
    }
    std::string status = job->value("status", "");
    // A finished job stays listed as concluded until it is dismissed, and its error text can be
    // read only until then. The dismissal therefore follows below.
    if (status == "concluded" || status == "null") {
      rc = 0;
      if (job->contains("error") && (*job)["error"].is_string()) {
        error = (*job)["error"].get<std::string>();
        rc = ERR_INVALID_PARAMETER;
      }
      break;
    }
    if (dtime() > deadline) {
      error = "the snapshot job did not end";
      return ERR_TIMEOUT;
    }
    tavri_sleep(0.05);
  }
  qmp_call("job-dismiss", {{"id", id}});
  return rc;
}

// Replaces any snapshot of the same tag, then saves. It returns with the VM paused on success and
// on failure alike, so the caller must resume it or end it.
int QEMU_VM::save_snapshot(const std::string& tag) {
  std::vector<std::string> tags;
  list_snapshots(tags);
  std::string error;
  // QEMU refuses to save under a tag that exists. This happens when two checkpoints fall into the
  // same second of elapsed time, or when an old saved state is left over.
  for (const std::string& t : tags) {
    if (t == tag) snapshot_job("snapshot-delete", tag, error);
  }
  double deadline = dtime() + kShareRetryWindow;
  for (;;) {
    // Inside the loop because the retry below lets the guest run on for 0.2 seconds.
    pause();
    error.clear();
    int rc = snapshot_job("snapshot-save", tag, error);
    if (rc == 0) return 0;
    if (contains(error, kShareMountedRefusal) && dtime() < deadline) {
      // The guest holds the share mounted; let it run until it lets go.
      qmp_call("cont");
      tavri_sleep(0.2);
      continue;
    }
    vboxlog_msg("Error in create new snapshot for VM: %d\nOutput:\n%s", rc,
                error.c_str());
    if (contains(error, kShareMountedRefusal)) {
      vboxlog_msg("The guest kept the shared directory mounted; it must "
                  "mount it for each exchange only.");
    }
    return rc;
  }
}

// Asks a running QEMU over QMP, and otherwise reads the disk file with qemu-img. An empty list
// with result 0 means that the disk holds no snapshots.
int QEMU_VM::list_snapshots(std::vector<std::string>& tags) {
  tags.clear();
  std::vector<std::string> nodes = snapshot_nodes();
  if (nodes.empty()) return ERR_NOT_FOUND;
  if (process_alive()) {
    json block;
    std::string error;
    int rc = qmp_call("query-block", nullptr, block, error);
    if (rc) return rc;
    if (!block.is_array()) return ERR_READ;
    for (const json& dev : block) {
      if (!dev.is_object() || !dev.contains("inserted")) continue;
      const json& ins = dev["inserted"];
      // Other drives are passed over, so that a tag is not listed once for each disk it covers.
      if (ins.is_object() && ins.value("node-name", "") == nodes[0] &&
          ins.contains("image")) {
        snapshot_names(ins["image"], tags);
      }
    }
    return 0;
  }
  // Has to name the file behind the first snapshot node: create_vm() registers the cache disk when
  // booting from an ISO, and the working disk otherwise.
  std::string disk = enable_isocontextualization
                         ? vm_master_name + "/cache.qcow2"
                         : working_disk_path();
  std::string output;
  int status = 0;
  // -U reads the image without insisting on its lock, which another process may hold.
  qemu_run_bounded({qemu_img_, "info", "-U", "--output=json", disk}, 60, "",
                   output, status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ERR_EXEC;
  snapshot_names(json::parse(output, nullptr, false), tags);
  return 0;
}

int QEMU_VM::create_snapshot(double elapsed_time) {
  if (disable_automatic_checkpoints) return 0;
  vboxlog_msg("Creating new snapshot for VM.");
  const std::string tag = "tavri_" + std::to_string(static_cast<int>(elapsed_time));
  int rc = save_snapshot(tag);
  if (rc) return rc;  // left paused: the caller ends the VM
  snapshot_taken = tag;
  resume();
  poll(false);
  // The older snapshots stay until the checkpoint file names this one.
  vboxlog_msg("Checkpoint completed.");
  return 0;
}

int QEMU_VM::cleanup_snapshots(bool delete_active) {
  // A stopped QEMU's snapshots go with its working disk.
  if (!process_alive()) return 0;
  std::vector<std::string> tags;
  int rc = list_snapshots(tags);
  if (rc) return rc;
  // Runs from the newest to the oldest. With tags 100, 200 and 300 and `delete_active` false, 300
  // is kept, then 200 and 100 are deleted. The first failure ends the loop and leaves the older
  // ones for the next call.
  for (size_t i = tags.size(); i-- > 0;) {
    if (!delete_active && i + 1 == tags.size()) continue;  // the current one
    vboxlog_msg("Deleting stale snapshot.");
    std::string error;
    rc = snapshot_job("snapshot-delete", tags[i], error);
    if (rc) {
      if (!delete_active) {
        vboxlog_msg("Error in delete stale snapshot for VM: %d\nOutput:\n%s",
                    rc, error.c_str());
      }
      return rc;
    }
  }
  return 0;
}

int QEMU_VM::restore_snapshot() {
  if (disable_automatic_checkpoints) return 0;
  vboxlog_msg("Restore from previously saved snapshot.");
  std::vector<std::string> tags;
  int rc = list_snapshots(tags);
  std::string newest;
  bool named_found = false;
  for (const std::string& t : tags) {
    if (t != kSavedState) newest = t;
    if (!snapshot_to_restore.empty() && t == snapshot_to_restore) named_found = true;
  }
  if (rc || newest.empty()) {
    vboxlog_msg("Error in restore current snapshot for VM: %d\nOutput:\n%s",
                rc ? rc : ERR_NOT_FOUND, "no snapshot to restore");
    return rc ? rc : ERR_NOT_FOUND;
  }
  // The newest snapshot may be newer than the checkpoint file (a kill came
  // before the file was written): its times are not the file's.
  if (named_found) {
    newest = snapshot_to_restore;
  } else if (!snapshot_to_restore.empty()) {
    vboxlog_msg("The checkpoint's snapshot %s could not be restored; "
                "restoring the current snapshot.",
                vboxlog_escape(snapshot_to_restore).c_str());
  }
  loadvm_tag_ = newest;  // the start loads it
  vboxlog_msg("Restore completed.");
  return 0;
}

int QEMU_VM::capture_screenshot() {
  if (!enable_screenshots_on_error) return 0;
  std::string slot;
  get_slot_directory(slot);
  vboxlog_msg("Capturing screenshot.");
  // A key press first, as on VirtualBox, to wake a blanked screen.
  qmp_call("send-key",
           {{"keys", json::array({{{"type", "qcode"}, {"data", "spc"}}})}});
  // Gives the guest a second to redraw its screen. The key press may fail without harm to the
  // rest, so its result is not looked at.
  tavri_sleep(1);
  json result;
  std::string error;
  int rc = qmp_call("screendump",
                    {{"filename", slot + "/vbox_screenshot.png"},
                     {"format", "png"}},
                    result, error);
  if (rc) {
    vboxlog_msg("Error in capture screenshot for VM: %d\nOutput:\n%s", rc,
                error.c_str());
    return rc;
  }
  vboxlog_msg("Screenshot completed.");
  return 0;
}

// ---- Resource controls and accounting ----

int QEMU_VM::set_network_access(bool enabled) {
  network_suspended = !enabled;
  vboxlog_msg(enabled ? "Enabling network access for VM."
                      : "Disabling network access for VM.");
  // Down and up through the same device: the link of a NIC switched off
  // through its netdev does not come back through the device.
  return qmp_call("set_link", {{"name", "nic0"}, {"up", enabled}});
}

// Caps QEMU through a CPU cgroup of its own, made beside this process's group on the first call
// and reused later. The cap is a quota of run time in each period, summed over all virtual CPUs.
int QEMU_VM::set_cpu_usage(int percent) {
  vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
  // Once a group exists, 100 percent still has to go through below, to lift the earlier cap.
  if (percent >= 100 && cgroup_dir_.empty()) return 0;  // nothing to cap
#ifdef __linux__
  if (vm_pid > 0 && process_alive()) {
    int cpus = atoi(vm_cpu_count.c_str());
    if (cpus < 1) cpus = 1;
    long period = 100000;
    // For 50 percent and 4 CPUs this is 100000 * 50 * 4 / 100 = 200000 microseconds in each period
    // of 100000, the time of two full cores. -1 means no limit; version 2 groups spell it "max".
    long quota = percent >= 100 ? -1 : period * percent * cpus / 100;
    // Zero percent would ask for no run time at all; it becomes 1 ms in each 100 ms.
    if (quota == 0) quota = 1000;
    std::string own, line;
    std::ifstream groups("/proc/self/cgroup");
    std::string v1_path, v2_path;
    while (std::getline(groups, line)) {
      // A line reads id:controllers:path. "4:cpu,cpuacct:/job" gives the controllers "cpu,cpuacct"
      // and the path "/job"; the version 2 line starts with "0::" and has no controllers.
      size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string controllers = line.substr(a + 1, b - a - 1);
      std::string path = line.substr(b + 1);
      if (line.compare(0, 3, "0::") == 0) v2_path = path;
      // The added commas make the match a whole name, so "cpuset" or "cpuacct" alone does not
      // count as "cpu".
      if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
        v1_path = path;
      }
    }
    std::string leaf = "/orvane_" + vm_master_name;
    bool ok = false;
    if (!cgroup_dir_.empty()) {
      ok = true;
    } else if (!v1_path.empty()) {
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        // A root path of "/" is dropped to avoid a double slash before the leaf.
        std::string dir = std::string(mount) + (v1_path == "/" ? "" : v1_path) + leaf;
        if (is_dir(mount) && (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) &&
            write_text(dir + "/cpu.cfs_period_us", std::to_string(period))) {
          cgroup_dir_ = dir;
          ok = true;
          break;
        }
      }
    } else if (!v2_path.empty()) {
      std::string base = "/sys/fs/cgroup" + (v2_path == "/" ? "" : v2_path);
      std::string dir = base + leaf;
      std::string controllers;
      read_file_string((base + "/cgroup.controllers").c_str(), controllers, 0,
                       false);
      if (contains(controllers, "cpu") &&
          (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)) {
        write_text(base + "/cgroup.subtree_control", "+cpu");
        // The file appears in the child only if the parent passes the cpu controller on, so its
        // presence is the real test of whether the line above worked. Otherwise the new directory
        // is removed and no group is recorded.
        if (tavri_file_exists((dir + "/cpu.max").c_str())) {
          cgroup_dir_ = dir;
          ok = true;
        } else {
          rmdir(dir.c_str());
        }
      }
    }
    if (ok) {
      // The kind of group is read from its files, because a group made by an earlier call does not
      // go through the search above.
      bool v2 = tavri_file_exists((cgroup_dir_ + "/cpu.max").c_str());
      ok = v2 ? write_text(cgroup_dir_ + "/cpu.max",
                           (quota < 0 ? std::string("max")
                                      : std::to_string(quota)) +
                               " " + std::to_string(period))
              : write_text(cgroup_dir_ + "/cpu.cfs_quota_us",
                           std::to_string(quota));
      // Moves the whole process, with all its threads, into the group. The quota is already in
      // place by then, and repeating the move on later calls changes nothing.
      ok = ok && write_text(cgroup_dir_ + "/cgroup.procs", std::to_string(vm_pid));
      if (ok) return 0;
    }
  }
#endif
  if (!cpu_cap_unavailable_logged_) {
    vboxlog_msg("CPU throttle for VM not available: no CPU cgroup can be "
                "made for the QEMU process on this host.");
    cpu_cap_unavailable_logged_ = true;
  }
  return ERR_SYSTEM_CALL_NOT_IMPLEMENTED;
}

void QEMU_VM::remove_cgroup() {
  // Forgetting the path makes the next set_cpu_usage() look for a group again, for the next QEMU
  // process.
  if (cgroup_dir_.empty()) return;
  rmdir(cgroup_dir_.c_str());
  cgroup_dir_.clear();
}

int QEMU_VM::set_network_usage(int kilobytes) {
  (void)kilobytes;
  if (!bandwidth_logged_) {
    vboxlog_msg("Network throttle for VM not available with QEMU.");
    bandwidth_logged_ = true;
  }
  return ERR_SYSTEM_CALL_NOT_IMPLEMENTED;
}

int QEMU_VM::get_vm_network_bytes_sent(double&) {
  if (!traffic_logged_) {
    vboxlog_msg("Network traffic counters for VM not available with QEMU.");
    traffic_logged_ = true;
  }
  return ERR_SYSTEM_CALL_NOT_IMPLEMENTED;
}

int QEMU_VM::get_vm_network_bytes_received(double& bytes) {
  return get_vm_network_bytes_sent(bytes);
}

int QEMU_VM::lower_vm_process_priority() {
  if (vm_pid <= 0) return 0;
  int rc = 0;
  // One thread that cannot be changed, perhaps because it has just ended, makes the result -1, but
  // the remaining threads are still handled.
  for (int tid : threads_of(vm_pid)) rc |= setpriority(PRIO_PROCESS, tid, 10);
  return rc;
}

int QEMU_VM::reset_vm_process_priority() {
  if (vm_pid <= 0) return 0;
  int rc = 0;
  for (int tid : threads_of(vm_pid)) rc |= setpriority(PRIO_PROCESS, tid, 0);
  return rc;
}
