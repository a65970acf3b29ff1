// SPDX-License-Identifier: LGPL-3.0-or-later
// VM creation, registration and removal through VBoxManage.
#include <climits>
#include <cstdio>
#include <string>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "lib/error_numbers.h"
#include "lib/network.h"
#include "lib/time_util.h"
#include "orvane/floppyio.h"
#include "orvane/vbox_vboxmanage.h"
#include "orvane/vboxlogging.h"

namespace vboxmanage {

namespace {

constexpr unsigned int kTimeout = 45;

// `value` as one double-quoted shell argument.
std::string quoted(const std::string& value) {
  return "\"" + vbm_quote(value) + "\"";
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// A step that must succeed: retried, and logged when it finally fails.
int run_essential(VBOX_BASE& vm, std::string command, const char* item) {
  std::string output;
  return vm.vbm_popen(command, output, item, true, true, kTimeout, true);
}

// A step whose failure changes nothing: one try, only traced.
int run_optional(VBOX_BASE& vm, std::string command, const char* item) {
  std::string output;
  return vm.vbm_popen(command, output, item, false, false, kTimeout, true);
}

// What VirtualBox says about a medium shows that it knows it.
bool medium_known(int result, const std::string& output) {
  // A result of 0 is not enough by itself: output that carries one of these error texts still
  // counts as an unknown medium.
  return result == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
         !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
         !contains(output, "does not match the value");
}

// The UUID of the first VM that `showhdinfo` output names as using the
// medium ("... (UUID: <id>)"); empty when none is named.
std::string user_vm_uuid(const std::string& output) {
  static const std::string kMark = "(UUID: ";
  size_t start = output.find(kMark);
  if (start == std::string::npos) return "";
  start += kMark.size();
  size_t end = output.find(')', start);
  // An id without its closing parenthesis is dropped, since deregister_stale_vm() would use a
  // cut-off one as the name of the VM to remove.
  if (end == std::string::npos) return "";
  return output.substr(start, end - start);
}

// Tries at removing a VM, and at adding a shared folder, until VirtualBox
// shows it done: either can answer as if done and not be.
constexpr int kAttempts = 3;

// The machine-readable description of the VM `vm_name`; `shown` is false
// when the answer does not describe it (VirtualBox does not know the VM,
// or the answer cannot tell).
struct VM_INFO {
  bool shown = false;
  std::string output;
};

VM_INFO show_vm(VBOX_VM& vm, const char* item) {
  VM_INFO info;
  std::string command =
      "showvminfo " + quoted(vm.vm_name) + " --machinereadable ";
  // Neither retried nor logged, because a VM that VirtualBox does not know is an ordinary answer
  // here. The patterns below include the closing quote and the newline, so "job1" does not match a
  // VM called "job10".
  int rc = vm.vbm_popen(command, info.output, item, false, false, kTimeout,
                        true);
  // The name, or the UUID that a stale VM is addressed by.
  info.shown = rc == 0 &&
               (contains(info.output,
                         ("name=\"" + vm.vm_name + "\"\n").c_str()) ||
                contains(info.output,
                         ("UUID=\"" + vm.vm_name + "\"\n").c_str()));
  return info;
}

// Adds the shared folder `name` and checks that the VM then has it:
// without its share the guest can never hand back a result, and the job
// would never end. An answer that does not describe the VM cannot tell,
// and the add's own success stands.
int add_shared_folder(VBOX_VM& vm, const char* name, const std::string& path,
                      const char* item) {
  // For the name "shared" this is `="shared"` plus a newline: the part of a mapping line from its
  // equals sign to its end.
  const std::string mapping = "=\"" + std::string(name) + "\"\n";
  for (int attempt = 1;; ++attempt) {
    int rc = run_essential(vm,
                           "sharedfolder add " + quoted(vm.vm_name) +
                               " --name \"" + name + "\" --hostpath " +
                               quoted(path),
                           item);
    // Only an add that reported success is checked and repeated by this loop; one that failed has
    // already had its retries in vbm_popen().
    if (rc) return rc;
    VM_INFO info = show_vm(vm, "shared folder check");
    if (!info.shown) return 0;
    size_t at = info.output.find("SharedFolderNameMachineMapping");
    while (at != std::string::npos) {
      // The key ends in an index, as in `SharedFolderNameMachineMapping1="shared"`. Searching for
      // the equals sign skips that index, and comparing through the newline keeps "shared" from
      // matching "shared2".
      size_t eq = info.output.find('=', at);
      if (eq != std::string::npos && info.output.compare(eq, mapping.size(),
                                                         mapping) == 0) {
        return 0;
      }
      at = info.output.find("SharedFolderNameMachineMapping", at + 1);
    }
    // Attempts count from 1, so the folder is added at most three times before the error goes back
    // to create_vm(), which then gives up.
    if (attempt == kAttempts) {
      vboxlog_msg("ERROR: The VM does not have the shared folder '%s' after "
                  "%d attempts to add it.", name, attempt);
      return ERR_NOT_FOUND;
    }
    vboxlog_msg("The shared folder '%s' is missing after it was added; "
                "adding it again.", name);
  }
}

}  // namespace

bool is_tavri_client_version_newer(const APP_INIT_DATA& aid, int major,
                                   int minor, int release) {
  // The first part that differs decides. Against 7.2.16, version 7.3.0 is newer because 3 > 2,
  // although its release number is lower; an equal version is not newer.
  if (aid.major_version != major) return aid.major_version > major;
  if (aid.minor_version != minor) return aid.minor_version > minor;
  return aid.release > release;
}

int VBOX_VM::create_vm() {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  std::string slot;
  get_slot_directory(slot);
  const std::string in_slot = slot + "/";

  vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
  vm_name = vm_master_name;
  const std::string vm = quoted(vm_name);
  int rc;

  // The size comes from the command line as well as the job file; one
  // beyond an int has no meaning as a number of megabytes (and its
  // conversion below none at all). Refused before anything is made.
  if (!(memory_size_mb >= INT_MIN && memory_size_mb <= INT_MAX)) {
    vboxlog_msg("Invalid memory size for VM. (%g MB)", memory_size_mb);
    return ERR_INVALID_PARAMETER;
  }

  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    vboxlog_msg(
        "Updating drive controller type and model for desired "
        "configuration.");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "IntelAHCI";
  }

