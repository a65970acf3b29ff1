// The process table from /proc.
#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"

namespace {

// Reads /proc/<pid>/stat into `p`; false if the process is gone or the line
// cannot be parsed (such a process is left out).
bool read_stat(const char* pid, double ticks, double page_size, PROCINFO& p) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%s/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return procinfo_parse_stat(buf, ticks, page_size, p) == 0;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; s++) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

}  // namespace

int procinfo_setup(PROC_MAP& pm) {
  pm.clear();
  DIR* dir = opendir("/proc");
  if (!dir) return ERR_OPENDIR;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  while (struct dirent* de = readdir(dir)) {
    if (!all_digits(de->d_name)) continue;
    PROCINFO p;
    if (read_stat(de->d_name, ticks, page_size, p)) pm.emplace(p.id, p);
  }
  closedir(dir);
  find_children(pm);
  return 0;
}

#endif  // __linux__
