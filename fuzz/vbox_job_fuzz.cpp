// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary bytes to the job description parser as a file would.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fuzz/quiet_stderr.h"
#include "lib/miofile.h"
#include "orvane/vboxjob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MIOFILE mf;
  mf.init_buf_read(reinterpret_cast<const char*>(data), size);
  VBOX_JOB job;
  int rc = job.parse(mf);
  if (rc != 0 && rc != -112) __builtin_trap();
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
    if (pf.nports != 0) __builtin_trap();
  }
  if (job.port_forwards.size() > 1024) __builtin_trap();
  // Every file name taken is one the name check lets through (an unset
  // single name stays empty).
  std::vector<std::string> names = job.copy_to_shared;
  names.insert(names.end(), job.trickle_trigger_files.begin(),
               job.trickle_trigger_files.end());
  for (const VBOX_INTERMEDIATE_UPLOAD& u : job.intermediate_uploads) {
    names.push_back(u.file);
  }
  for (const std::string* single :
       {&job.fraction_done_filename, &job.heartbeat_filename,
        &job.completion_trigger_file, &job.temporary_exit_trigger_file}) {
    if (!single->empty()) names.push_back(*single);
  }
  for (const std::string& name : names) {
    if (job_file_name_problem(name) != nullptr) __builtin_trap();
  }
  return 0;
}