  rc = run_essential(*this,
                     "createvm --name " + vm + " --basefolder " +
                         quoted(slot) + " --ostype " + quoted(os_name) +
                         " --register",
                     "create");
  if (rc) return rc;

  run_optional(*this,
               "modifyvm " + vm + " --description " +
                   quoted(vm_master_description) + " ",
               "modifydescription");

  const int memory = static_cast<int>(memory_size_mb);
  vboxlog_msg("Setting Memory Size for VM. (%dMB)", memory);
  rc = run_essential(*this,
                     "modifyvm " + vm + " --memory " + std::to_string(memory) +
                         " ",
                     "modifymem");
  if (rc) return rc;

  vboxlog_msg("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());
  rc = run_essential(*this, "modifyvm " + vm + " --cpus " + vm_cpu_count + " ",
                     "modifycpu");
  if (rc) return rc;

  vboxlog_msg("Setting Chipset Options for VM.");
  rc = run_essential(*this, "modifyvm " + vm + " --acpi on --ioapic on ",
                     "modifychipset");
  if (rc) return rc;

  vboxlog_msg("Setting Boot Options for VM.");
  rc = run_essential(
      *this,
      "modifyvm " + vm +
          (boot_iso ? " --boot1 dvd --boot2 disk --boot3 none --boot4 none "
                    : " --boot1 disk --boot2 dvd --boot3 none --boot4 none "),
      "modifyboot");
  if (rc) return rc;

  if (network_bridged_mode) {
    vboxlog_msg("Setting Network Configuration for Bridged Mode.");
    rc = run_essential(*this,
                       "modifyvm " + vm + " --nic1 bridged --cableconnected1 off ",
                       "set bridged mode");
    if (rc) return rc;
    std::string iface;
    get_default_network_interface(iface);
    vboxlog_msg("Setting Bridged Interface. (%s)", iface.c_str());
    rc = run_essential(*this,
                       "modifyvm " + vm + " --bridgeadapter1 " + quoted(iface) +
                           " ",
                       "set bridged interface");
    if (rc) return rc;
  } else {
    vboxlog_msg("Setting Network Configuration for NAT.");
    rc = run_essential(
        *this,
        "modifyvm " + vm + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        "set nat mode");
    if (rc) return rc;
  }

  if (enable_network) {
    vboxlog_msg("Enabling VM Network Access.");
    rc = run_essential(*this, "modifyvm " + vm + " --cableconnected1 on ",
                       "enable network");
  } else {
    vboxlog_msg("Disabling VM Network Access.");
    rc = run_essential(*this, "modifyvm " + vm + " --cableconnected1 off ",
                       "disable network");
  }
  if (rc) return rc;

  vboxlog_msg("Disabling USB Support for VM.");
  run_optional(*this, "modifyvm " + vm + " --usb off ", "modifyusb");
  vboxlog_msg("Disabling COM Port Support for VM.");
  run_optional(*this, "modifyvm " + vm + " --uart1 off --uart2 off ",
               "modifycom");
  vboxlog_msg("Disabling Audio Support for VM.");
  run_optional(*this, "modifyvm " + vm + " --audio none ", "modifyaudio");
  vboxlog_msg("Disabling Clipboard Support for VM.");
  run_optional(*this, "modifyvm " + vm + " --clipboard disabled ",
               "modifyclipboard");
  vboxlog_msg("Disabling Drag and Drop Support for VM.");
  run_optional(*this, "modifyvm " + vm + " --draganddrop disabled ",
               "modifydragdrop");

  // Hardware acceleration: every reason to do without it is logged.
  bool disable_acceleration = false;
  const std::string features = aid.host_info.p_features;
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    disable_acceleration = true;
    vboxlog_msg(
        "Hardware acceleration CPU extensions not detected. Disabling "
        "VirtualBox hardware acceleration support.");
  }
  if (contains(features, "hypervisor")) {
    disable_acceleration = true;
    vboxlog_msg(
        "Running under Hypervisor. Disabling VirtualBox hardware acceleration "
        "support.");
  }
  if (is_tavri_client_version_newer(aid, 7, 2, 16)) {
    if (aid.vm_extensions_disabled) {
      disable_acceleration = true;
      vboxlog_msg(
          "Hardware acceleration failed with previous execution. Disabling "
          "VirtualBox hardware acceleration support.");
    }
  } else if (vm_cpu_count == "1") {
    // Older clients cannot tell us that acceleration failed before, so a
    // single-CPU VM plays safe.
    vboxlog_msg(
        "Legacy fallback configuration detected. Disabling VirtualBox "
        "hardware acceleration support.");
    disable_acceleration = true;
    vboxlog_msg(
        "NOTE: Upgrading to TAVRI 7.2.16 or better may re-enable hardware "
        "acceleration.");
  }
  if (disable_acceleration) {
    if (contains(os_name, "_64")) {
      vboxlog_msg(
          "ERROR: Invalid configuration.  VM type requires acceleration but "
          "the current configuration cannot support it.");
      return ERR_INVALID_PARAMETER;
    }
    vboxlog_msg("Disabling hardware acceleration support for virtualization.");
    rc = run_essential(*this, "modifyvm " + vm + " --hwvirtex off ",
                       "VT-x/AMD-V support");
    if (rc) return rc;
  }

