// SPDX-License-Identifier: LGPL-3.0-or-later
// The command runner's CPU per command against a bare popen + fread +
// pclose of the same command (what one state query costs at least). Both
// run in one process, in alternating blocks whose order rotates each
// round, and are compared by their medians, so that the noise of a shared
// machine falls on both alike. Two figures: this process's own CPU, and
// the CPU of the whole command (own plus children), where popen also pays
// for the shell it starts. The stand-in is `cat` of a state answer of the
// usual size, a program that no shell has built in.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/command_runner.h"

namespace {

// A state answer of the usual size (about 5 KB).
std::string state_answer_file() {
  static std::string path;
  if (!path.empty()) return path;
  char tmpl[] = "/tmp/runner_bench_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  close(fd);
  path = tmpl;
  std::ofstream out(path);
  out << "name=\"tavri_0123456789abcdef\"\nVMState=\"running\"\n";
  for (int i = 0; i < 120; ++i) {
    out << "setting" << i << "=\"some value of a usual length\"\n";
  }
  return path;
}

double cpu_us(int who) {
  rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void run_with_runner(SHELL_RUNNER& runner, std::string& out) {
  runner.run("cat \"" + state_answer_file() + "\"", out, 45);
}

void run_with_popen(std::string& out) {
  out.clear();
  std::string line = "cat \"" + state_answer_file() + "\" 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, got);
  pclose(p);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Block {
  double self_us;
  double total_us;
};

// CPU per command, in microseconds, of one block of `n` commands.
template <typename F>
Block block(int n, F f) {
  double s0 = cpu_us(RUSAGE_SELF), c0 = cpu_us(RUSAGE_CHILDREN);
  for (int i = 0; i < n; ++i) f();
  double s = cpu_us(RUSAGE_SELF) - s0, c = cpu_us(RUSAGE_CHILDREN) - c0;
  return {s / n, (s + c) / n};
}

void BM_RunnerCpuVsPopen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  SHELL_RUNNER runner;
  std::string ours_out, bare_out;
  std::vector<double> ours_self, bare_self, ours_total, bare_total;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      auto a = [&] { run_with_runner(runner, ours_out); };
      auto b = [&] { run_with_popen(bare_out); };
      Block x, y;
      if (r % 2 == 0) {
        x = block(n, a);
        y = block(n, b);
      } else {
        y = block(n, b);
        x = block(n, a);
      }
      ours_self.push_back(x.self_us);
      ours_total.push_back(x.total_us);
      bare_self.push_back(y.self_us);
      bare_total.push_back(y.total_us);
    }
  }
  if (ours_out.empty() || ours_out != bare_out) {
    state.SkipWithError("the two ways read different answers");
  }
  double os = median(ours_self), bs = median(bare_self);
  double ot = median(ours_total), bt = median(bare_total);
  state.counters["runner_self_us"] = os;
  state.counters["popen_self_us"] = bs;
  state.counters["self_ratio"] = bs > 0 ? os / bs : 0;
  state.counters["runner_total_us"] = ot;
  state.counters["popen_total_us"] = bt;
  state.counters["total_ratio"] = bt > 0 ? ot / bt : 0;
}
BENCHMARK(BM_RunnerCpuVsPopen)
    ->Args({50, 21})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
