// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/procinfo.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstring>

#include "lib/error_numbers.h"

namespace {

double sum_children(PROC_MAP& pm, const PROCINFO& p) {
  double total = 0;
  for (int id : p.children) {
    auto it = pm.find(id);
    if (it == pm.end()) continue;
    PROCINFO& child = it->second;
    if (child.scanned) break;  // a cycle
    child.scanned = true;
    total += child.user_time + child.kernel_time;
    total += sum_children(pm, child);
  }
  return total;
}

void copy_command(char* dst, const char* src, size_t len) {
  if (len > 255) len = 255;
  memcpy(dst, src, len);
  dst[len] = 0;
}

}  // namespace

void find_children(PROC_MAP& pm) {
  for (auto& entry : pm) {
    if (entry.second.parentid == entry.first) continue;  // not a real link
    auto parent = pm.find(entry.second.parentid);
    if (parent != pm.end()) parent->second.children.push_back(entry.first);
  }
}

double process_tree_cpu_time(PROC_MAP& pm, int pid) {
  auto it = pm.find(pid);
  if (it == pm.end()) return 0;
  for (auto& entry : pm) entry.second.scanned = false;
  // The root counts as scanned, so a cycle back to it is not added twice.
  it->second.scanned = true;
  return it->second.user_time + it->second.kernel_time +
         sum_children(pm, it->second);
}

int procinfo_read_ps(FILE* f, PROC_MAP& pm) {
  for (;;) {
    int c = fgetc(f);
    if (c == EOF) return ERR_GETS_FGETS;
    if (c == '\n') break;
  }
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) >= 0) {
    PROCINFO p;
    int rss, vsz, minutes, used = 0;
    unsigned long pageins;
    double seconds;
    if (sscanf(line, "%d%d%d%d%lu%d:%lf %n", &p.id, &p.parentid, &rss, &vsz,
               &pageins, &minutes, &seconds, &used) < 7) {
      break;
    }
    p.working_set_size = rss * 1024.0;
    p.swap_size = vsz * 1024.0;
    p.page_fault_count = static_cast<double>(pageins);
    p.user_time = minutes * 60.0 + seconds;
    const char* cmd = line + used;
    copy_command(p.command, cmd, strcspn(cmd, "\n"));
    pm.emplace(p.id, p);
  }
  free(line);
  return 0;
}

namespace {

// Reads one integer as sscanf's %d or %lu would: blanks skipped, an
// optional sign, at least one digit; a minus wraps the value as %lu does.
bool next_number(const char*& s, unsigned long long& value) {
  while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  if (*s < '0' || *s > '9') return false;
  unsigned long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<unsigned>(*s - '0');
  value = negative ? 0 - v : v;
  return true;
}

}  // namespace

int procinfo_parse_stat(const char* line, double ticks, double page_size,
                        PROCINFO& p, int* threads) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
  // so it ends at the last ')'.
  const char* open = strchr(line, '(');
  const char* close = strrchr(line, ')');
  if (!open || !close || close < open || ticks <= 0) {
    return ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY;
  }
  const char* s = line;
  unsigned long long id;
  if (!next_number(s, id)) return ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY;

  // Fields 3 to 24 follow the name; this reads state, ppid, majflt (12),
  // utime, stime (14, 15), num_threads (20), vsize (23) and rss (24).
  s = close + 1;
  while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
  if (!*s) return ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY;
  ++s;  // the state letter
  unsigned long long field[25] = {};
  for (int i = 4; i <= 24; ++i) {
    if (!next_number(s, field[i])) return ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY;
  }
  p.id = static_cast<int>(id);
  p.parentid = static_cast<int>(static_cast<long long>(field[4]));
  p.page_fault_count = static_cast<double>(field[12]);
  p.user_time =
      (static_cast<double>(field[14]) + static_cast<double>(field[15])) / ticks;
  p.kernel_time = 0;
  p.swap_size = static_cast<double>(field[23]);
  p.working_set_size =
      static_cast<double>(static_cast<long long>(field[24])) * page_size;
  if (threads) *threads = static_cast<int>(static_cast<long long>(field[20]));
  copy_command(p.command, open + 1, close - open - 1);
  return 0;
}