  vboxlog_msg("Adding storage controller(s) to VM.");
  const std::string& type = vm_disk_controller_type;
  std::string controller = "storagectl " + vm +
                           " --name \"Hard Disk Controller\" --add " +
                           quoted(type) + " --controller " +
                           quoted(vm_disk_controller_model) + " ";
  if (type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" ||
      type == "sas" || type == "SAS") {
    controller += "--hostiocache off ";
  }
  if (type == "sata" || type == "SATA") {
    controller += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3"
                                                       : "--sataportcount 3";
  }
  rc = run_essential(*this, controller, "add storage controller (fixed disk)");
  if (rc) return rc;

  if (enable_floppyio) {
    rc = run_essential(*this,
                       "storagectl " + vm +
                           " --name \"Floppy Controller\" --add floppy ",
                       "add storage controller (floppy)");
    if (rc) return rc;
  }

  const std::string attach =
      "storageattach " + vm + " --storagectl \"Hard Disk Controller\" ";
  if (enable_isocontextualization) {
    vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)",
                iso_image_filename.c_str());
    rc = run_essential(*this,
                       attach + "--port 0 --device 0 --type dvddrive --medium " +
                           quoted(in_slot + iso_image_filename) + " ",
                       "storage attach (ISO 9660 image)");
    if (rc) return rc;
    if (!virtualbox_guest_additions.empty()) {
      vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
      rc = run_essential(*this,
                         attach +
                             "--port 2 --device 0 --type dvddrive --medium " +
                             quoted(virtualbox_guest_additions) + " ",
                         "storage attach (guest additions image)");
      if (rc) return rc;
    }
    if (enable_cache_disk) {
      vboxlog_msg("Adding virtual cache disk drive to VM. (%s)",
                  cache_disk_filename.c_str());
      rc = run_essential(
          *this,
          attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium " +
              quoted(in_slot + cache_disk_filename) + " ",
          "storage attach (cached disk)");
      if (rc) return rc;
    }
  } else {
    vboxlog_msg("Adding virtual disk drive to VM. (%s)",
                image_filename.c_str());
    rc = run_essential(
        *this,
        attach + "--port 0 --device 0 --type hdd --setuuid \"\" --medium " +
            quoted(in_slot + image_filename) + " ",
        "storage attach (fixed disk)");
    if (rc) return rc;
    if (!virtualbox_guest_additions.empty()) {
      vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
      rc = run_essential(*this,
                         attach +
                             "--port 1 --device 0 --type dvddrive --medium " +
                             quoted(virtualbox_guest_additions) + " ",
                         "storage attach (guest additions image)");
      if (rc) return rc;
    }
  }

  if (enable_floppyio) {
    rc = create_floppy_channel();
    if (rc) return rc;
    vboxlog_msg("Adding virtual floppy disk drive to VM.");
    rc = run_essential(*this,
                       "storageattach " + vm +
                           " --storagectl \"Floppy Controller\" --port 0 "
                           "--device 0 --medium " +
                           quoted(in_slot + floppy_image_filename) + " ",
                       "storage attach (floppy disk)");
    if (rc) return rc;
  }

  if (is_virtualbox_version_newer(4, 2, 0)) {
    vboxlog_msg(
        "Adding network bandwidth throttle group to VM. (Defaulting to "
        "1024GB)");
    rc = run_essential(*this,
                       "bandwidthctl " + vm + " add " + quoted(vm_name + "_net") +
                           " --type network --limit 1024G ",
                       "network throttle group (add)");
    if (rc) return rc;
    // A network group limits only the adapters bound to it; without this
    // the volunteer's bandwidth limit would never reach the VM.
    rc = run_essential(*this,
                       "modifyvm " + vm + " --nicbandwidthgroup1 " +
                           quoted(vm_name + "_net") + " ",
                       "network throttle group (bind)");
    if (rc) return rc;
  }

  if (enable_network) {
    rc = add_web_port_forward();
    if (rc) return rc;
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
      vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port,
                  pf.guest_port);
      char rule[256];
      snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d",
               pf.is_remote ? "" : "127.0.0.1", pf.host_port, pf.guest_port);
      rc = run_essential(*this,
                         "modifyvm " + vm + " --natpf1 " + quoted(rule) + " ",
                         "add updated port forwarding rule");
      if (rc) return rc;
    }
  }

  if (enable_remotedesktop) {
    vboxlog_msg("Enabling remote desktop for VM.");
    if (!is_extpack_installed()) {
      vboxlog_msg(
          "Required extension pack not installed, remote desktop not "
          "enabled.");
    } else {
      rc = tavri_get_port(false, rd_host_port);
      if (rc) return rc;
      // The server asks for no password, so it listens on the loopback
      // address only: the port was found free there, and that is where
      // the address given to the client points.
      rc = run_essential(*this,
                         "modifyvm " + vm +
                             " --vrde on --vrdeextpack default "
                             "--vrdeauthlibrary default --vrdeauthtype null "
                             "--vrdeport " +
                             std::to_string(rd_host_port) +
                             " --vrdeaddress 127.0.0.1 ",
                         "remote desktop");
      if (rc) return rc;
    }
  }

  if (enable_shared_directory) {
    vboxlog_msg("Enabling shared directory for VM.");
    rc = add_shared_folder(*this, "shared", in_slot + "shared",
                           "enable shared dir");
    if (rc) return rc;
  }

  if (share_scratch_directory()) {
    rc = add_shared_folder(*this, "scratch", virtualbox_scratch_directory,
                           "enable scratch shared dir");
    if (rc) return rc;
  }

  return 0;
}

