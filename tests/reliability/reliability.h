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
// in the format orvane writes (and the snapshot it names, "" when none);
// false for anything else.
inline bool read_checkpoint(const std::string& path, double& elapsed, double& cpu,
                            int& webapi_port, std::string* snapshot = nullptr) {
  std::string text = job_e2e::read_text(path);
  int remote = 0, end = 0;
  int n = sscanf(text.c_str(),
                 "<vbox_checkpoint>\n    <elapsed_time>%lf</elapsed_time>\n"
                 "    <cpu_time>%lf</cpu_time>\n    <webapi_port>%d</webapi_port>\n"
                 "    <remote_desktop_port>%d</remote_desktop_port>%n",
                 &elapsed, &cpu, &webapi_port, &remote, &end);
  if (n != 4 || end == 0 || text.compare(static_cast<size_t>(end), 1, "\n") != 0) {
    return false;
  }
  std::string rest = text.substr(static_cast<size_t>(end) + 1);
  std::string named;
  const std::string open = "    <snapshot>", close = "</snapshot>\n";
  if (rest.compare(0, open.size(), open) == 0) {
    size_t stop = rest.find(close);
    if (stop == std::string::npos) return false;
    named = rest.substr(open.size(), stop - open.size());
    rest.erase(0, stop + close.size());
  }
  if (snapshot) *snapshot = named;
  return rest == "</vbox_checkpoint>\n";
}

// The guest time that the snapshot `name` of the (one) VM in the
// VBoxManage double's state holds; false when there is no such snapshot.
inline bool snapshot_guest_time(const job_e2e::JOB_RIG& rig, const std::string& name,
                                double& guest_time) {
  std::string state = job_e2e::read_text(rig.home + "/vboxdouble/state.json");
  size_t named = state.find("\"name\": \"" + name + "\"");
  if (named == std::string::npos) return false;
  size_t time = state.rfind("\"guest_time\": ", named);  // keys are sorted
  if (time == std::string::npos) return false;
  guest_time = atof(state.c_str() + time + 14);
  return true;
}

// The current snapshot of the (one) VM in the double's state: its name
// and the guest time it holds; false when there is none.
inline bool current_snapshot(const job_e2e::JOB_RIG& rig, std::string& name,
                             double& guest_time) {
  std::string state = job_e2e::read_text(rig.home + "/vboxdouble/state.json");
  std::string mark = "\"current_snapshot\": \"";
  size_t at = state.find(mark);
  if (at == std::string::npos) return false;
  std::string uuid = state.substr(at + mark.size(), state.find('"', at + mark.size()) - at - mark.size());
  size_t snap = state.find("\"uuid\": \"" + uuid + "\"");
  size_t time = state.rfind("\"guest_time\": ", snap);
  size_t named = state.rfind("\"name\": \"", snap);
  if (uuid.empty() || snap == std::string::npos || time == std::string::npos ||
      named == std::string::npos) {
    return false;
  }
  guest_time = atof(state.c_str() + time + 14);
  name = state.substr(named + 9, state.find('"', named + 9) - named - 9);
  return true;
}

}  // namespace reliability

#endif  // TESTS_RELIABILITY_RELIABILITY_H_
