// SPDX-License-Identifier: LGPL-3.0-or-later
// The process table and process trees from /proc.
#if defined(__linux__)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"

namespace {

double clock_ticks() {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ticks;
}

double page_size() {
  static const double size = static_cast<double>(sysconf(_SC_PAGESIZE));
  return size;
}

// Reads /proc/<pid>/stat into `p`; false if the process is gone or the line
// cannot be parsed (such a process is left out).
bool read_stat(const char* pid, PROCINFO& p, int* threads = nullptr) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%s/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return procinfo_parse_stat(buf, clock_ticks(), page_size(), p, threads) == 0;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; s++) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Appends the ids listed in a thread's "children" file ("12 345 ").
// false if the file cannot be opened.
bool read_children(const char* path, std::vector<int>& out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  long id = -1;  // the number being read, across reads
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        id = (id < 0 ? 0 : id * 10) + (c - '0');
        if (id > 0x7fffffff) id = 0x7fffffff;
      } else if (id >= 0) {
        out.push_back(static_cast<int>(id));
        id = -1;
      }
    }
  }
  if (id >= 0) out.push_back(static_cast<int>(id));
  close(fd);
  return true;
}

// The children of every thread of `pid`. false if the kernel keeps no
// lists of children (or the process is gone).
bool read_all_children(int pid, int threads, std::vector<int>& out) {
  char path[320];
  if (threads == 1) {  // the common case: no need to list the threads
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, pid);
    return read_children(path, out);
  }
  snprintf(path, sizeof(path), "/proc/%d/task", pid);
  DIR* dir = opendir(path);
  if (!dir) return false;
  bool any = false;
  while (struct dirent* de = readdir(dir)) {
    if (!all_digits(de->d_name)) continue;
    snprintf(path, sizeof(path), "/proc/%d/task/%s/children", pid, de->d_name);
    if (read_children(path, out)) any = true;
  }
  closedir(dir);
  return any;
}

}  // namespace

int procinfo_setup(PROC_MAP& pm) {
  pm.clear();
  DIR* dir = opendir("/proc");
  if (!dir) return ERR_OPENDIR;
  while (struct dirent* de = readdir(dir)) {
    if (!all_digits(de->d_name)) continue;
    PROCINFO p;
    if (read_stat(de->d_name, p)) pm.emplace(p.id, p);
  }
  closedir(dir);
  find_children(pm);
  return 0;
}

double process_tree_cpu_time(int pid) {
  if (pid <= 0) return 0;
  std::vector<int> todo{pid};
  std::vector<int> seen;  // ids are reused: count each process once
  std::vector<int> children;
  double total = 0;
  while (!todo.empty()) {
    int id = todo.back();
    todo.pop_back();
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    char name[16];
    snprintf(name, sizeof(name), "%d", id);
    PROCINFO p;
    int threads = 0;
    if (!read_stat(name, p, &threads)) {
      if (id == pid) return 0;
      continue;  // ended since its parent listed it
    }
    children.clear();
    if (!read_all_children(id, threads, children) && id == pid) {
      // No lists of children in this kernel: the whole table then.
      PROC_MAP pm;
      if (procinfo_setup(pm)) return 0;
      return process_tree_cpu_time(pm, pid);
    }
    total += p.user_time + p.kernel_time;
    todo.insert(todo.end(), children.begin(), children.end());
  }
  return total;
}

#endif  // __linux__
