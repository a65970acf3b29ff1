// SPDX-License-Identifier: LGPL-3.0-or-later
#include "check/vm_commands.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "check/stderr_redirect.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "orvane/command_runner.h"
#include "orvane/vbox_vboxmanage.h"

namespace {

// Builds a job's VM through the real VBOX_VM code while a recording runner stands in for the
// shell, then hands back or prints the command lines it collected. The work happens inside a
// scratch directory that is the current directory for the whole build, with the init data in it as
// init_data.xml whether given or made up. Standard error goes to a log there, from which the
// reason for a stopped build is taken. The results are copied to the caller's struct before the
// directory goes.
constexpr const char kAssumedVersion[] = "7.0.0";

// Runs VirtualBox's questions for real and records every other line.
class DRY_RUN_RUNNER : public COMMAND_RUNNER {
 public:
  // The prefix is stripped only to classify the line: "VBoxManage -q list ostypes" becomes "list
  // ostypes" and is really run. A recorded line reports success with empty output, so the building
  // code carries on as if the command had worked.
  int run(const std::string& line, std::string& output,
          unsigned int timeout) override {
    std::string args = line;
    const std::string prefix = "VBoxManage -q ";
    if (args.compare(0, prefix.size(), prefix) == 0) args.erase(0, prefix.size());
    bool version = args.compare(0, 9, "--version") == 0;
    if (version || args.compare(0, 5, "list ") == 0) {
      int rc = real_.run(line, output, timeout);
      exit_status_ = real_.exit_status();
      if (rc != 0 || exit_status_ != 0) {
        // No VirtualBox to ask: a current one, with nothing listed (the
        // retries orvane makes for a real host would only wait).
        version_assumed = version_assumed || version;
        output = version ? std::string(kAssumedVersion) + "r0\n" : "";
        exit_status_ = 0;
      }
      // Failure has been turned into an answer by now, so the caller sees success either way.
      return 0;
    }
    lines.push_back(line);
    output.clear();
    exit_status_ = 0;
    return 0;
  }

  std::vector<std::string> lines;
  // Set only when the version question fails; a failed list leaves it alone.
  bool version_assumed = false;

 private:
  SHELL_RUNNER real_;
};

// The host's CPU features, as the client would put them in the init data:
// whether the VM gets hardware acceleration depends on them.
std::string host_cpu_features() {
#ifdef __linux__
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 5, "flags") == 0) {
      size_t colon = line.find(':');
      // The first "flags" line decides, so the features are those of the first processor listed.
      return colon == std::string::npos ? "" : line.substr(colon + 1);
    }
  }
#endif
  return "";
}

// An empty path stays empty, which the dry run takes to mean that no init data was given.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd))) return path;
  return std::string(cwd) + "/" + path;
}

void replace_all(std::string& text, const std::string& from,
                 const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty.
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A directory of its own to stand for the slot, removed with its contents.
class SCRATCH_SLOT {
 public:
  SCRATCH_SLOT() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                          "/orvane-check-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~SCRATCH_SLOT() {
    if (path_.empty()) return;
    clean_out_dir(path_.c_str());
    tavri_rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Works in `dir` while it lives.
class WORKING_DIRECTORY {
 public:
  explicit WORKING_DIRECTORY(const std::string& dir) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) saved_ = cwd;
    entered_ = chdir(dir.c_str()) == 0;
  }
  // An object declared after the SCRATCH_SLOT is destroyed before it, so the process has left the
  // directory by the time it is removed.
  ~WORKING_DIRECTORY() {
    if (!saved_.empty()) (void)!chdir(saved_.c_str());
  }
  bool entered() const { return entered_; }

 private:
  std::string saved_;
  bool entered_ = false;
};

// Returns the first line whose text starts with "ERROR:", or else the last non-empty one. A line
// "12:00:01 (4242): ERROR: no disk" gives "ERROR: no disk".
std::string last_line(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    // The log's time stamp and process id are of no use here.
    size_t mark = line.find("): ");
    std::string text = mark == std::string::npos ? line : line.substr(mark + 3);
    if (!text.empty()) last = text;
    if (text.compare(0, 6, "ERROR:") == 0) return text;
  }
  return last;
}

}  // namespace

