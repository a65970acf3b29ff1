// SPDX-License-Identifier: LGPL-3.0-or-later
// Many jobs started together, each in its own slot, all on one VirtualBox
// user home (the VBoxManage double's, whose state every command reads and
// writes under one lock): each completes with the status its own guest
// gives; no command of one slot names another's VM or files; each job's
// port forward is the port it recorded, on its own VM; no command waits
// for the lock as long as a command may take; nothing is left registered
// or running. Prints the wall time and the double's lock waits.
//
// RELIAB_JOBS sets the number of jobs (default 8, for CI).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/orvane/job_e2e_fixture.h"
#include "tests/reliability/reliability.h"

namespace {

using job_e2e::JOB_RIG;
using job_e2e::RUN;
using job_e2e::json_field;

// The longest a VBoxManage command may take before the wrapper gives up.
constexpr double kCommandTimeout = 45;

// Every "tavri_" followed by 16 hexadecimal digits in `text`.
std::set<std::string> vm_names_in(const std::string& text) {
  std::set<std::string> out;
  for (size_t at = text.find("tavri_"); at != std::string::npos;
       at = text.find("tavri_", at + 1)) {
    std::string name = text.substr(at, 22);
    if (name.size() == 22 &&
        name.find_first_not_of("0123456789abcdef", 6) == std::string::npos) {
      out.insert(name);
    }
  }
  return out;
}

TEST(ManyJobs, StartedTogetherOnOneHomeEachEndsAlone) {
  const int n = static_cast<int>(reliability::env_long("RELIAB_JOBS", 8));
  std::vector<std::unique_ptr<JOB_RIG>> rigs;
  for (int i = 0; i < n; ++i) {
    rigs.push_back(std::make_unique<JOB_RIG>());
    JOB_RIG& rig = *rigs.back();
    rig.home = rigs[0]->home;
    rig.job("<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
    // Each guest works a few seconds and ends with a status of its own.
    rig.scenario(R"({"guest": {"script": [{"every": 1, "append": "work", "text": "{t}\n"},)"
                 R"({"at": 5, "write": "done", "text": ")" +
                 std::to_string(i + 1) + R"(\n"}]}})");
  }
  const std::string& home = rigs[0]->home;

  std::vector<RUN> runs(n);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      runs[i] = rigs[i]->run({"init result_name many_jobs_" + std::to_string(i),
                              "init slot " + std::to_string(i)},
                             // Only ends a job that hangs: at a load of
                             // 100 each command takes seconds, and eight
                             // jobs took more than 140 s.
                             600 + 10.0 * n);
    });
  }
  for (std::thread& t : threads) t.join();
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Whose VM is whose, from each slot's own log.
  std::map<std::string, int> owner;  // VM name -> job
  std::map<std::string, int> slot_of;  // slot directory -> job
  for (int i = 0; i < n; ++i) {
    JOB_RIG& rig = *rigs[i];
    std::string vm = rig.vm_name();
    EXPECT_EQ(vm.size(), 22u) << "job " << i;
    EXPECT_EQ(owner.count(vm), 0u) << "job " << i << " has the VM of job " << owner[vm];
    owner[vm] = i;
    slot_of[rig.slot] = i;
    EXPECT_EQ(runs[i].exit_status, i + 1) << "job " << i;
    EXPECT_EQ(runs[i].finish_file, std::to_string(i + 1) + "\n") << "job " << i;
  }

  // Every command names only its own slot's VM and files, and the port
  // forward is the port its job recorded.
  std::stringstream calls(job_e2e::read_text(home + "/vboxdouble/calls.jsonl"));
  long commands = 0;
  std::map<int, int> shared_ports;  // port -> jobs that recorded it
  for (int i = 0; i < n; ++i) {
    std::string text = job_e2e::read_text(rigs[i]->slot + "/vbox_webapi.xml");
    shared_ports[atoi(job_e2e::element(text, "host_port").c_str())]++;
  }
  for (std::string line; std::getline(calls, line);) {
    ++commands;
    std::string cwd = json_field(line, "cwd");
    if (!slot_of.count(cwd)) continue;  // the test's own look-ups
    int i = slot_of[cwd];
    JOB_RIG& rig = *rigs[i];
    for (const std::string& vm : vm_names_in(line)) {
      EXPECT_EQ(owner[vm], i) << "job " << i << " ran: " << line;
    }
    for (int j = 0; j < n; ++j) {
      if (j != i) {
        EXPECT_EQ(line.find(rigs[j]->root + "/"), std::string::npos) << line;
      }
    }
    size_t pf = line.find("--natpf1");
    if (pf != std::string::npos && line.find("delete", pf) == std::string::npos) {
      std::string recorded =
          job_e2e::element(job_e2e::read_text(rig.slot + "/vbox_webapi.xml"), "host_port");
      EXPECT_NE(line.find("127.0.0.1," + recorded + ",,80"), std::string::npos)
          << "job " << i << " recorded port " << recorded << ": " << line;
    }
  }
  long repeated = 0;
  for (const auto& p : shared_ports) {
    EXPECT_NE(p.first, 0);
    if (p.second > 1) repeated += p.second;
  }

  // The double's lock: how often a command had to queue for it, how long.
  std::stringstream waits(job_e2e::read_text(home + "/vboxdouble/lockwaits.jsonl"));
  long queued = 0;
  double peak = 0, total = 0;
  for (std::string line; std::getline(waits, line);) {
    double w = atof(json_field(line, "wait").c_str());
    ++queued;
    total += w;
    peak = std::max(peak, w);
  }
  printf("%d jobs on one home: %.1f s wall; %ld VBoxManage commands, %ld queued for the "
         "lock (peak %.3f s, mean %.3f s); %ld jobs on a port another job also got\n",
         n, wall, commands, queued, peak, queued ? total / queued : 0.0, repeated);
  EXPECT_LT(peak, kCommandTimeout);

  EXPECT_EQ(rigs[0]->registered_vms(), "");
  EXPECT_TRUE(rigs[0]->no_vm_process());
}

}  // namespace
