// SPDX-License-Identifier: LGPL-3.0-or-later
// The VBoxManage command lines orvane would run to build a job's VM on this
// host, found by running orvane's own VM-building code with a command
// runner that records the lines that change something instead of running
// them. Only VirtualBox's read-only questions (its version, its lists) are
// really asked, so that the lines are those for the VirtualBox installed.
#ifndef CHECK_VM_COMMANDS_H_
#define CHECK_VM_COMMANDS_H_

#include <cstdio>
#include <string>
#include <vector>

// What a dry run of building the VM gave.
struct VM_COMMANDS {
  std::vector<std::string> lines;  // the slot's path written as $SLOT
  std::string version;             // the VirtualBox version they are for
  bool version_assumed = false;    // no VirtualBox answered: 7.0.0 assumed
  bool init_data_given = false;    // else a current client's, one CPU
  int status = 0;                  // the build's result; non-zero: it stops there
  std::string stop_reason;         // its last log line then
};

// Builds the VM of `job_path` in a scratch slot as orvane would for a task
// with `init_data_path`'s settings (when empty: a current client's, one
// CPU, this host's processor). Returns 0,
// or -1 with `error` set when the job or the init data cannot be read or
// no scratch slot can be made.
int dry_run_vm_commands(const std::string& job_path,
                        const std::string& init_data_path, VM_COMMANDS& out,
                        std::string& error);

// The same, printed to `out` as a shell script's lines with comments.
int print_vm_commands(const std::string& job_path,
                      const std::string& init_data_path, FILE* out,
                      std::string& error);

#endif  // CHECK_VM_COMMANDS_H_
