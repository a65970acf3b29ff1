// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/state_query_gate.h"

#include <sys/stat.h>

#include "lib/proc_control.h"

VM_SIGNS read_vm_signs(int pid, const std::string& log_path,
                       unsigned long commands) {
  VM_SIGNS s;
  s.process_alive = pid > 0 && process_exists(pid);
  struct stat st;
  if (stat(log_path.c_str(), &st) == 0) {
    s.log_present = true;
    s.log_dev = st.st_dev;
    s.log_ino = st.st_ino;
    // A log is only appended to, so its size moves with every line; the
    // time stamp and the file's identity catch a log replaced by another.
    s.log_size = st.st_size;
    s.log_mtime = static_cast<long long>(st.st_mtime);
  }
  s.commands = commands;
  return s;
}

bool STATE_QUERY_GATE::due(const VM_SIGNS& now) const {
  return !known_ || every_ <= 1 || passes_ + 1 >= every_ || now != last_;
}

void STATE_QUERY_GATE::queried(const VM_SIGNS& before,
                               unsigned long commands_after, bool steady) {
  // VirtualBox's service learns of a state change a moment after the VM
  // process logs it: an answer counts only once a second query found
  // nothing moved since the one before.
  bool settled = have_last_ && before == last_;
  last_ = before;
  last_.commands = commands_after;
  have_last_ = true;
  known_ = steady && before.process_alive && settled;
  passes_ = 0;
}

bool parse_state_query_passes(const char* value, unsigned int& every) {
  if (!value || !*value) return false;
  unsigned long n = 0;
  for (const char* c = value; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(*c - '0');
    if (n > kStateQueryPassesMax) return false;
  }
  if (n == 0) return false;
  every = static_cast<unsigned int>(n);
  return true;
}
