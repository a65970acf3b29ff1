#include "orvane/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/proc_control.h"
#include "lib/time_util.h"
#include "orvane/guest_exchange.h"
#include "orvane/job_runtime.h"
#include "orvane/qemu_vm.h"
#include "orvane/vbox_vboxmanage.h"
#include "orvane/vboxlogging.h"
#include "orvane/version.h"

namespace {

// VirtualBox result codes that the runner passes through.
constexpr int kRpcServerUnavailable = static_cast<int>(0x800706BAu);
constexpr int kSessionLocked = static_cast<int>(0x80BB0007u);

constexpr int kDefaultDelay = 86400;
constexpr double kOnlineTimeout = 300;
constexpr double kFirstHeartbeatCheck = 600;
constexpr double kStatusReportInterval = 6000;
constexpr double kNetPollPasses = 600;
constexpr int kMaxCpus = 32;

const char kUnmanageable[] = "VM job unmanageable, restarting later.";

const char kNoteVboxSvcCrashed[] =
    "    VboxSvc crashed while attempting to restore the current snapshot.  "
    "This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char kNoteSessionLock[] =
    "   NOTE: VM session lock error encountered.\n"
    "    TAVRI will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be "
    "rescheduled for another time.\n";
const char kNoteAlreadyRunning[] =
    "   NOTE: VM was already running.\n"
    "    TAVRI will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be "
    "rescheduled for another time.\n";
const char kNoteNotSupported[] =
    "   NOTE: VirtualBox has reported an improperly configured virtual "
    "machine. It was configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does "
    "not support the required feature.\n"
    "    Please report this issue to the project so that it can be "
    "addresssed.\n";
const char kErrorCodeExtensionsDisabled[] =
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char kNotePostponed[] =
    "    TAVRI will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for "
    "another time.\n";
const char kNoteExtensionsDisabled[] =
    "   NOTE: TAVRI has detected that your computer's processor supports "
    "hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch "
    "with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled "
    "in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: "
    "https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char kNoteExtensionsInUse[] =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has "
    "locked the hardware acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char kNoteHostOutOfMemory[] =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the "
    "configured virtual machine.\n"
    "    This might be a temporary problem and so this job will be "
    "rescheduled for another time.\n";
const char kNoteOnlineTimeout[] =
    "   NOTE: VM failed to enter an online state within the timeout period.\n"
    "    This might be a temporary problem and so this job will be "
    "rescheduled for another time.\n";

// ---- Ways out: every one ends in the runtime ----

STEP finish(int status) {
  job_runtime().finish(status, nullptr, false);
  return STEP::JOB_ENDED;
}

STEP finish_message(int status, const std::string& message) {
  job_runtime().finish(status, message.c_str(), true);
  return STEP::JOB_ENDED;
}

STEP temporary_exit(int delay, const char* reason, bool is_notice) {
  int rc = job_runtime().temporary_exit(delay, reason, is_notice);
  if (rc) {
    // Going on would poll the VM we may just have powered off, take it for
    // a finished job and report success. The client restarts the task
    // instead; the VM and its snapshot are kept.
    vboxlog_msg("ERROR: The temporary exit could not be recorded (%d); "
                "ending now so that the client restarts the task.", rc);
    job_runtime().exit_process(0);
  }
  return STEP::JOB_ENDED;
}

void log_note(const char* note) {
  if (note && *note) vboxlog_msg("\n%s", note);
}

// A checkpoint whose file could not be written is not a checkpoint.
bool update_checkpoint(DRIVER_STATE& s, double cpu_time) {
  int rc = s.checkpoint.update(s.elapsed_time, cpu_time);
  if (rc) {
    vboxlog_msg("ERROR: Checkpoint file could not be written (%d): %s", rc,
                tavrierror(rc));
  }
  return rc == 0;
}

// The loop measures CPU time every tenth pass; a checkpoint measures it
// afresh, or a restart would lose the CPU time of the passes since, and a
// checkpoint taken before the first measure would record none, which the
// next start reads as "no snapshot to restore".
void measure_cpu_time(DRIVER_STATE& s) {
  s.current_cpu_time = s.vm->get_vm_cpu_time() + s.starting_cpu_time;
}

// The launch's final exit: the caller has taken the screenshot or cleaned
// up as its case asks.
STEP launch_final_exit(DRIVER_STATE& s, int status, const char* note,
                       bool dump_logs) {
  update_checkpoint(s, s.starting_cpu_time);
  log_note(note);
  if (dump_logs) s.vm->dump_hypervisor_logs(true);
  return finish(status);
}

STEP launch_temporary_exit(DRIVER_STATE& s, int delay, const char* reason,
                           const char* note, bool dump_logs) {
  if (s.vm->vm_pid) {
    // So that the client knows the VM process while the job waits.
    job_runtime().report_app_status(s.starting_cpu_time, s.starting_cpu_time,
                                    s.fraction_done, s.vm->vm_pid, 0, 0);
  }
  tavri_sleep(5);
  log_note(note);
  if (dump_logs) s.vm->dump_hypervisor_logs(true);
  return temporary_exit(delay, reason, false);
}

// ---- Start-up helpers ----

void read_command_line(DRIVER_STATE& s, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value and comes last has none: it is ignored.
    bool has_value = i + 1 < argc;
    if (!strcmp(argv[i], "--trickle") && has_value) {
      s.trickle_period = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--nthreads") && has_value) {
      s.requested_cpus = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--memory_size_mb") && has_value) {
      s.requested_memory_size_mb = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--vmimage") && has_value) {
      s.vm_image_index = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--register_only")) {
      s.vm->register_only = true;
    } else if (!strcmp(argv[i], "--hypervisor") && has_value) {
      ++i;  // chose the VM object already
    }
  }
}

