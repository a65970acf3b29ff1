// SPDX-License-Identifier: LGPL-3.0-or-later
// QEMU_VM: finding QEMU and its accelerator, the machine's settings file,
// creation, registration and removal, logs and failure signatures.
#include "orvane/qemu_vm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/network.h"
#include "lib/proc_control.h"
#include "orvane/floppyio.h"
#include "orvane/kvm_verdict.h"
#include "orvane/qemu_vm_qmp.h"
#include "orvane/vboxlogging.h"

using nlohmann::json;

namespace {

// A boot sector that enters 32-bit protected mode without reloading SS and
// returns with iretd, then tells QEMU to exit with status 99 through the
// isa-debug-exit port. Where KVM cannot run such code (nested
// virtualization without unrestricted guests) it reports "KVM internal
// error" and stops, as it does for real boot loaders.
const unsigned char kKvmProbe[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x0F, 0x01, 0x16, 0x48, 0x7C, 0x0F, 0x20,
    0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0, 0x66, 0xEA, 0x1A, 0x7C, 0x00, 0x00,
    0x08, 0x00, 0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD8, 0x9C, 0x6A, 0x08, 0x68,
    0x29, 0x7C, 0x00, 0x00, 0xCF, 0xB0, 0x31, 0xE6, 0xF4, 0xF4, 0x00, 0x00,
    // GDT: null, 32-bit code, 32-bit data
    0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9A, 0xCF, 0x00,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0xCF, 0x00,
    // GDT register: limit 23, base 0x7C30
    0x17, 0x00, 0x30, 0x7C, 0x00, 0x00};
constexpr int kKvmProbeExitStatus = 99;

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// The executable `name` in a directory of PATH, or empty.
std::string find_on_path(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_file_follow_symlinks(candidate.c_str()) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

// "major.minor.release" after "version " in a QEMU tool's --version
// output, or "Unknown".
std::string tool_version(const std::string& program) {
  std::string output;
  int status = 0;
  qemu_run_bounded({program, "--version"}, 30, "", output, status);
  size_t at = output.find("version ");
  int major, minor, release;
  if (at == std::string::npos ||
      sscanf(output.c_str() + at + 8, "%d.%d.%d", &major, &minor,
             &release) != 3) {
    return "Unknown";
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%d.%d.%d", major, minor, release);
  return buf;
}

// Whether the file system of `dir` keeps user extended attributes, in
// which QEMU's mapped-xattr model stores the owners and modes the guest
// sets. The one platform difference of the shares: the call's signature.
bool has_user_xattrs(const std::string& dir) {
  const char name[] = "user.orvane_probe";
#ifdef __APPLE__
  if (setxattr(dir.c_str(), name, "1", 1, 0, XATTR_NOFOLLOW) != 0) return false;
  removexattr(dir.c_str(), name, XATTR_NOFOLLOW);
#else
  if (lsetxattr(dir.c_str(), name, "1", 1, 0) != 0) return false;
  lremovexattr(dir.c_str(), name);
#endif
  return true;
}

// The -virtfs option sharing `dir` as `tag`. The guest's owners and modes
// (set-uid bits, other users, device nodes) are kept apart from the host
// file's, which stays a plain file of ours: in extended attributes where
// the file system has them, else in files of QEMU's beside the shared ones.
std::string virtfs_option(const std::string& dir, const char* tag) {
  bool xattrs = has_user_xattrs(dir);
  vboxlog_msg("Sharing %s with the guest's owners and modes kept in %s.",
              tag, xattrs ? "extended attributes" : "metadata files");
  return "local,path=" + qemu_option_value(dir) + ",mount_tag=" + tag +
         ",security_model=" + (xattrs ? "mapped-xattr" : "mapped-file") +
         ",id=" + tag;
}

int read_tail(const std::string& path, std::string& log, bool tail_only,
              unsigned int buffer_size) {
  if (!tavri_file_exists(path.c_str())) return 0;
  if (!tail_only) return read_file_string(path.c_str(), log, 0, false), 0;
  read_file_string(path.c_str(), log, buffer_size, true);
  if (log.size() >= static_cast<unsigned int>(buffer_size - 115u)) {
    size_t nl = log.find('\n');
    log.erase(0, nl == std::string::npos ? log.size() : nl + 1);
  }
  return 0;
}

}  // namespace

QEMU_VM::QEMU_VM() = default;

QEMU_VM::~QEMU_VM() = default;

std::string QEMU_VM::settings_path() const {
  return vm_master_name + "/" + vm_master_name + ".qemu";
}
std::string QEMU_VM::qmp_path() const { return vm_master_name + "/qmp.sock"; }
std::string QEMU_VM::working_disk_path() const {
  return vm_master_name + "/disk.qcow2";
}
std::string QEMU_VM::console_path() const {
  return vm_master_name + "/Logs/console.log";
}

// ---- Environment and host queries ----

int QEMU_VM::initialize() {
  get_scratch_directory(virtualbox_scratch_directory);
  qemu_system_ = find_on_path("qemu-system-x86_64");
  qemu_img_ = find_on_path("qemu-img");
  passt_ = find_on_path("passt");
  if (qemu_system_.empty() || qemu_img_.empty()) {
    vboxlog_msg("QEMU not found: qemu-system-x86_64 and qemu-img must be on "
                "the search path.");
    return ERR_NOT_FOUND;
  }
  virtualbox_version_raw = tool_version(qemu_system_);
  virtualbox_version_display =
      "QEMU qemu-system-x86_64 Interface (Version: " + virtualbox_version_raw +
      ")";
  vboxlog_msg("QEMU qemu-img (Version: %s)", tool_version(qemu_img_).c_str());
  return 0;
}

void QEMU_VM::decide_accelerator() {
  int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    accelerator = "tcg";
    vboxlog_msg("Detected: QEMU accelerator tcg (/dev/kvm cannot be opened: "
                "%s)", strerror(errno));
    return;
  }
  close(fd);

  // The probe's verdict holds until the host restarts: only the first job
  // after a boot pays for it.
  std::string cache = kvm_verdict_path(), boot = host_boot_id();
  KVM_VERDICT verdict;
  kvm_verdict_cached_ = read_kvm_verdict(cache, boot, verdict);
  if (kvm_verdict_cached_) {
    accelerator = verdict.works ? "kvm" : "tcg";
    if (verdict.works) {
      vboxlog_msg("Detected: QEMU accelerator kvm (this boot's probe)");
    } else {
      vboxlog_msg("Detected: QEMU accelerator tcg (KVM unusable: %s; this "
                  "boot's probe)", vboxlog_escape(verdict.why).c_str());
    }
    return;
  }

  std::string probe = vm_master_name.empty()
                          ? std::string("qemu_kvm_probe.img")
                          : vm_master_name + "_kvm_probe.img";
  std::string image(512, '\0');
  memcpy(&image[0], kKvmProbe, sizeof kKvmProbe);
  image[510] = '\x55';
  image[511] = '\xAA';
  std::string output;
  int status = 0;
  if (durable_write_file(probe.c_str(), image) == 0) {
    // KVM that cannot run the probe stops the VM and waits: the run is
    // ended as soon as it says so, and bounded in any case.
    qemu_run_bounded({qemu_system_, "-accel", "kvm", "-machine", "pc", "-m",
                      "16", "-display", "none", "-no-user-config",
                      "-nodefaults", "-device",
                      "isa-debug-exit,iobase=0xf4,iosize=1", "-drive",
                      "file=" + qemu_option_value(probe) +
                          ",format=raw,if=floppy",
                      "-boot", "a"},
                     10, "KVM internal error", output, status);
    tavri_delete_file(probe.c_str());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kKvmProbeExitStatus) {
    accelerator = "kvm";
    vboxlog_msg("Detected: QEMU accelerator kvm");
    write_kvm_verdict(cache, boot, KVM_VERDICT{true, ""});
    return;
  }
  accelerator = "tcg";
  std::string why = contains(output, "KVM internal error")
                        ? "KVM internal error"
                        : "the KVM probe did not end in time";
  vboxlog_msg("Detected: QEMU accelerator tcg (KVM unusable: %s)",
              why.c_str());
  write_kvm_verdict(cache, boot, KVM_VERDICT{false, why});
}

bool QEMU_VM::is_system_ready(std::string& message) {
  if (qemu_system_.empty() || qemu_img_.empty()) {
    vboxlog_msg("WARNING: QEMU was not found.");
    message = "QEMU (qemu-system-x86_64, qemu-img) was not found.";
    return false;
  }
  if (accelerator.empty()) decide_accelerator();
  return true;
}

bool QEMU_VM::is_extpack_installed() { return true; }  // VNC is built in

int QEMU_VM::get_guest_additions(std::string&) { return ERR_NOT_FOUND; }

int QEMU_VM::get_default_network_interface(std::string&) {
  return ERR_NOT_FOUND;
}

// ---- The machine's settings, creation and removal ----

int QEMU_VM::is_registered() {
  std::string text;
  if (!tavri_file_exists(settings_path().c_str())) return ERR_NOT_FOUND;
  if (read_file_string(settings_path().c_str(), text, 0, false)) {
    return ERR_READ;
  }
  json settings = json::parse(text, nullptr, false);
  if (!settings.is_object() || !settings.contains("arguments")) {
    vboxlog_msg("Error in registration for VM: unreadable settings file %s",
                settings_path().c_str());
    return ERR_NOT_FOUND;
  }
  return 0;
}

bool QEMU_VM::is_vm_machine_configuration_available() {
  // The settings file is the registration: a machine with one is
  // registered, one without cannot be registered.
  return false;
}

int QEMU_VM::register_vm() {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  vboxlog_msg("Register VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
  vm_name = vm_master_name;
  return is_registered();
}

bool QEMU_VM::is_disk_image_registered() {
  // Files of an earlier run's machine (a QEMU that may still run, its
  // working disk) without the settings that would make it registered.
  if (tavri_file_exists(settings_path().c_str())) return false;
  return tavri_file_exists((vm_master_name + "/qemu.pid").c_str()) ||
         tavri_file_exists(working_disk_path().c_str());
}

int QEMU_VM::deregister_stale_vm() {
  vboxlog_msg("Removing stale VM files. (%s)", vm_master_name.c_str());
  std::string pid_text;
  std::string pid_file = vm_master_name + "/qemu.pid";
  if (read_file_string(pid_file.c_str(), pid_text, 0, false) == 0) {
    int pid = atoi(pid_text.c_str());
    QMP_CLIENT probe;
    // Only a process that answers on this VM's socket is this VM's QEMU.
    if (pid > 0 && pid != vm_pid && probe.connect(qmp_path(), 5) == 0) {
      probe.close();
      kill_program(pid);
    }
  }
  vm_name = vm_master_name;
  return deregister_vm(false);
}

int QEMU_VM::create_vm() {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
  vm_name = vm_master_name;
  const std::string dir = vm_master_name;
  tavri_mkdir(dir.c_str());
  // The QMP socket in it controls the VM (and through it QEMU's process):
  // for this account only.
  chmod(dir.c_str(), 0700);
  tavri_mkdir((dir + "/Logs").c_str());

  std::vector<std::string> args = {
      "-name", "guest=" + qemu_option_value(vm_name), "-machine", "pc",
      "-no-user-config", "-nodefaults", "-display", "none",
      "-vga", "std", "-rtc", "base=utc", "-device", "pvpanic",
      // A guest's kernel panic leaves the VM paused in guest-panicked,
      // a crash, rather than ending QEMU as a clean power-off would.
      "-action", "panic=pause"};

  // Not int: a size beyond it must reach QEMU (which refuses it), not wrap.
  long long memory = memory_size_mb >= 1 && memory_size_mb < 9e15
                         ? static_cast<long long>(memory_size_mb)
                         : 1;
  vboxlog_msg("Setting Memory Size for VM. (%lldMB)", memory);
  args.insert(args.end(), {"-m", std::to_string(memory)});
  int cpus = atoi(vm_cpu_count.c_str());
  if (cpus < 1) cpus = 1;
  vboxlog_msg("Setting CPU Count for VM. (%s)", std::to_string(cpus).c_str());
  args.insert(args.end(), {"-smp", std::to_string(cpus)});

  // Disks (node names set: QEMU's automatic ones are not stable): the VDI
  // becomes a qcow2 working disk, the only format QEMU
  // snapshots; it is converted into a temporary name and renamed, so a
  // half-converted disk never passes for a whole one.
  json snapshot_nodes = json::array();
  auto convert = [&](const std::string& from, const std::string& to,
                     const char* item) -> int {
    std::string output;
    int status = 0;
    std::string tmp = to + ".tmp";
    qemu_run_bounded({qemu_img_, "convert", "-q", "-O", "qcow2", from, tmp},
                     600, "", output, status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        tavri_rename(tmp.c_str(), to.c_str()) != 0) {
      tavri_delete_file(tmp.c_str());
      vboxlog_msg("Error in %s for VM: %d\nCommand:\nqemu-img convert -O "
                  "qcow2 %s %s\nOutput:\n%s",
                  item, status, from.c_str(), to.c_str(), output.c_str());
      return ERR_EXEC;
    }
    return 0;
  };
  if (enable_isocontextualization) {
    vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)",
                iso_image_filename.c_str());
    args.insert(args.end(),
                {"-drive", "file=" + qemu_option_value(iso_image_filename) +
                               ",if=ide,index=0,media=cdrom,readonly=on,"
                               "node-name=node-cdrom"});
    if (enable_cache_disk) {
      vboxlog_msg("Adding virtual cache disk drive to VM. (%s)",
                  cache_disk_filename.c_str());
      int rc = convert(cache_disk_filename, dir + "/cache.qcow2",
                       "cache disk conversion");
      if (rc) return rc;
      args.insert(args.end(), {"-drive",
                               "file=" + qemu_option_value(dir) +
                                   "/cache.qcow2,if=ide,index=1,format=qcow2,"
                                   "node-name=node-cache"});
      snapshot_nodes.push_back("node-cache");
    }
  } else {
    vboxlog_msg("Adding virtual disk drive to VM. (%s)",
                image_filename.c_str());
    int rc = convert(image_filename, working_disk_path(), "disk conversion");
    if (rc) return rc;
    args.insert(args.end(), {"-drive",
                             "file=" + qemu_option_value(working_disk_path()) +
                                 ",if=ide,index=0,format=qcow2,"
                                 "node-name=node-disk"});
    snapshot_nodes.push_back("node-disk");
  }
  args.insert(args.end(), {"-boot", boot_iso ? "order=dc" : "order=cd"});