int VBOX_VM::register_vm() {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  std::string slot;
  get_slot_directory(slot);

  vboxlog_msg("Register VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
  // Later commands address the VM through vm_name, so it is set here just as create_vm() does for
  // a new VM.
  vm_name = vm_master_name;
  // For the slot "/slots/3" and the name "job" the file is "/slots/3/job/job.vbox", the layout
  // that createvm produced from its --basefolder.
  return run_essential(
      *this,
      "registervm " + quoted(slot + "/" + vm_name + "/" + vm_name + ".vbox") +
          " ",
      "register");
}

int VBOX_VM::deregister_vm(bool delete_media) {
  APP_INIT_DATA aid;
  tavri_get_init_data(aid);
  std::string slot;
  get_slot_directory(slot);
  const std::string vm = quoted(vm_name);
  const std::string medium_end = delete_media ? " --delete " : " ";

  vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);

  // Every step is tried, whatever became of the one before.
  cleanup_snapshots(true);

  if (is_virtualbox_version_newer(4, 2, 0)) {
    vboxlog_msg("Removing network bandwidth throttle group from VM.");
    // VirtualBox refuses to remove a group an adapter is still bound to.
    run_optional(*this,
                 "modifyvm " + vm + " --nicbandwidthgroup1 none ",
                 "network throttle group (unbind)");
    run_optional(*this,
                 "bandwidthctl " + vm + " remove " + quoted(vm_name + "_net") +
                     " ",
                 "network throttle group (remove)");
  }

  // The controllers go first, so that deleting the VM cannot take the
  // media files with it.
  vboxlog_msg("Removing storage controller(s) from VM.");
  run_optional(*this,
               "storagectl " + vm +
                   " --name \"Hard Disk Controller\" --remove ",
               "deregister storage controller (fixed disk)");
  if (enable_floppyio) {
    run_optional(*this,
                 "storagectl " + vm + " --name \"Floppy Controller\" --remove ",
                 "deregister storage controller (floppy disk)");
  }

  vboxlog_msg("Removing VM from VirtualBox.");
  // A VM left registered stays on the volunteer's computer for good: the
  // removal is checked, and tried again while VirtualBox still shows the
  // VM. An answer that cannot tell is not a reason to try again.
  for (int attempt = 1;; ++attempt) {
    run_optional(*this, "unregistervm " + vm + " --delete ", "delete VM");
    if (!show_vm(*this, "removal check").shown) break;
    if (attempt == kAttempts) {
      vboxlog_msg("ERROR: The VM is still registered after %d attempts to "
                  "remove it: it is left behind in VirtualBox. (%s)", attempt,
                  vm_name.c_str());
      break;
    }
    tavri_sleep(1);
  }

  if (enable_isocontextualization) {
    vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
    run_optional(*this,
                 "closemedium dvd " + quoted(slot + "/" + iso_image_filename) +
                     medium_end,
                 "remove virtual ISO 9660 disk");
    if (enable_cache_disk) {
      vboxlog_msg("Removing virtual cache disk from VirtualBox.");
      run_optional(*this,
                   "closemedium disk " +
                       quoted(slot + "/" + cache_disk_filename) + medium_end,
                   "remove virtual cache disk");
    }
  } else {
    vboxlog_msg("Removing virtual disk drive from VirtualBox.");
    run_optional(*this,
                 "closemedium disk " + quoted(slot + "/" + image_filename) +
                     medium_end,
                 "remove virtual disk");
  }

  if (enable_floppyio) {
    vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
    run_optional(*this,
                 "closemedium floppy " +
                     quoted(slot + "/" + floppy_image_filename) + medium_end,
                 "remove virtual floppy disk");
  }
  return 0;
}

