// SPDX-License-Identifier: LGPL-3.0-or-later
// The process table and process trees from ps (macOS).
#if defined(__APPLE__)

#include <stdio.h>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"

int procinfo_setup(PROC_MAP& pm) {
  pm.clear();
  // An empty environment keeps ps from using the user's locale or format.
  FILE* f = popen("env -i ps -axcopid,ppid,rss,vsz,pagein,time,command", "r");
  if (!f) return ERR_FOPEN;
  int retval = procinfo_read_ps(f, pm);
  pclose(f);
  if (retval) return retval;
  find_children(pm);
  return 0;
}

double process_tree_cpu_time(int pid) {
  PROC_MAP pm;
  if (procinfo_setup(pm)) return 0;
  return process_tree_cpu_time(pm, pid);
}

#endif  // __APPLE__