// A directory in the slot: "ERROR: '<what>' exists but is not a directory."
// or "ERROR: couldn't create <what> directory: <error>.".
void prepare_directory(const std::string& path, const char* what) {
  if (tavri_file_exists(path.c_str()) || is_symlink(path.c_str())) {
    if (!is_dir(path.c_str())) {
      vboxlog_msg("ERROR: '%s' exists but is not a directory.", what);
    }
    return;
  }
  int rc = tavri_mkdir(path.c_str());
  if (rc) {
    vboxlog_msg("ERROR: couldn't create %s directory: %s.", what,
                tavrierror(rc));
  }
}

// Copies the slot file `name` to shared/`name`, creating the copy without
// following a link the guest may have put there. 0 or an error.
int copy_to_shared_dir(std::string& name) {
  FILE* in = tavri_fopen(name.c_str(), "rb");
  if (!in) return ERR_FOPEN;
  int out = shared_create_file(name);
  if (out < 0) {
    fclose(in);
    return ERR_FOPEN;
  }
  int rc = 0;
  char buf[65536];
  size_t n;
  while (rc == 0 && (n = fread(buf, 1, sizeof(buf), in)) > 0) {
    for (size_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rc = ERR_FWRITE;
        break;
      }
      done += static_cast<size_t>(w);
    }
  }
  if (rc == 0 && ferror(in)) rc = ERR_FREAD;
  fclose(in);
  if (close(out) != 0 && rc == 0) rc = ERR_FWRITE;
  // A truncated copy would pass for the file at every later start.
  if (rc) shared_delete_file(name);
  return rc;
}

void copy_files_to_shared(DRIVER_STATE& s) {
  for (std::string& name : s.vm->copy_to_shared) {
    struct stat st;
    std::string path;
    if (shared_path(name, path)) continue;  // logged; that copy is skipped
    if (shared_stat(name, &st) == 0) continue;  // an existing copy stays
    if (copy_to_shared_dir(name) == 0) {
      vboxlog_msg("Successfully copied '%s' to the shared directory.",
                  name.c_str());
    } else {
      vboxlog_msg("Failed to copy '%s' to the shared directory.", name.c_str());
    }
  }
}

void write_cmdline(int argc, char** argv) {
  int fd = shared_create_file("cmdline");
  bool written = fd >= 0;
  for (int i = 1; written && i < argc; ++i) {
    std::string word = std::string(argv[i]) + " ";
    written = write(fd, word.data(), word.size()) ==
              static_cast<ssize_t>(word.size());
  }
  if (fd >= 0 && close(fd) != 0) written = false;
  if (fd < 0) vboxlog_msg("Couldn't create shared/cmdline");
}

void set_vm_names(DRIVER_STATE& s, bool standalone) {
  VBOX_BASE& vm = *s.vm;
  char buf[256];
  if (standalone) {
    vm.vm_master_name = "tavri_standalone";
    vm.vm_master_description = "standalone";
  } else {
    vm.vm_master_name =
        "tavri_" + md5_string(std::string(s.init_data.result_name)).substr(0, 16);
    vm.vm_master_description = s.init_data.result_name;
  }
  if (!standalone && s.vm_image_index) {
    snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", s.vm_image_index, "vdi");
    vm.image_filename = buf;
  } else {
    vm.image_filename = "vm_image.vdi";
  }
  if (vm.enable_floppyio) {
    if (standalone) {
      snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
    } else {
      snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", s.init_data.slot,
               "img");
    }
    vm.floppy_image_filename = buf;
  }
  vm.cache_disk_filename = vm.enable_cache_disk ? "vm_cache.vdi" : "";
  vm.iso_image_filename =
      vm.enable_isocontextualization ? "vm_isocontext.iso" : "";
}