  if (enable_floppyio) {
    int frc = create_floppy_channel();
    if (frc) return frc;
    vboxlog_msg("Adding virtual floppy disk drive to VM.");
    args.insert(args.end(),
                {"-drive", "file=" + qemu_option_value(floppy_image_filename) +
                               ",if=floppy,format=raw,node-name=node-floppy"});
  }

  // NAT, every forwarded port on the loopback interface only.
  if (network_bridged_mode) {
    vboxlog_msg("Bridged networking is not available with QEMU; using NAT.");
  }
  vboxlog_msg("Setting Network Configuration for NAT.");
  // The user-mode NAT form; a start replaces it with passt where passt is
  // there, given the same forwards.
  std::string netdev = "user,id=net0";
  json tcp_forwards = json::array();
  if (enable_network) {
    int rc = add_web_port_forward();
    if (rc) return rc;
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
      vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port,
                  pf.guest_port);
      netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(pf.host_port) +
                "-:" + std::to_string(pf.guest_port);
      tcp_forwards.push_back({pf.host_port, pf.guest_port});
    }
  }
  args.insert(args.end(), {"-netdev", netdev, "-device",
                           "e1000,netdev=net0,id=nic0"});

  if (enable_remotedesktop) {
    vboxlog_msg("Enabling remote desktop for VM.");
    int rc = tavri_get_port(false, rd_host_port);
    if (rc) return rc;
    if (rd_host_port < 5900) {
      // VNC addresses are display numbers counted from port 5900.
      vboxlog_msg("Remote desktop port %d is below 5900; remote desktop not "
                  "enabled.", rd_host_port);
      rd_host_port = 0;
    } else {
      args.insert(args.end(),
                  {"-vnc", "127.0.0.1:" + std::to_string(rd_host_port - 5900)});
    }
  }

  std::string slot;
  get_slot_directory(slot);
  if (enable_shared_directory) {
    vboxlog_msg("Enabling shared directory for VM.");
    args.insert(args.end(),
                {"-virtfs", virtfs_option(slot + "/shared", "shared")});
  }
  if (share_scratch_directory()) {
    args.insert(args.end(),
                {"-virtfs",
                 virtfs_option(virtualbox_scratch_directory, "scratch")});
  }
  // Appended to, so that the tail kept when the console is cut back stays
  // at the start of the file that QEMU goes on writing.
  args.insert(args.end(),
              {"-chardev", "file,id=console,append=on,path=" +
                               qemu_option_value(console_path()),
               "-serial", "chardev:console",
               "-qmp", "unix:" + qemu_option_value(qmp_path()) +
                           ",server=on,wait=off",
               "-pidfile", dir + "/qemu.pid"});

  json settings = {{"arguments", args},
                   {"snapshot_nodes", snapshot_nodes},
                   {"tcp_forwards", tcp_forwards},
                   {"pf_host_port", pf_host_port},
                   {"rd_host_port", rd_host_port}};
  int rc = durable_write_file(settings_path().c_str(), settings.dump(1) + "\n");
  if (rc) {
    vboxlog_msg("Error in create for VM: %d (cannot write %s)", rc,
                settings_path().c_str());
    return rc;
  }
  return 0;
}

