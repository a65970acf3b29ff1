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

double process_tree_cpu_time(int pid) {
  PROC_MAP pm;
  if (procinfo_setup(pm)) return 0;
  return process_tree_cpu_time(pm, pid);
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

int procinfo_parse_stat(const char* line, double ticks, double page_size,
                        PROCINFO& p) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
  // so it ends at the last ')'.
  const char* open = strchr(line, '(');
  const char* close = strrchr(line, ')');
  if (!open || !close || close < open || ticks <= 0) {
    return ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY;
  }
  int id;
  if (sscanf(line, "%d (", &id) != 1) {
    return ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY;
  }
  char state;
  int ppid;
  unsigned long majflt, utime, stime, vsize;
  long rss;
  int n = sscanf(close + 1,
                 " %c %d %*d %*d %*d %*d %*u %*u %*u %lu %*u %lu %lu"
                 " %*d %*d %*d %*d %*d %*d %*u %lu %ld",
                 &state, &ppid, &majflt, &utime, &stime, &vsize, &rss);
  if (n != 7) return ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY;
  p.id = id;
  p.parentid = ppid;
  p.page_fault_count = static_cast<double>(majflt);
  p.user_time = (static_cast<double>(utime) + static_cast<double>(stime)) / ticks;
  p.kernel_time = 0;
  p.swap_size = static_cast<double>(vsize);
  p.working_set_size = static_cast<double>(rss) * page_size;
  copy_command(p.command, open + 1, close - open - 1);
  return 0;
}