// The ceiling of a CPU count as an int; a count beyond int's range (the
// client's init data may say anything) is held at its end instead of being
// undefined.
int ceil_count(double x) {
  double c = std::ceil(x);
  if (!(c > INT_MIN)) return INT_MIN;
  if (!(c < INT_MAX)) return INT_MAX;
  return static_cast<int>(c);
}

void set_vm_cpu_count(DRIVER_STATE& s) {
  int count = 1;
  if (s.init_data.ncpus > 1 || s.requested_cpus > 1) {
    // The job's own count, else the client's; either is held to the limit
    // (the client's init data may say 1e300).
    double wanted = s.requested_cpus != 0 ? s.requested_cpus : s.init_data.ncpus;
    if (wanted > kMaxCpus) {
      vboxlog_msg("WARNING: Virtualbox only allows up to 32 processors to be "
                  "allocated to a VM, resetting to 32.  (%f allocated)",
                  wanted);
      count = kMaxCpus;
    } else {
      count = ceil_count(wanted);
    }
  }
  s.vm->set_vm_cpu_count(std::to_string(count));
}

}  // namespace

std::unique_ptr<VBOX_BASE> make_vm(const std::string& hypervisor) {
  if (hypervisor.empty() || hypervisor == "virtualbox" ||
      hypervisor == "vboxmanage") {
    return std::make_unique<vboxmanage::VBOX_VM>();
  }
  if (hypervisor == "qemu") return std::make_unique<QEMU_VM>();
  return nullptr;
}

std::string hypervisor_option(int argc, char** argv) {
  std::string name = "virtualbox";
  for (int i = 1; i + 1 < argc; ++i) {
    if (!strcmp(argv[i], "--hypervisor")) name = argv[++i];
  }
  return name;
}