int QEMU_VM::deregister_vm(bool delete_media) {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
  remove_cgroup();
  // The settings go first: whatever else is left, the VM is no longer
  // registered.
  const std::string dir = vm_master_name;
  tavri_delete_file(settings_path().c_str());
  for (const char* name : {"disk.qcow2", "disk.qcow2.tmp", "cache.qcow2",
                           "cache.qcow2.tmp", "qmp.sock", "qemu.pid"}) {
    std::string path = dir + "/" + name;
    if (tavri_file_exists(path.c_str())) tavri_delete_file(path.c_str());
  }
  if (delete_media) {
    vboxlog_msg("Removing the VM's media files.");
    std::vector<std::string> media;
    if (enable_isocontextualization) {
      media.push_back(iso_image_filename);
      if (enable_cache_disk) media.push_back(cache_disk_filename);
    } else {
      media.push_back(image_filename);
    }
    if (enable_floppyio) media.push_back(floppy_image_filename);
    for (const std::string& m : media) {
      if (!m.empty() && tavri_file_exists(m.c_str())) {
        tavri_delete_file(m.c_str());
      }
    }
  }
  return 0;
}

// ---- Logs and failure signatures ----

int QEMU_VM::get_system_log(std::string& log, bool tail_only,
                            unsigned int buffer_size) {
  return read_tail(vm_master_name + "/Logs/qemu.log", log, tail_only,
                   buffer_size);
}

