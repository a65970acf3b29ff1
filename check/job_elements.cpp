// SPDX-License-Identifier: LGPL-3.0-or-later
#include "check/job_elements.h"

namespace {

// Builds the table that ties a job file's element names to the VBOX_JOB fields they set. Small
// helpers each fill one JOB_ELEMENT with a name, a kind and a pointer to member, and
// job_elements() collects them once into a vector that find_job_element() searches by name. An
// entry holds no job value itself: a caller applies its pointer to a VBOX_JOB to reach the field.
JOB_ELEMENT text(const char* name, std::string VBOX_JOB::*field,
                 bool names_shared_file = false) {
  // The other member pointers keep their null defaults, so `kind` tells a caller which one may be
  // used.
  JOB_ELEMENT e{name, ELEMENT_KIND::kText};
  e.text = field;
  e.names_shared_file = names_shared_file;
  return e;
}

JOB_ELEMENT real(const char* name, double VBOX_JOB::*field) {
  JOB_ELEMENT e{name, ELEMENT_KIND::kReal};
  e.real = field;
  return e;
}

JOB_ELEMENT integer(const char* name, int VBOX_JOB::*field) {
  JOB_ELEMENT e{name, ELEMENT_KIND::kInteger};
  e.integer = field;
  return e;
}

JOB_ELEMENT flag(const char* name, bool VBOX_JOB::*field) {
  JOB_ELEMENT e{name, ELEMENT_KIND::kFlag};
  e.flag = field;
  return e;
}

// Takes no flag for shared files, unlike text(): both lists built here hold file names, so the
// mark is always set.
JOB_ELEMENT list(const char* name, std::vector<std::string> VBOX_JOB::*field) {
  JOB_ELEMENT e{name, ELEMENT_KIND::kList};
  e.list = field;
  e.names_shared_file = true;
  return e;
}

}  // namespace

const std::vector<JOB_ELEMENT>& job_elements() {
  // The lambda runs on the first call and later calls return the same vector, so pointers to its
  // entries stay good between calls.
  static const std::vector<JOB_ELEMENT> elements = [] {
    using J = VBOX_JOB;
    std::vector<JOB_ELEMENT> v = {
        text("vm_disk_controller_type", &J::vm_disk_controller_type),
        text("vm_disk_controller_model", &J::vm_disk_controller_model),
        text("os_name", &J::os_name),
        real("memory_size_mb", &J::memory_size_mb),
        real("job_duration", &J::job_duration),
        real("minimum_checkpoint_interval", &J::minimum_checkpoint_interval),
        real("minimum_heartbeat_interval", &J::minimum_heartbeat_interval),
        text("fraction_done_filename", &J::fraction_done_filename, true),
        text("heartbeat_filename", &J::heartbeat_filename, true),
        text("completion_trigger_file", &J::completion_trigger_file, true),
        text("temporary_exit_trigger_file", &J::temporary_exit_trigger_file,
             true),
        flag("enable_cern_dataformat", &J::enable_cern_dataformat),
        flag("enable_network", &J::enable_network),
        flag("network_bridged_mode", &J::network_bridged_mode),
        flag("enable_shared_directory", &J::enable_shared_directory),
        flag("enable_scratch_directory", &J::enable_scratch_directory),
        flag("enable_floppyio", &J::enable_floppyio),
        flag("enable_cache_disk", &J::enable_cache_disk),
        flag("enable_isocontextualization", &J::enable_isocontextualization),
        flag("enable_remotedesktop", &J::enable_remotedesktop),
        flag("enable_prel", &J::enable_prel),
        flag("enable_screenshots_on_error", &J::enable_screenshots_on_error),
        flag("enable_graphics_support", &J::enable_graphics_support),
        flag("enable_vm_savestate_usage", &J::enable_vm_savestate_usage),
        flag("disable_automatic_checkpoints", &J::disable_automatic_checkpoints),
        flag("boot_iso", &J::boot_iso),
        integer("pf_guest_port", &J::pf_guest_port),
        integer("pf_host_port", &J::pf_host_port),
        list("copy_to_shared", &J::copy_to_shared),
        flag("copy_cmdline_to_shared", &J::copy_cmdline_to_shared),
        list("trickle_trigger_file", &J::trickle_trigger_files),
    };
    // Built by hand because no list() pointer is given: `list` stays null, and `uploads` must be
    // tested before `list` is used.
    JOB_ELEMENT uploads{"intermediate_upload_file", ELEMENT_KIND::kList};
    uploads.uploads = true;
    uploads.names_shared_file = true;
    v.push_back(uploads);
    v.push_back(JOB_ELEMENT{"port_forward", ELEMENT_KIND::kPortForward});
    return v;
  }();
  return elements;
}

// Compares whole names, letter case included: "os_name" gives its entry, "OS_NAME" gives null. The
// pointer refers into the shared table, so the caller must not free it.
const JOB_ELEMENT* find_job_element(const std::string& name) {
  for (const JOB_ELEMENT& e : job_elements()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

// These names are not in job_elements(), so find_job_element("nports") returns null; children have
// to be looked up here.
const std::vector<std::string>& port_forward_children() {
  static const std::vector<std::string> children = {"is_remote", "host_port",
                                                    "guest_port", "nports"};
  return children;
}