STEP start_up(DRIVER_STATE& s, int argc, char** argv) {
  job_runtime().start();
  vboxlog_msg("orvane (%d.%d.%d): starting", ORVANE_VERSION_MAJOR,
              ORVANE_VERSION_MINOR, ORVANE_VERSION_RELEASE);
  job_runtime().read_init_data(s.init_data);

  // Created once and kept to the end of the process.
  if (!s.vm) {
    std::string hypervisor = hypervisor_option(argc, argv);
    s.vm = make_vm(hypervisor).release();
    if (!s.vm) {
      vboxlog_msg("ERROR: Unknown hypervisor '%s' (--hypervisor takes virtualbox or qemu).",
                  hypervisor.c_str());
      vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for "
                  "a later date.");
      return temporary_exit(kDefaultDelay, "Detection of VM Hypervisor failed.",
                            false);
    }
  }
  VBOX_BASE& vm = *s.vm;
  if (vm.initialize()) {
    vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for "
                "a later date.");
    vm.dump_hypervisor_logs(true);
    return temporary_exit(kDefaultDelay, "Detection of VM Hypervisor failed.",
                          false);
  }

  read_command_line(s, argc, argv);

  srand(static_cast<unsigned>(getpid()));
  s.random_checkpoint_offset = rand() / static_cast<double>(RAND_MAX) * 600;
  vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)",
              static_cast<int>(s.random_checkpoint_offset));
  if (s.trickle_period > 0) {
    vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)",
                s.trickle_period);
  }
  if (!vm.virtualbox_version_display.empty()) {
    vboxlog_msg("Detected: %s", vm.virtualbox_version_display.c_str());
  }
  if (tavri_file_exists(
          (std::string(s.init_data.project_dir) + "/app_info.xml").c_str())) {
    vboxlog_msg("Detected: Anonymous Platform Enabled");
  }
  if (s.init_data.using_sandbox) {
    vboxlog_msg("Detected: Sandbox Configuration Enabled");
  }
  bool standalone = job_runtime().is_standalone();
  if (s.init_data.vbox_window || standalone) {
    vboxlog_msg("Detected: Headless Mode Disabled");
    vm.headless = false;
  }
  if (s.init_data.using_sandbox && s.init_data.vbox_window) {
    vboxlog_msg("Invalid configuration detected.");
    vboxlog_msg("NOTE: TAVRI cannot be installed as a service and run "
                "VirtualBox in headful mode at the same time.");
    return temporary_exit(kDefaultDelay, "Incompatible configuration detected.",
                          false);
  }
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (vm.virtualbox_version_raw.find(bad) != std::string::npos) {
      vboxlog_msg("Incompatible version of VirtualBox detected. Please "
                  "upgrade to a later version.");
      return temporary_exit(
          kDefaultDelay,
          "Incompatible version of VirtualBox detected; please upgrade.", true);
    }
  }
  if (!vm.is_system_ready(s.message)) {
    vboxlog_msg("Could not communicate with VM Hypervisor. Rescheduling "
                "execution for a later date.");
    return temporary_exit(kDefaultDelay, s.message.c_str(), false);
  }

  int rc = vm.parse();
  if (rc) {
    vboxlog_msg("ERROR: Cannot parse job file: %d", rc);
    return finish(rc);
  }
  vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)",
              vm.minimum_checkpoint_interval);
  if (!vm.heartbeat_filename.empty()) {
    vboxlog_msg("Detected: Heartbeat check (file: '%s' every %f seconds)",
                vm.heartbeat_filename.c_str(), vm.minimum_heartbeat_interval);
  }

  if (vm.enable_shared_directory) {
    prepare_directory("shared", "shared");
    // Without a project directory the path would be "/scratch", at the
    // root of the host's file system.
    if (s.init_data.project_dir[0]) {
      prepare_directory(std::string(s.init_data.project_dir) + "/scratch",
                        "scratch");
    }
    copy_files_to_shared(s);
  }
  if (vm.copy_cmdline_to_shared) write_cmdline(argc, argv);

  set_vm_names(s, standalone);
  set_vm_cpu_count(s);
  if (s.requested_memory_size_mb != 0) {
    vm.memory_size_mb = s.requested_memory_size_mb;
  }
  if (s.init_data.vbox_window && !s.init_data.using_sandbox) {
    vm.headless = false;
  }

  // The file is written once the VM has first come online.
  bool ever_online = tavri_file_exists(CHECKPOINT_FILENAME);
  s.checkpoint.parse();  // a first start has none: all 0
  vm.pf_host_port = s.checkpoint.webapi_port;
  vm.rd_host_port = s.checkpoint.remote_desktop_port;
  s.elapsed_time = s.checkpoint.elapsed_time;
  s.starting_cpu_time = s.checkpoint.cpu_time;

  if (vm.job_duration != 0 && s.elapsed_time > vm.job_duration) {
    // A run that passed the duration and then exited temporarily (or was
    // killed) kept its VM for a restart that will not come: this is the
    // job's last exit, so nothing of it may stay registered.
    if (vm.is_registered() == 0) {
      vm.vm_name = vm.vm_master_name;
      vm.cleanup();
    }
    return STEP::JOB_ALREADY_OVER;
  }
  if (!ever_online && !vm.register_only && vm.is_registered() == 0) {
    // An earlier run was stopped while it built the VM: the VM may lack a
    // disk, a shared folder or a setting, and it holds nothing to restore.
    // Build it again; its media files stay.
    vboxlog_msg("Removing the VM of an earlier run that never started it.");
    vm.vm_name = vm.vm_master_name;
    vm.poll(false);
    vm.poweroff();
    vm.deregister_vm(false);
  }
  return STEP::GO_ON;
}

namespace {

// VirtualBox did not show the VM online within the wait, but the VM
// process it started may be running: the job now waits a day, and the VM
// would run that long with nothing to watch it. The next run restores the
// last snapshot (or starts afresh) in any case, so ending it loses nothing.
void stop_unwatched_vm(VBOX_BASE& vm) {
  if (vm.vm_pid == 0 || !process_exists(vm.vm_pid)) return;
  vboxlog_msg("Stopping the VM process that did not come online. (PID = '%d')",
              vm.vm_pid);
  if (kill_program(vm.vm_pid) != 0) {
    vboxlog_msg("VM was NOT successfully terminated.");
  }
}

}  // namespace