int QEMU_VM::get_vm_log(std::string& log, bool tail_only,
                        unsigned int buffer_size) {
  int rc = read_tail(console_path(), log, tail_only,
                     buffer_size);
  // Every line of the console is the guest's.
  log = vboxlog_escape_lines(log);
  return rc;
}

int QEMU_VM::get_startup_log(std::string& log, bool, unsigned int) {
  (void)log;  // QEMU has no start-up log apart from its standard error
  return 0;
}

void QEMU_VM::rotate_console() {
  // Each start of QEMU writes a console of its own; the one before it, of
  // a run that may have been killed, is kept beside it.
  struct stat st;
  const std::string path = console_path();
  if (lstat(path.c_str(), &st) == 0 && st.st_size > 0) {
    tavri_rename(path.c_str(), (path + ".1").c_str());
  }
}

void QEMU_VM::cap_console() {
  int fd = open(console_path().c_str(),
                O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > kConsoleLimit) {
    // The tail as it is now, read up to the end and cut at once: QEMU
    // appends, so what it writes next lands after the tail put back.
    std::string tail;
    off_t at = st.st_size - kConsoleKept;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
      tail.append(buf, static_cast<size_t>(n));
      at += n;
    }
    if (ftruncate(fd, 0) == 0) {
      size_t nl = tail.find('\n');  // from the first whole line on
      tail.erase(0, nl == std::string::npos ? 0 : nl + 1);
      std::string text = "[" + std::to_string(static_cast<long long>(at) -
                                              static_cast<long long>(tail.size())) +
                         " bytes of console output dropped]\n" + tail;
      for (size_t done = 0; done < text.size();) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w <= 0 && errno != EINTR) break;
        if (w > 0) done += static_cast<size_t>(w);
      }
      if (!console_cut_logged_) {
        vboxlog_msg("The guest's console grew beyond %ld bytes: only its "
                    "last part is kept.", kConsoleLimit);
        console_cut_logged_ = true;
      }
    }
  }
  close(fd);
}

