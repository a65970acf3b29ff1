// SPDX-License-Identifier: LGPL-3.0-or-later
// When the monitoring loop may keep the VM state it read last instead of
// asking VirtualBox again. Every state query starts a VBoxManage process and
// wakes VirtualBox's service, which costs the volunteer far more CPU than
// the rest of a pass. Between queries the loop has cheap signs that a change
// of state would touch: the VM process (VirtualBox's front end dies with a
// crash, a kill, a power-off, a saved state, or when its service goes
// away), the VM log (VirtualBox writes "Changing the VM state from ... to
// ..." there on every transition) and the commands this program sent
// itself. The query runs when any sign moved, when the last answer was not
// a steady state or came after a sign moved (the state may lag its trace),
// and at least every `every` passes.
#ifndef ORVANE_STATE_QUERY_GATE_H_
#define ORVANE_STATE_QUERY_GATE_H_

#include <sys/types.h>

#include <string>

// Passes between two state queries at most, and the variable that sets
// another number (1: a query every pass).
constexpr unsigned int kStateQueryPasses = 10;
constexpr unsigned int kStateQueryPassesMax = 86400;
constexpr char kStateQueryPassesVariable[] = "ORVANE_STATE_QUERY_PASSES";

// What can be seen of the VM without asking VirtualBox.
struct VM_SIGNS {
  bool process_alive = false;
  bool log_present = false;  // the fields below are valid
  dev_t log_dev = 0;
  ino_t log_ino = 0;
  off_t log_size = 0;
  long long log_mtime = 0;  // seconds
  unsigned long commands = 0;  // commands sent so far, the queries included

  bool operator==(const VM_SIGNS& o) const {
    return process_alive == o.process_alive && log_present == o.log_present &&
           log_dev == o.log_dev && log_ino == o.log_ino &&
           log_size == o.log_size && log_mtime == o.log_mtime &&
           commands == o.commands;
  }
  bool operator!=(const VM_SIGNS& o) const { return !(*this == o); }
};

// The signs now: `pid`'s liveness (0: none tracked, counted as gone), the
// file at `log_path`, and `commands`.
VM_SIGNS read_vm_signs(int pid, const std::string& log_path,
                       unsigned long commands);

class STATE_QUERY_GATE {
 public:
  explicit STATE_QUERY_GATE(unsigned int every = kStateQueryPasses)
      : every_(every) {}

  // True when this pass must query, given the signs taken before it.
  bool due(const VM_SIGNS& now) const;

  // The pass queried with the signs `before` (taken before the query, so
  // that a change during it shows next pass). `steady`: the query answered
  // with a state that only an event ends (running, paused). The next pass
  // may skip the query only after a steady answer with the VM process
  // alive and the same signs as at the query before.
  void queried(const VM_SIGNS& before, unsigned long commands_after,
               bool steady);

  // A pass that kept the last state.
  void skipped() { ++passes_; }

  // Forgets the last query: the next pass queries.
  void reset() { known_ = have_last_ = false; }

  unsigned int every() const { return every_; }
  void set_every(unsigned int every) { every_ = every; }

 private:
  unsigned int every_;
  bool known_ = false;  // a steady answer is on hand
  bool have_last_ = false;  // last_ holds the signs of a query
  VM_SIGNS last_;
  unsigned int passes_ = 0;  // passes since the last query
};

// `every` from kStateQueryPassesVariable's `value` (nullptr: not set): a
// whole number from 1 to kStateQueryPassesMax, else false.
bool parse_state_query_passes(const char* value, unsigned int& every);

#endif  // ORVANE_STATE_QUERY_GATE_H_
