// SPDX-License-Identifier: LGPL-3.0-or-later
// orvane-check [--init-data FILE] [--print-commands] vbox_job.xml...
//
// Prints one line per finding, "FILE:LINE:COLUMN: ELEMENT: what is wrong",
// or one line saying that a job is clean, for each file; exits 0 when every
// job is clean, 1 with findings, 2 when one cannot be read.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/job_check.h"
#include "check/vm_commands.h"

namespace {

const char kUsage[] =
    "usage: orvane-check [--init-data FILE] [--print-commands] vbox_job.xml...\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string init_data;
  bool print_commands = false;
  std::vector<std::string> jobs;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--init-data") == 0) {
      if (i + 1 >= argc) return usage();
      init_data = argv[++i];
    } else if (strcmp(argv[i], "--print-commands") == 0) {
      print_commands = true;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      jobs.push_back(argv[i]);
    }
  }
  if (jobs.empty()) return usage();

  int worst = 0;
  for (const std::string& job : jobs) {
    JOB_CHECK_RESULT result;
    int status = check_job_file(job, init_data, result);
    if (status == 2) {
      fprintf(stderr, "orvane-check: %s\n", result.error.c_str());
      worst = 2;
      continue;
    }
    for (const JOB_FINDING& f : result.findings) {
      printf("%s\n", finding_line(job, f).c_str());
    }
    if (status == 0) printf("%s: no problems found\n", job.c_str());
    if (status > worst) worst = status;
    if (print_commands) {
      fflush(stdout);
      std::string error;
      if (print_vm_commands(job, init_data, stdout, error) != 0) {
        fprintf(stderr, "orvane-check: %s\n", error.c_str());
        worst = 2;
      }
    }
  }
  return worst;
}