// Looks for the old VM through the disk in this slot and not through a name, so it is found even
// when it was registered under a different one.
int VBOX_VM::deregister_stale_vm() {
  std::string slot;
  get_slot_directory(slot);
  const std::string& disk =
      enable_isocontextualization ? cache_disk_filename : image_filename;

  std::string command = "showhdinfo " + quoted(slot + "/" + disk) + " ";
  std::string output;
  int rc = vbm_popen(command, output, "get HDD info", true, true, kTimeout,
                     true);
  // If VirtualBox cannot describe the disk, there is no owner to look up, and the tool's error
  // goes to the caller.
  if (rc) return rc;

  const std::string uuid = user_vm_uuid(output);
  if (!uuid.empty()) {
    // A VM of an earlier run still holds the disk: remove it, keep the
    // files.
    vm_name = uuid;
    // `false` keeps the files in the slot, which the next VM can use again. vm_name still holds
    // the UUID afterwards, until create_vm() or register_vm() sets it.
    return deregister_vm(false);
  }

  // Registered but attached to nothing: only forget the media.
  if (enable_isocontextualization) return 0;
  // Without --delete, closemedium drops only the registry entry. A failure is ignored, and the
  // method still returns 0.
  run_optional(*this,
               "closemedium disk " + quoted(slot + "/" + image_filename) + " ",
               "remove virtual disk");
  if (enable_floppyio) {
    run_optional(*this,
                 "closemedium floppy " +
                     quoted(slot + "/" + floppy_image_filename) + " ",
                 "remove virtual floppy disk");
  }
  return 0;
}

