// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vboxjob.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "api/resolve_filename.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/record_fields.h"
#include "orvane/vboxlogging.h"

namespace {

// The ports a rule of a range may use. A range running out of them is cut
// there, so a hostile nports cannot make millions of rules (also from a
// negative start) or push a port number past what an int holds.
constexpr int kMinPort = 0;
constexpr int kMaxPort = 65535;

// Forwarded ports a job may ask for in all. Each is a VBoxManage call when
// the VM is made; a few kilobytes of ranges must not make millions.
constexpr size_t kMaxForwardedPorts = 1024;

// Lines of one kind that one job file may produce: a file of a million
// unknown elements must not make a million lines. The rest are counted and
// said in one line at the end.
constexpr long kMaxLinesOfAKind = 100;

// The lines of each kind the job file being read has produced so far.
std::map<std::string, long> lines_of_kind;

// Logs the line made from `format` unless its kind, the format up to its
// first conversion, already had its share.
void job_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void job_log(const char* format, ...) {
  std::string kind(format, strcspn(format, "%"));
  while (!kind.empty() && kind.back() == ' ') kind.pop_back();
  if (++lines_of_kind[kind] > kMaxLinesOfAKind) return;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&line[0], line.size() + 1, format, again);
  va_end(again);
  vboxlog_msg("%s", line.c_str());
}

// The reading of one file: a fresh count, and at its end one line for each
// kind that was cut.
struct LINES_OF_ONE_FILE {
  LINES_OF_ONE_FILE() { lines_of_kind.clear(); }
  ~LINES_OF_ONE_FILE() {
    for (const auto& k : lines_of_kind) {
      if (k.second > kMaxLinesOfAKind) {
        vboxlog_msg("VBOX_JOB::parse(): %ld more lines like \"%s\" left out",
                    k.second - kMaxLinesOfAKind, k.first.c_str());
      }
    }
    lines_of_kind.clear();
  }
};

// Text of the job file on one log line: it may hold control characters.
std::string shown(const char* text) { return vboxlog_escape(text); }

// A real element. strtod also takes "nan", "inf" and 1e30, which would
// reach the VM's memory size (an int) or the job's timers as nonsense: such
// a value is logged like any other bad value and the field keeps what it
// had.
bool parse_real(XML_PARSER& xp, const char* name, double& x) {
  bool finite = true;
  double v = 0;
  if (!parse_finite_double(xp, name, v, &finite)) return false;
  if (finite && v >= INT_MIN && v <= INT_MAX) {
    x = v;
  } else {
    job_log("VBOX_JOB::parse(): unexpected text %s", name);
  }
  return true;
}

// A file name element. A name that job_file_name_problem refuses is
// logged with the element's name and not taken: `accepted` tells which.
bool parse_file_name(XML_PARSER& xp, const char* name, std::string& value,
                     bool& accepted) {
  std::string s;
  if (!xp.parse_string(name, s)) return false;
  const char* problem = job_file_name_problem(s);
  accepted = problem == nullptr;
  if (accepted) {
    value.swap(s);
  } else {
    // Enough of the name to recognise it, on one line.
    bool cut = s.size() > 64;
    if (cut) s.resize(64);
    job_log("VBOX_JOB::parse(): refused %s \"%s%s\": the name %s",
            name, vboxlog_escape(s).c_str(), cut ? "..." : "", problem);
  }
  return true;
}

// The same for an element whose name has a field of its own.
bool parse_file_name(XML_PARSER& xp, const char* name, std::string& value) {
  bool accepted;
  return parse_file_name(xp, name, value, accepted);
}

}  // namespace

const char* job_file_name_problem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.size() > kMaxJobFileNameLength) return "is longer than 255 bytes";
  if (name[0] == '/') return "is absolute";
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  // The C1 controls, U+0080..U+009F in UTF-8.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) == 0xc2 &&
        static_cast<unsigned char>(name[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      return "holds a control character";
    }
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) {
      return "has a \"..\" component";
    }
    start = end + 1;
  }
  return nullptr;
}

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
  while (!xp.get_tag()) {
    if (xp.item_is_tag && xp.match_tag("/port_forward")) {
      if (host_port == 0) {
        job_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
      }
      if (guest_port == 0) {
        job_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
      }
      return 0;
    }
    if (xp.item_is_tag) {
      if (xp.parse_bool("is_remote", is_remote)) continue;
      if (xp.parse_int("host_port", host_port)) continue;
      if (xp.parse_int("guest_port", guest_port)) continue;
      if (xp.parse_int("nports", nports)) continue;
    }
    job_log("VBOX_PORT_FORWARD::parse(): unexpected text %s",
            shown(xp.item).c_str());
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
  file.clear();
  reported = false;
  ignore = false;
}

void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_cern_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  boot_iso = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_scratch_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_prel = false;
  enable_graphics_support = false;
  enable_screenshots_on_error = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  heartbeat_filename.clear();
  minimum_heartbeat_interval = 600;
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forwards.clear();
  minimum_checkpoint_interval = 600;
  copy_to_shared.clear();
  copy_cmdline_to_shared = false;
  trickle_trigger_files.clear();
  intermediate_uploads.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

