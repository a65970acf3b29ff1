// SPDX-License-Identifier: LGPL-3.0-or-later
// The CPU time of the VM's process tree: orvane's sampler against spawning
// `ps` and summing the tree from its table, the CPU of `ps` included, on a
// machine topped up to 300 processes.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "bench/compare/compare.h"
#include "lib/procinfo.h"

namespace {

int count_processes() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (struct dirent* de = readdir(d)) {
    if (isdigit(static_cast<unsigned char>(de->d_name[0]))) ++n;
  }
  closedir(d);
  return n;
}

// Idle processes that end when this process closes their pipe.
std::vector<pid_t> idlers;
int idle_pipe[2] = {-1, -1};

pid_t start_idler(int threads) {
  pid_t pid = fork();
  if (pid == 0) {
    close(idle_pipe[1]);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) {
      extra.emplace_back([] { for (;;) pause(); });
    }
    char c;
    while (read(idle_pipe[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  idlers.push_back(pid);
  return pid;
}

// A stand-in VM process: 20 threads (VirtualBox's VM process has dozens)
// and two children.
pid_t vm = 0;

void setup() {
  if (pipe(idle_pipe) != 0) perror("pipe");
  vm = fork();
  if (vm == 0) {
    close(idle_pipe[1]);
    start_idler(1);
    start_idler(1);
    std::vector<std::thread> extra;
    for (int i = 1; i < 20; ++i) extra.emplace_back([] { for (;;) pause(); });
    char c;
    while (read(idle_pipe[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  idlers.push_back(vm);
  while (count_processes() < 300) start_idler(1);
  fprintf(stderr, "processes on the machine: %d\n", count_processes());
}

void teardown() {
  close(idle_pipe[1]);
  close(idle_pipe[0]);
  for (pid_t p : idlers) waitpid(p, nullptr, 0);
  idlers.clear();
}

volatile double sink;

void orvane_sample(int calls) {
  for (int i = 0; i < calls; ++i) sink = process_tree_cpu_time(vm);
}

// What a plain implementation does: run ps, read its table, sum the tree.
void ps_sample(int calls) {
  for (int i = 0; i < calls; ++i) {
    FILE* f = popen("ps -axo pid,ppid,time,rss", "r");
    std::map<int, std::pair<int, double>> table;  // pid -> parent, seconds
    char line[512];
    if (!fgets(line, sizeof line, f)) {
      pclose(f);
      continue;
    }
    while (fgets(line, sizeof line, f)) {
      int pid, ppid, h = 0, m = 0, s = 0, rss;
      char time[64];
      if (sscanf(line, "%d %d %63s %d", &pid, &ppid, time, &rss) != 4) break;
      sscanf(time, "%d:%d:%d", &h, &m, &s);
      table[pid] = {ppid, h * 3600.0 + m * 60 + s};
    }
    pclose(f);
    std::multimap<int, int> children;
    for (const auto& e : table) children.emplace(e.second.first, e.first);
    double total = 0;
    std::vector<int> todo{vm};
    while (!todo.empty()) {
      int p = todo.back();
      todo.pop_back();
      auto it = table.find(p);
      if (it != table.end()) total += it->second.second;
      auto range = children.equal_range(p);
      for (auto c = range.first; c != range.second; ++c) {
        todo.push_back(c->second);
      }
    }
    sink = total;
  }
}

}  // namespace

void process_tree_rows(const RUN_SIZE& size, std::vector<ROW>& rows) {
  setup();
  TIMED t;
  t.measure = "VM process-tree CPU sample, 300 processes (ps: child incl.)";
  t.calls = 20;
  t.with_children = true;
  t.orvane = orvane_sample;
  t.reference = ps_sample;
  t.goal_ratio = 0.05;
  t.goal = "≤ 0.05 (20× cheaper)";
  rows.push_back(run_timed(t, size));
  teardown();
}
