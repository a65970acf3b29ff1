// SPDX-License-Identifier: LGPL-3.0-or-later
// The job description: vbox_job.xml, read once at start-up into VBOX_JOB.
//
// The file's root element is vbox_job; each child is an element with a text
// value or an empty element for a flag, in any order, repeatable (a
// repeated single-valued element keeps its last value). Unknown elements,
// bad values and stray text are logged and skipped and never fail the
// parse. Plain records, copied by value; not thread-safe.
#ifndef ORVANE_VBOXJOB_H_
#define ORVANE_VBOXJOB_H_

#include <cstddef>
#include <string>
#include <vector>

class MIOFILE;
class XML_PARSER;

// The longest file name the job file may give, in bytes.
constexpr size_t kMaxJobFileNameLength = 255;

// Why `name`, a file name from the job file that becomes a path below the
// slot or the shared directory, cannot be used; nullptr when it can. A name
// must not be empty, absolute, have a ".." component, hold a control
// character (below 0x20, or 0x7f) or be longer than kMaxJobFileNameLength
// bytes: otherwise a job file could make the program read, copy or upload
// files anywhere the volunteer can reach. The names of the shared
// directory are held to it again where they are used (shared_path).
const char* job_file_name_problem(const std::string& name);

// One port-forwarding rule.
struct VBOX_PORT_FORWARD {
  int host_port;   // port on the host
  int guest_port;  // port in the guest
  bool is_remote;  // accept connections from other hosts, not only loopback
  int nports;      // length of a range of ports; 0 in stored rules

  VBOX_PORT_FORWARD() { clear(); }
  void clear();

  // Reads one rule from the item after its start tag through the end tag
  // "/port_forward". 0, or -112 when the input ends first or a host or
  // guest port is missing (logged); the fields read stay set either way.
  int parse(XML_PARSER& xp);
};

// One file of the shared directory to upload while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
  std::string file;  // name, relative to the shared directory
  bool reported;     // the upload has been requested from the client
  bool ignore;       // finished (uploaded, or the request failed): skip it

  VBOX_INTERMEDIATE_UPLOAD() { clear(); }
  void clear();
};

struct VBOX_JOB {
  std::string os_name;                   // VirtualBox OS type
  std::string vm_disk_controller_type;   // storage bus, "ide"
  std::string vm_disk_controller_model;  // chipset, "PIIX4"
  double memory_size_mb;                 // guest memory
  bool enable_cern_dataformat;           // floppy carries user environment
  bool enable_isocontextualization;      // attach vm_isocontext.iso
  bool enable_cache_disk;                // attach vm_cache.vdi
  bool boot_iso;                         // boot from the ISO image
  bool enable_network;                   // network access for the VM
  bool network_bridged_mode;             // bridged network adapter
  bool enable_shared_directory;          // share the slot's "shared" dir
  bool enable_scratch_directory;         // share the project's scratch dir
  bool enable_floppyio;                  // floppy channel to the guest
  bool enable_remotedesktop;             // remote desktop server
  bool enable_prel;                      // accepted, unused
  bool enable_graphics_support;          // write the graphics status
  bool enable_screenshots_on_error;      // screenshot when a job fails
  bool enable_vm_savestate_usage;        // save state on quit
  bool disable_automatic_checkpoints;    // no snapshots
  double job_duration;                   // seconds; 0: the VM decides
  std::string fraction_done_filename;    // progress file in shared/
  std::string heartbeat_filename;        // heartbeat file in shared/
  double minimum_heartbeat_interval;     // seconds, 600
  int pf_guest_port;                     // web application guest port
  int pf_host_port;                      // replaced from the checkpoint
  std::vector<VBOX_PORT_FORWARD> port_forwards;  // nports 0 in each
  double minimum_checkpoint_interval;    // seconds, 600
  std::vector<std::string> copy_to_shared;       // slot files to copy
  bool copy_cmdline_to_shared;           // write shared/cmdline
  std::vector<std::string> trickle_trigger_files;
  std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_uploads;
  std::string completion_trigger_file;      // ends the job
  std::string temporary_exit_trigger_file;  // postpones the job

  VBOX_JOB() { clear(); }

  // Restores every default: strings empty, numbers 0 (600 for the two
  // intervals), flags false, controller "ide"/"PIIX4", lists empty.
  void clear();

  // Reads vbox_job.xml of the slot directory (following a soft-link file).
  // 0; -108 when it cannot be opened (logged); -112 when it is not a job
  // description or ends before its end tag. Values read before an error
  // stay in the record.
  int parse();

  // The same for the file `path`, used as it is.
  int parse_file(const char* path);

  // The same from any source, e.g. a memory string.
  int parse(MIOFILE& in);

 private:
  // Appends the rule, or for a range its nports consecutive rules, while
  // the job's total stays within its cap (logged once, when first met).
  void add_port_forward(const VBOX_PORT_FORWARD& pf, bool& cut_logged);
};

#endif  // ORVANE_VBOXJOB_H_