STEP launch(DRIVER_STATE& s) {
  VBOX_BASE& vm = *s.vm;
  int rc = vm.run(s.starting_cpu_time > 0);
  if (rc) {
    if (rc == kRpcServerUnavailable) {
      if (vm.online) vm.capture_screenshot();
      // The service may be back, or half back: what can be removed goes,
      // as at every other final exit.
      vm.cleanup();
      return launch_final_exit(s, ERR_EXEC, kNoteVboxSvcCrashed, false);
    }
    if (rc == ERR_INVALID_PARAMETER) {
      if (vm.online) vm.capture_screenshot();
      // Creation stops after the VM was made and registered: a failed job
      // must not leave it behind.
      vm.cleanup();
      std::string note =
          std::string(kNoteNotSupported) + kErrorCodeExtensionsDisabled;
      return launch_final_exit(s, ERR_EXEC, note.c_str(), false);
    }
    if (rc == kSessionLocked || rc == ERR_PROCESS_DIDN_T_EXIT ||
        rc == VBOX_LAUNCH_POSTPONED) {
      const char* note = rc == kSessionLocked ? kNoteSessionLock
                         : rc == ERR_PROCESS_DIDN_T_EXIT ? kNoteAlreadyRunning
                                                         : kNotePostponed;
      return launch_temporary_exit(s, s.temp_delay,
                                   "VM environment needed to be cleaned up.",
                                   note, false);
    }
    if (vm.online) vm.capture_screenshot();
    vm.cleanup();
    return launch_final_exit(s, rc, nullptr, true);
  }

  vboxlog_msg("Reporting VM Process ID to TAVRI.");
  s.launch_status = job_runtime().report_app_status(
      s.starting_cpu_time, s.starting_cpu_time, s.fraction_done, vm.vm_pid, 0,
      0);
  s.online_deadline = dtime() + kOnlineTimeout;
  for (;;) {
    vm.poll(false);
    if (vm.online && !vm.restoring) break;
    // A crashed VM does not come online by itself: waiting out the five
    // minutes would only postpone the job as if VirtualBox were slow.
    if (vm.crashed) break;
    tavri_sleep(1);
    if (dtime() > s.online_deadline) break;
  }
  vm.lower_vm_process_priority();
  vm.poll(true);

  if (!vm.online) {
    if (vm.is_logged_failure_vm_extensions_disabled()) {
      vm.cleanup();
      return launch_final_exit(s, ERR_EXEC, kNoteExtensionsDisabled, false);
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
      vm.cleanup();
      return launch_final_exit(s, ERR_EXEC, kNoteNotSupported, false);
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
      return launch_temporary_exit(
          s, kDefaultDelay,
          "Forign VM Hypervisor locked hardware acceleration features.",
          kNoteExtensionsInUse, false);
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
      return launch_temporary_exit(
          s, s.temp_delay,
          "VM Hypervisor was unable to allocate enough memory to start VM.",
          kNoteHostOutOfMemory, false);
    }
    if (dtime() >= s.online_deadline) {
      stop_unwatched_vm(vm);
      return launch_temporary_exit(
          s, kDefaultDelay,
          "VM Hypervisor failed to enter an online state in a timely fashion.",
          kNoteOnlineTimeout, true);
    }
    // The VM went away on its own. A crash is not a success: finish as the
    // loop does for a VM that stopped early.
    bool crashed = vm.crashed;
    vm.cleanup();
    int status = s.launch_status;
    if (crashed) {
      vm.get_vm_exit_code(s.completion_exit_code);
      status = s.completion_exit_code ? static_cast<int>(s.completion_exit_code)
                                      : 194;
    }
    return launch_final_exit(s, status, nullptr, false);
  }

  set_floppy_image(s.init_data, vm);
  report_web_graphics_url(vm);
  report_remote_desktop_info(vm);
  s.checkpoint.webapi_port = vm.pf_host_port;
  s.checkpoint.remote_desktop_port = vm.rd_host_port;
  s.checkpoint.update(s.elapsed_time, s.starting_cpu_time);
  return STEP::GO_ON;
}

void enter_loop(DRIVER_STATE& s) {
  s.loop_iteration = 0;  // the first pass makes it 1
  s.current_cpu_time = s.starting_cpu_time;
  s.last_checkpoint_cpu_time = s.starting_cpu_time;
  s.last_checkpoint_elapsed_time = s.elapsed_time;
  s.checkpoint_interval = 0;
  s.checkpoint_retry_time = 0;
  s.last_status_report_time = 0;
  s.heartbeat_first_check = true;
  s.last_heartbeat_elapsed_time = s.elapsed_time;
  s.last_heartbeat_mtime = 0;
  s.completion_exit_code = 0;
  s.is_notice = false;
  s.bytes_sent = 0;
  s.bytes_received = 0;
  s.net_poll_countdown = kNetPollPasses;
  s.report_net_usage = false;
  // The first pass applies the user's preferences as if they had changed.
  job_runtime().set_reread_init_data_file(1);
}

