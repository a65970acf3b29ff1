// SPDX-License-Identifier: LGPL-3.0-or-later
// orvane-check [--init-data FILE] vbox_job.xml
//
// Prints one line per finding, "FILE: ELEMENT: what is wrong", and exits
// 0 when the job is clean, 1 with findings, 2 when it cannot be read.
#include <cstdio>
#include <cstring>
#include <string>

#include "check/job_check.h"

namespace {

int usage() {
  fprintf(stderr, "usage: orvane-check [--init-data FILE] vbox_job.xml\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string init_data;
  std::string job;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--init-data") == 0) {
      if (i + 1 >= argc) return usage();
      init_data = argv[++i];
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("usage: orvane-check [--init-data FILE] vbox_job.xml\n");
      return 0;
    } else if (argv[i][0] == '-' || !job.empty()) {
      return usage();
    } else {
      job = argv[i];
    }
  }
  if (job.empty()) return usage();

  JOB_CHECK_RESULT result;
  int status = check_job_file(job, init_data, result);
  if (status == 2) {
    fprintf(stderr, "orvane-check: %s\n", result.error.c_str());
    return 2;
  }
  for (const JOB_FINDING& f : result.findings) {
    printf("%s: %s: %s\n", job.c_str(), f.subject.c_str(), f.text.c_str());
  }
  return status;
}
