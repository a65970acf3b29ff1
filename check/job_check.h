// SPDX-License-Identifier: LGPL-3.0-or-later
// orvane-check: reads a job description the way orvane does and reports
// what orvane would ignore, cut, refuse or fail on, before the job is
// published. The program's own parser (VBOX_JOB) decides every value; the
// checker only asks it, element by element, and compares.
#ifndef CHECK_JOB_CHECK_H_
#define CHECK_JOB_CHECK_H_

#include <string>
#include <vector>

#include "orvane/vboxjob.h"

// One finding: the element (or file) it is about, and what is wrong;
// where in the job file, counted from 1 (0 when it is about no one place,
// such as a file missing beside the job).
struct JOB_FINDING {
  std::string subject;
  std::string text;
  int line = 0;
  int column = 0;
};

struct JOB_CHECK_RESULT {
  VBOX_JOB job;  // the job as orvane reads it
  std::vector<JOB_FINDING> findings;
  std::string error;  // why the file could not be read, for status 2
};

// Checks the job file `job_path`; the files the job needs are looked for in
// the same directory. With `init_data_path` not empty, settings are also
// checked against the host that init data file describes. Returns 0 when
// nothing was found, 1 with findings, 2 when the job file (or the init data
// file) cannot be read as one; `result.error` then tells why.
int check_job_file(const std::string& job_path,
                   const std::string& init_data_path, JOB_CHECK_RESULT& result);

// The checks of check_job_file on the job file's own text, for orvane's
// start-up log: the files beside the job are not looked for (in a slot
// they are the client's links, under other names) and no host is judged.
int check_job_contents(const std::string& job_path, JOB_CHECK_RESULT& result);

// The known name nearest to `name` (by edit distance), or "" when none is
// near enough to be a likely misspelling.
std::string nearest_name(const std::string& name,
                         const std::vector<std::string>& known);

// The finding as one line, "FILE:LINE:COLUMN: SUBJECT: TEXT" as compilers
// print theirs ("FILE: SUBJECT: TEXT" without a place).
std::string finding_line(const std::string& job_path, const JOB_FINDING& f);

// Whether VirtualBox knows `os_name` as a guest OS type (as `VBoxManage list
// ostypes` lists them; letter case aside).
bool is_virtualbox_os_type(const std::string& os_name);

#endif  // CHECK_JOB_CHECK_H_