STEP loop_pass(DRIVER_STATE& s) {
  VBOX_BASE& vm = *s.vm;
  JOB_RUNTIME& rt = job_runtime();

  // 1. Start of the pass; the client's requests are read once per pass.
  ++s.loop_iteration;
  s.iteration_start = dtime();
  TAVRI_STATUS client = rt.status();

  // 2. Poll.
  if (vm.poll(true)) {
    vboxlog_msg("ERROR: Orvane lost communication with VirtualBox, "
                "rescheduling task for a later time.");
    vm.reset_vm_process_priority();
    vm.poweroff();
    return temporary_exit(kDefaultDelay, kUnmanageable, false);
  }

  // 3. Graphics.
  if (vm.enable_graphics_support) {
    rt.write_graphics_status(s.current_cpu_time, s.elapsed_time,
                             s.fraction_done);
  }

  // 4. Quit.
  if (client.no_heartbeat || client.quit_request) {
    vm.reset_vm_process_priority();
    if (vm.enable_vm_savestate_usage) {
      measure_cpu_time(s);
      if (vm.create_snapshot(s.elapsed_time) == 0 &&
          update_checkpoint(s, s.current_cpu_time)) {
        rt.checkpoint_completed();
      }
      vm.stop();
    } else {
      vm.poweroff();
    }
    return temporary_exit(kDefaultDelay, nullptr, false);
  }

  // 5. Abort.
  if (client.abort_request) {
    vm.reset_vm_process_priority();
    vm.capture_screenshot();
    vm.cleanup();
    vm.dump_hypervisor_logs(true);
    return finish(194);
  }

  // 6. Heartbeat.
  std::string heartbeat_path;
  if (!vm.heartbeat_filename.empty() &&
      shared_path(vm.heartbeat_filename, heartbeat_path) == 0 &&
      s.elapsed_time >= s.last_heartbeat_elapsed_time +
                            (s.heartbeat_first_check
                                 ? kFirstHeartbeatCheck
                                 : vm.minimum_heartbeat_interval)) {
    struct stat st;
    bool failed = false;
    // The file itself: a link the guest made is never followed.
    if (shared_stat(vm.heartbeat_filename, &st) != 0) {
      if (errno == ENOENT) {
        vboxlog_msg("VM Heartbeat file specified, but missing.");
      } else {
        vboxlog_msg("VM Heartbeat file specified, but missing file system "
                    "status. (errno = '%d')", errno);
      }
      failed = true;
    } else if (!s.heartbeat_first_check &&
               static_cast<long>(st.st_mtime) <= s.last_heartbeat_mtime) {
      vboxlog_msg("VM Heartbeat file specified, but missing heartbeat.");
      failed = true;
    }
    if (failed) {
      vm.reset_vm_process_priority();
      vm.capture_screenshot();
      vm.cleanup();
      vm.dump_hypervisor_logs(true);
      return finish(194);
    }
    s.last_heartbeat_elapsed_time = s.elapsed_time;
    s.heartbeat_first_check = false;
    s.last_heartbeat_mtime = static_cast<long>(st.st_mtime);
  }

  // 7. Completion.
  if (shared_file_exists(vm.completion_trigger_file)) {
    vboxlog_msg("VM Completion File Detected.");
    read_completion_file_info(s.completion_exit_code, s.is_notice, s.message,
                              vm);
    if (!s.message.empty()) {
      vboxlog_msg("VM Completion Message: %s.",
                  vboxlog_escape(s.message).c_str());
    }
    // The slot goes once the job is over: the guest's last messages go
    // now or never. Before the clean-up, so that a kill meanwhile leaves
    // a job that a restart ends the same way.
    send_trickles_before_end(vm);
    vm.reset_vm_process_priority();
    vm.cleanup();
    int status = static_cast<int>(s.completion_exit_code);
    return s.is_notice ? finish_message(status, s.message) : finish(status);
  }

  // 8. Temporary exit asked for by the guest.
  if (shared_file_exists(vm.temporary_exit_trigger_file)) {
    vboxlog_msg("VM Temporary Exit File Detected.");
    read_temporary_exit_file_info(s.temp_delay, s.is_notice, s.message, vm);
    if (!s.message.empty()) {
      vboxlog_msg("VM Temporary Exit Message: %s.",
                  vboxlog_escape(s.message).c_str());
    }
    shared_delete_file(vm.temporary_exit_trigger_file);
    vm.reset_vm_process_priority();
    measure_cpu_time(s);
    if (vm.create_snapshot(s.elapsed_time) == 0 &&
        update_checkpoint(s, s.current_cpu_time)) {
      rt.checkpoint_completed();
    }
    vm.poweroff();
    return s.is_notice ? temporary_exit(s.temp_delay, s.message.c_str(), true)
                       : temporary_exit(s.temp_delay, nullptr, false);
  }

  // 9. VM state.
  if (vm.online) {
    if (vm.is_logged_failure_guest_job_out_of_memory()) {
      vboxlog_msg("ERROR: VM reports there is not enough memory to finish the "
                  "task.");
      vm.reset_vm_process_priority();
      vm.dump_hypervisor_logs(true);
      // The job is over: the VM goes, as at every other end of a job.
      vm.cleanup();
      return finish(205);
    }
  } else if (vm.is_logged_failure_host_out_of_memory()) {
    vboxlog_msg("NOTE: VirtualBox has failed to allocate enough memory to "
                "continue.");
    vboxlog_msg("  This might be a temporary problem and so this job will be "
                "rescheduled for another time.");
    vm.reset_vm_process_priority();
    vm.poweroff();
    return temporary_exit(kDefaultDelay,
                          "VM Hypervisor was unable to allocate enough memory.",
                          false);
  } else {
    bool crashed = vm.crashed;
    vm.cleanup();
    if (crashed || vm.job_duration > s.elapsed_time) {
      vboxlog_msg("VM Premature Shutdown Detected.");
      vm.dump_hypervisor_logs(true);
      vm.get_vm_exit_code(s.completion_exit_code);
      return finish(s.completion_exit_code
                        ? static_cast<int>(s.completion_exit_code)
                        : 194);
    }
    vboxlog_msg("Virtual machine exited.");
    vm.dump_hypervisor_logs(false);
    send_trickles_before_end(vm);
    return finish(0);
  }

  // 10. Suspension: while the client has the job suspended, steps 11 to 18
  // are skipped.
  if (client.suspended) {
    if (!vm.suspended && vm.pause() == kSessionLocked) {
      vboxlog_msg("ERROR: VM task failed to pause, rescheduling task for a "
                  "later time.");
      vm.poweroff();
      return temporary_exit(kDefaultDelay, kUnmanageable, false);
    }
  } else {
    if (vm.suspended && vm.resume() == kSessionLocked) {
      vboxlog_msg("ERROR: VM task failed to resume, rescheduling task for a "
                  "later time.");
      vm.poweroff();
      return temporary_exit(kDefaultDelay, kUnmanageable, false);
    }

    // 11. Every tenth pass: CPU time, trickle files, uploads.
    if (s.loop_iteration % 10 == 0) {
      s.current_cpu_time = vm.get_vm_cpu_time() + s.starting_cpu_time;
      check_trickle_triggers(vm);
      check_intermediate_uploads(vm);
    }

    // 12. Progress.
    if (vm.job_duration != 0) {
      s.fraction_done = s.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty() &&
               !read_fraction_done(s.fraction_done, vm)) {
      s.fraction_done = 0.001;
    }
    if (s.fraction_done > 1) s.fraction_done = 1;

    // 13. Report.
    rt.report_app_status(s.current_cpu_time, s.last_checkpoint_cpu_time,
                         s.fraction_done, 0, 0, 0);

    // 14. Status report in the log.
    if (s.elapsed_time - s.last_status_report_time >= kStatusReportInterval) {
      if (vm.job_duration != 0) {
        vboxlog_msg("Status Report: Job Duration: '%f'", vm.job_duration);
      }
      if (s.elapsed_time != 0) {
        vboxlog_msg("Status Report: Elapsed Time: '%f'", s.elapsed_time);
      }
      vboxlog_msg("Status Report: CPU Time: '%f'", s.current_cpu_time);
      if (s.init_data.global_prefs.daily_xfer_limit_mb != 0) {
        vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'",
                    s.bytes_sent);
        vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'",
                    s.bytes_received);
      }
      vm.dump_hypervisor_status_reports();
      s.last_status_report_time = s.elapsed_time;
    }

    // 15. Checkpoint.
    if (rt.time_to_checkpoint() &&
        (s.elapsed_time >= s.last_checkpoint_elapsed_time +
                               s.checkpoint_interval +
                               s.random_checkpoint_offset ||
         vm.disable_automatic_checkpoints) &&
        s.elapsed_time >= s.checkpoint_retry_time) {
      measure_cpu_time(s);
      int rc = vm.create_snapshot(s.elapsed_time);
      if (rc) {
        vboxlog_msg("ERROR: Checkpoint maintenance failed, rescheduling task "
                    "for a later time. (%d)", rc);
        vm.poweroff();
        return temporary_exit(kDefaultDelay, kUnmanageable, false);
      }
      // Not written is not taken. The next try waits an interval: a disk
      // that is full now is seldom free a second later, and every try
      // pauses the VM for a snapshot.
      if (update_checkpoint(s, s.current_cpu_time)) {
        s.last_checkpoint_elapsed_time = s.elapsed_time;
        rt.checkpoint_completed();
        s.random_checkpoint_offset = 0;
        s.last_checkpoint_cpu_time = s.current_cpu_time;
      } else {
        s.checkpoint_retry_time = s.elapsed_time + s.checkpoint_interval;
      }
    }

    // 16. Periodic trickle; and a waiting trickle goes to the client once
    // it took the last one.
    if (s.trickle_period != 0) {
      check_trickle_period(s.elapsed_time, s.trickle_period);
    }
    send_waiting_trickle();

    // 17. Preferences.
    if (client.reread_init_data_file) {
      rt.set_reread_init_data_file(0);
      vboxlog_msg("Preference change detected");
      rt.read_init_data(s.init_data);
      set_throttles(s.init_data, vm);
      s.checkpoint_interval = std::max(vm.minimum_checkpoint_interval,
                                       s.init_data.checkpoint_period);
      vboxlog_msg("Setting checkpoint interval to %d seconds. (Higher value "
                  "of (Preference: %d seconds) or (Vbox_job.xml: %d seconds))",
                  static_cast<int>(s.checkpoint_interval),
                  static_cast<int>(s.init_data.checkpoint_period),
                  static_cast<int>(vm.minimum_checkpoint_interval));
    }

    // 18. Job duration reached.
    if (vm.job_duration != 0 && s.elapsed_time > vm.job_duration) {
      // The guest's last messages first, while a kill still leaves a job
      // to run on. Then recorded before the clean-up: a restart after a
      // kill in the middle of it finds the job over, instead of running it
      // again on a VM whose snapshots the clean-up may already have deleted.
      send_trickles_before_end(vm);
      measure_cpu_time(s);
      update_checkpoint(s, s.current_cpu_time);
      vm.cleanup();
      if (vm.enable_cern_dataformat) {
        FILE* f = fopen("output", "w");
        if (f) {
          fputs("Work Unit completed!\n", f);
          fclose(f);
        }
      }
      return finish(0);
    }
  }

  // 19. Network access.
  if (vm.enable_network) {
    if (client.network_suspended && !vm.network_suspended) {
      vm.set_network_access(false);
    } else if (!client.network_suspended && vm.network_suspended) {
      vm.set_network_access(true);
    }
  }

  // 20. Traffic counters, about every ten minutes of running.
  if (s.init_data.global_prefs.daily_xfer_limit_mb != 0 && vm.enable_network &&
      !vm.suspended) {
    if (s.net_poll_countdown - 1 > 0) {
      s.net_poll_countdown -= 1;
    } else {
      double value;
      if (vm.get_vm_network_bytes_sent(value) == 0 && value != s.bytes_sent) {
        s.bytes_sent = value;
        s.report_net_usage = true;
      }
      if (vm.get_vm_network_bytes_received(value) == 0 &&
          value != s.bytes_received) {
        s.bytes_received = value;
        s.report_net_usage = true;
      }
      s.net_poll_countdown = kNetPollPasses;
    }
  }

  // 21. Traffic report, repeated until the client takes it. It carries the
  // CPU time in the CPU time's place, like every other report.
  if (s.report_net_usage &&
      rt.report_app_status(s.current_cpu_time, s.last_checkpoint_cpu_time,
                           s.fraction_done, vm.vm_pid, s.bytes_sent,
                           s.bytes_received) == 0) {
    s.report_net_usage = false;
  }

  // 22. Pacing: one pass a second; elapsed time counts only while running.
  double loop_duration = dtime() - s.iteration_start;
  if (loop_duration < 0 || loop_duration > 60) loop_duration = 0;
  if (1 - loop_duration > 0) tavri_sleep(1 - loop_duration);
  if (!client.suspended && !vm.suspended) {
    s.elapsed_time += loop_duration < 1 ? 1 : loop_duration;
  }
  return STEP::GO_ON;
}

int run_job(DRIVER_STATE& s, int argc, char** argv) {
  STEP step = start_up(s, argc, argv);
  if (step == STEP::JOB_ALREADY_OVER) return kJobAlreadyOver;
  if (step == STEP::GO_ON) step = launch(s);
  if (step == STEP::GO_ON) {
    enter_loop(s);
    while (loop_pass(s) == STEP::GO_ON) {
    }
  }
  return 0;
}
