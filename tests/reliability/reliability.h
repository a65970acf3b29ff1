// SPDX-License-Identifier: LGPL-3.0-or-later
// Shared by the reliability tests: seeded choices, counts taken from the
// environment (CI runs small ones, the documented commands the full ones),
// and what /proc says about a process.
#ifndef TESTS_RELIABILITY_RELIABILITY_H_
#define TESTS_RELIABILITY_RELIABILITY_H_

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "tests/orvane/job_e2e_fixture.h"

namespace reliability {

inline long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? atol(v) : fallback;
}

// The seed of a run: `name` from the environment to replay one, else a
// fresh one. Printed either way, so a failure can be replayed.
inline unsigned seed_from(const char* name) {
  unsigned seed = static_cast<unsigned>(env_long(name, 0));
  if (!seed) seed = std::random_device()();
  printf("%s=%u\n", name, seed);
  fflush(stdout);
  return seed;
}

// The resident set of a process in KiB, or -1 when it is gone.
inline long rss_kib(int pid) {
  std::string status = job_e2e::read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return atol(status.c_str() + at + 6);
}

// The number of open descriptors of a process, or -1 when it is gone.
inline int open_fds(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The elapsed and CPU time of a checkpoint file that holds a whole record
// in the format orvane writes; false for anything else.
inline bool read_checkpoint(const std::string& path, double& elapsed, double& cpu,
                            int& webapi_port) {
  std::string text = job_e2e::read_text(path);
  char tail[64] = "";
  int remote = 0;
  int n = sscanf(text.c_str(),
                 "<vbox_checkpoint>\n    <elapsed_time>%lf</elapsed_time>\n"
                 "    <cpu_time>%lf</cpu_time>\n    <webapi_port>%d</webapi_port>\n"
                 "    <remote_desktop_port>%d</remote_desktop_port>\n%63s",
                 &elapsed, &cpu, &webapi_port, &remote, tail);
  return n == 5 && std::string(tail) == "</vbox_checkpoint>";
}

}  // namespace reliability

#endif  // TESTS_RELIABILITY_RELIABILITY_H_
