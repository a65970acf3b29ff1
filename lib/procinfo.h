// SPDX-License-Identifier: LGPL-3.0-or-later
// The process table: one entry per process, read fresh from the system for
// every query, and the CPU time of a process tree (also read fresh).
//
// Linux reads /proc; macOS runs `ps`. Either way the CPU time of a process
// is its user + system time in user_time, kernel_time stays 0. Reentrant.
#ifndef LIB_PROCINFO_H_
#define LIB_PROCINFO_H_

#include <cstdio>
#include <map>
#include <vector>

struct PROCINFO {
  int id = 0;
  int parentid = 0;
  double working_set_size = 0;  // Resident bytes
  double swap_size = 0;         // Virtual-size bytes
  double page_fault_count = 0;  // Page-ins (major faults)
  double user_time = 0;         // CPU seconds
  double kernel_time = 0;       // CPU seconds; 0 on the supported systems
  char command[256] = "";       // Command name, cut to 255 bytes
  std::vector<int> children;    // Ids of the entries whose parent this is
  bool scanned = false;         // Already counted by the tree sum
};

// Process id -> entry, ordered by id.
typedef std::map<int, PROCINFO> PROC_MAP;

// Replaces `pm` with the system's current processes, children linked.
// -108 if `ps` cannot be run, -139 if its output has no header line
// (macOS); -111 if /proc cannot be read (Linux).
int procinfo_setup(PROC_MAP& pm);

// Links every entry into the child list of its parent, when the parent is
// in the table and is not the entry itself.
void find_children(PROC_MAP& pm);

// CPU seconds of `pid` and all its descendants in `pm` (0 if `pid` is not
// in it). Each process counts once: a child already counted ends the scan of
// the child list it appears in, so a cycle in the table cannot loop.
double process_tree_cpu_time(PROC_MAP& pm, int pid);

// The same for the system's processes now; 0 if `pid` cannot be read. On
// Linux only the tree of `pid` is read, through each thread's list of
// children (the whole table where the kernel keeps no such lists); on
// macOS from a fresh table.
double process_tree_cpu_time(int pid);

// Reads the output of "ps -axcopid,ppid,rss,vsz,pagein,time,command" into
// `pm` (children not linked): the header line is skipped (-139 if there is
// none), then rows are read until one does not start with the seven numbers
// pid ppid rss-KiB vsz-KiB page-ins minutes:seconds. A duplicate pid keeps
// the first row.
int procinfo_read_ps(FILE* f, PROC_MAP& pm);

// Parses one line of /proc/<pid>/stat into `p` (children not linked);
// `ticks` is the clock-tick rate, `page_size` the page size in bytes;
// `threads` (when given) gets the process's thread count.
// -235 if the line is not in that form.
int procinfo_parse_stat(const char* line, double ticks, double page_size,
                        PROCINFO& p, int* threads = nullptr);

#endif  // LIB_PROCINFO_H_