void QEMU_VM::read_logs() {
  qemu_log_tail_.clear();
  get_system_log(qemu_log_tail_, true, 8192);
}

bool QEMU_VM::is_logged_failure_vm_extensions_disabled() { return false; }

bool QEMU_VM::is_logged_failure_vm_extensions_not_supported() {
  return false;
}

bool QEMU_VM::is_logged_failure_vm_extensions_in_use() {
  // KVM failing for this machine (busy, or unable to run its code): a later
  // run decides the accelerator afresh, with a new probe when this one's
  // "KVM works" came from this boot's earlier probe.
  read_logs();
  bool failed = contains(qemu_log_tail_, "KVM internal error") ||
                contains(qemu_log_tail_, "failed to initialize kvm") ||
                contains(qemu_log_tail_, "Could not access KVM kernel module") ||
                contains(qemu_log_tail_, "kvm_init_vcpu failed");
  if (failed && kvm_verdict_cached_ && accelerator == "kvm") {
    vboxlog_msg("KVM failed although this boot's probe found it working; the "
                "next start probes again.");
    forget_kvm_verdict(kvm_verdict_path());
    kvm_verdict_cached_ = false;
  }
  return failed;
}

bool QEMU_VM::is_logged_failure_vm_powerup() { return false; }

bool QEMU_VM::is_logged_failure_host_out_of_memory() {
  read_logs();
  return contains(qemu_log_tail_, "Cannot allocate memory") ||
         contains(qemu_log_tail_, "Out of memory") ||
         contains(qemu_log_tail_, "failed to allocate");
}

bool QEMU_VM::is_logged_failure_guest_job_out_of_memory() {
  return contains(vm_log_tail, "EXIT_OUT_OF_MEMORY") ||
         contains(vm_log_tail, "Out of memory: Killed process") ||
         contains(vm_log_tail, "Kernel panic - not syncing: Out of memory");
}

void QEMU_VM::dump_hypervisor_status_reports() {}
