// SPDX-License-Identifier: LGPL-3.0-or-later
// orvane: runs one task of a VM-based application for the TAVRI client.
// The client starts it in the task's slot directory; see README.md.
#include <string>
#include <vector>

#include "api/resolve_filename.h"
#include "check/job_check.h"
#include "orvane/driver.h"
#include "orvane/job_runtime.h"

namespace {

// What orvane-check would say about the job file, for the log: a misspelt
// element otherwise shows only as a puzzle of parser lines. Read while the
// process has one thread, as the checker silences standard error while
// orvane's parser reads for it.
std::vector<std::string> job_file_findings() {
  char path[1024];
  tavri_resolve_filename("vbox_job.xml", path, sizeof(path));
  JOB_CHECK_RESULT result;
  std::vector<std::string> lines;
  if (check_job_contents(path, result) == 1) {
    for (const JOB_FINDING& f : result.findings) {
      lines.push_back(f.subject + ": " + f.text);
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked by a person, not the client: nothing is started or written.
  int answered = answer_help_or_version(argc, argv);
  if (answered >= 0) return answered;
  // Lives to the end of the process, like the VM it refers to.
  DRIVER_STATE* state = new DRIVER_STATE;
  state->job_findings = job_file_findings();
  int status = run_job(*state, argc, argv);
  // Only a job that was already over comes back here. Returning would run
  // the static destructors while the runtime's timer thread still runs.
  job_runtime().exit_process(status);
}