void VBOX_JOB::add_port_forward(const VBOX_PORT_FORWARD& read,
                                bool& cut_logged) {
  // A single rule is kept as read; a range is checked port by port.
  bool range = read.nports != 0;
  VBOX_PORT_FORWARD pf = read;
  pf.nports = 0;
  int wanted = range ? read.nports : 1;
  for (int added = 0; added < wanted; added++) {
    if (port_forwards.size() >= kMaxForwardedPorts) {
      if (!cut_logged) {
        vboxlog_msg(
            "VBOX_JOB::parse(): port forwarding cut at %zu ports; the rules "
            "after it are dropped",
            kMaxForwardedPorts);
        cut_logged = true;
      }
      return;
    }
    bool below = pf.host_port < kMinPort || pf.guest_port < kMinPort;
    if (range &&
        (below || pf.host_port > kMaxPort || pf.guest_port > kMaxPort)) {
      job_log("VBOX_JOB::parse(): port_forward range cut at port %d (%d of %d "
              "rules)",
              below ? kMinPort : kMaxPort, added, read.nports);
      return;
    }
    port_forwards.push_back(pf);
    pf.host_port++;
    pf.guest_port++;
  }
}

int VBOX_JOB::parse(MIOFILE& in) {
  LINES_OF_ONE_FILE bounded;
  XML_PARSER xp(&in);
  if (!xp.parse_start("vbox_job")) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;

  std::string str;
  bool ok = false;
  bool ports_cut = false;
  while (!xp.get_tag()) {
    if (!xp.item_is_tag) {
      job_log("VBOX_JOB::parse(): unexpected text %s",
              shown(xp.item).c_str());
      continue;
    }
    if (xp.match_tag("/vbox_job")) return 0;

    if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
    if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
    if (xp.parse_string("os_name", os_name)) continue;
    if (parse_real(xp, "memory_size_mb", memory_size_mb)) continue;
    if (parse_real(xp, "job_duration", job_duration)) continue;
    if (parse_real(xp, "minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
    if (parse_real(xp, "minimum_heartbeat_interval", minimum_heartbeat_interval)) continue;
    if (parse_file_name(xp, "fraction_done_filename", fraction_done_filename)) continue;
    if (parse_file_name(xp, "heartbeat_filename", heartbeat_filename)) continue;
    if (parse_file_name(xp, "completion_trigger_file", completion_trigger_file)) continue;
    if (parse_file_name(xp, "temporary_exit_trigger_file", temporary_exit_trigger_file)) continue;
    if (xp.parse_bool("enable_cern_dataformat", enable_cern_dataformat)) continue;
    if (xp.parse_bool("enable_network", enable_network)) continue;
    if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) continue;
    if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) continue;
    if (xp.parse_bool("enable_scratch_directory", enable_scratch_directory)) continue;
    if (xp.parse_bool("enable_floppyio", enable_floppyio)) continue;
    if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) continue;
    if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) continue;
    if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) continue;
    if (xp.parse_bool("enable_prel", enable_prel)) continue;
    if (xp.parse_bool("enable_screenshots_on_error", enable_screenshots_on_error)) continue;
    if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) continue;
    if (xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage)) continue;
    if (xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints)) continue;
    if (xp.parse_bool("boot_iso", boot_iso)) continue;
    if (xp.parse_int("pf_guest_port", pf_guest_port)) continue;
    if (xp.parse_int("pf_host_port", pf_host_port)) continue;
    if (parse_file_name(xp, "copy_to_shared", str, ok)) {
      if (ok) copy_to_shared.push_back(str);
      continue;
    }
    if (xp.parse_bool("copy_cmdline_to_shared", copy_cmdline_to_shared)) continue;
    if (parse_file_name(xp, "trickle_trigger_file", str, ok)) {
      if (ok) trickle_trigger_files.push_back(str);
      continue;
    }
    if (parse_file_name(xp, "intermediate_upload_file", str, ok)) {
      if (ok) {
        VBOX_INTERMEDIATE_UPLOAD iu;
        iu.file = str;
        intermediate_uploads.push_back(iu);
      }
      continue;
    }
    if (xp.match_tag("port_forward")) {
      // A rule missing a port has been logged; it is kept all the same.
      VBOX_PORT_FORWARD pf;
      pf.parse(xp);
      add_port_forward(pf, ports_cut);
      continue;
    }
    job_log("VBOX_JOB::parse(): unexpected text %s",
            shown(xp.item).c_str());
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

int VBOX_JOB::parse_file(const char* path) {
  FILE* f = tavri_fopen(path, "r");
  if (f == nullptr) {
    vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
    return ERR_FOPEN;
  }
  MIOFILE mf;
  mf.init_file(f);
  int rc = parse(mf);
  fclose(f);
  return rc;
}

int VBOX_JOB::parse() {
  char path[1024];
  tavri_resolve_filename("vbox_job.xml", path, sizeof(path));
  return parse_file(path);
}