int VBOX_VM::is_registered() {
  // Asks for vm_master_name and not vm_name, so the answer does not depend on create_vm() or
  // register_vm() having run.
  std::string command =
      "showvminfo " + quoted(vm_master_name) + " --machinereadable ";
  std::string output;
  int rc = vbm_popen(command, output, "registration detection", false, false,
                     kTimeout, true);
  // Tested before the output is read: a tool that did not answer in time says nothing about
  // whether the VM exists. ERR_NOT_FOUND is kept for the case where VirtualBox itself reports an
  // unknown object.
  if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
  if (rc == 0 &&
      contains(output, ("name=\"" + vm_master_name + "\"").c_str())) {
    return 0;
  }
  // A failure is handed up; an answer that does not name the VM still
  // counts as registered. Either way what VirtualBox said is logged.
  vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s",
              rc, command.c_str(), output.c_str());
  return rc;
}

bool VBOX_VM::is_disk_image_registered() {
  std::string slot;
  get_slot_directory(slot);

  std::string command =
      "showhdinfo " + quoted(slot + "/" + image_filename) + " ";
  std::string output;
  // No retry and no error log, since an image that is not registered yet is a normal answer.
  int rc = vbm_popen(command, output, "hdd registration", false, false,
                     kTimeout, true);
  if (medium_known(rc, output)) return true;

  // An ISO job may have its cache disk registered instead of image_filename, so that disk gets a
  // second query and its answer decides. Without a cache disk the first answer stands.
  if (enable_isocontextualization && enable_cache_disk) {
    command = "showhdinfo " + quoted(slot + "/" + cache_disk_filename) + " ";
    rc = vbm_popen(command, output, "hdd registration", false, false, kTimeout,
                   true);
    return medium_known(rc, output);
  }
  return false;
}

}  // namespace vboxmanage