int dry_run_vm_commands(const std::string& job_path,
                        const std::string& init_data_path, VM_COMMANDS& out,
                        std::string& error) {
  // Both paths are resolved before the change of directory below, after which a relative one would
  // point into the slot.
  const std::string job = absolute_path(job_path);
  const std::string init_data = absolute_path(init_data_path);
  SCRATCH_SLOT slot;
  if (slot.path().empty()) {
    error = "cannot make a scratch directory for the dry run";
    return -1;
  }
  WORKING_DIRECTORY in_slot(slot.path());
  if (!in_slot.entered()) {
    error = "cannot enter " + slot.path();
    return -1;
  }

  APP_INIT_DATA aid;
  const bool given = !init_data.empty();
  if (given) {
    if (tavri_copy(init_data.c_str(), "init_data.xml") != 0) {
      error = "cannot read the init data file " + init_data_path;
      return -1;
    }
  } else {
    // A task of a current client with one CPU, on this host.
    aid.major_version = 7;
    aid.minor_version = 20;
    aid.release = 2;
    aid.ncpus = 1;
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "result");
    std::string features = host_cpu_features();
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s",
             features.c_str());
    FILE* f = fopen("init_data.xml", "w");
    if (!f) {
      error = "cannot write init data in " + slot.path();
      return -1;
    }
    // The made-up settings go through the file too, so both cases are read back by the same parser
    // below.
    write_init_data_file(f, aid);
    fclose(f);
  }

  DRY_RUN_RUNNER runner;
  vboxmanage::VBOX_VM vm;
  vm.test_set_runner(&runner);
  const std::string log = slot.path() + "/log.txt";
  {
    // Lives only for this block, so that the log is read after the redirection has ended.
    STDERR_REDIRECT to_log(log.c_str());
    // VirtualBox is asked about before the init data is read: a sandboxed
    // client's settings would have the dry run make VirtualBox folders.
    vm.initialize();
    if (tavri_parse_init_data_file() != 0) {
      error = "cannot read the init data file " + init_data_path;
      return -1;
    }
    tavri_get_init_data(aid);
    if (vm.parse_file(job.c_str()) != 0) {
      error = "cannot read " + job_path + " as a job description";
      return -1;
    }
    vboxmanage::VBOX_VM::get_scratch_directory(vm.virtualbox_scratch_directory);
    // Named and sized as the start-up of a run names and sizes them.
    vm.vm_master_name =
        "tavri_" + md5_string(std::string(aid.result_name)).substr(0, 16);
    vm.vm_master_description = aid.result_name;
    vm.image_filename = "vm_image.vdi";
    if (vm.enable_floppyio) {
      vm.floppy_image_filename = "vm_floppy_" + std::to_string(aid.slot) + ".img";
    }
    vm.cache_disk_filename = vm.enable_cache_disk ? "vm_cache.vdi" : "";
    vm.iso_image_filename =
        vm.enable_isocontextualization ? "vm_isocontext.iso" : "";
    // Fractions round up: 2.5 gives 3 and 0.5 gives 1. NaN fails the comparison and also gives 1,
    // and the cap of a million keeps the cast within int.
    int cpus = aid.ncpus > 1 ? static_cast<int>(std::ceil(std::fmin(aid.ncpus, 1e6))) : 1;
    vm.vm_cpu_count = std::to_string(cpus);
    // A non-zero status is a result, not a failure of the dry run: the function still returns 0
    // with the lines recorded so far.
    out.status = vm.create_vm();
  }
  out.version = vm.virtualbox_version_raw;
  out.init_data_given = given;
  out.version_assumed = runner.version_assumed;
  if (out.status != 0) out.stop_reason = last_line(log);
  out.lines.clear();
  for (std::string line : runner.lines) {
    // The scratch path differs on each run; the placeholder keeps it out of the output.
    replace_all(line, slot.path(), "$SLOT");
    out.lines.push_back(line);
  }
  return 0;
}

int print_vm_commands(const std::string& job_path,
                      const std::string& init_data_path, FILE* out,
                      std::string& error) {
  VM_COMMANDS commands;
  if (dry_run_vm_commands(job_path, init_data_path, commands, error) != 0) {
    return -1;
  }
  // Everything but the commands starts with "#", so a shell skips it.
  fprintf(out, "# The VBoxManage commands orvane runs to build the VM of %s\n",
          job_path.c_str());
  if (commands.version_assumed) {
    fprintf(out, "# (no VirtualBox answered here: as for VirtualBox %s)\n",
            commands.version.c_str());
  } else {
    fprintf(out, "# (for VirtualBox %s on this host)\n", commands.version.c_str());
  }
  fprintf(out, "# %s; $SLOT is the task's slot directory.\n",
          commands.init_data_given
              ? "with the client's settings of the init data given"
              : "as for a task of a current client given one CPU (--init-data "
                "FILE for other settings)");
  for (const std::string& line : commands.lines) fprintf(out, "%s\n", line.c_str());
  // The lines above are then only those recorded before the build stopped, and the return value
  // stays 0.
  if (commands.status != 0) {
    fprintf(out, "# orvane stops building the VM here and the task fails: %s\n",
            commands.stop_reason.c_str());
  }
  return 0;
}
