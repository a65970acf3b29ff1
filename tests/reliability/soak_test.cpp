// SPDX-License-Identifier: LGPL-3.0-or-later
// One long job in real time under the doubles (orvane has no virtual clock
// of its own): heartbeats, trickles, snapshots and status reports all the
// way, while the test samples orvane's resident set and open descriptors
// once a second. After the first minute (the first third of a short run)
// neither may grow: the descriptors' floor stays where it was (commands in
// flight add a few for a moment), and the resident set's peak in the last
// third is no higher than in the first, give or take allocator noise.
// Prints both curves.
//
// RELIAB_SOAK_SECONDS sets the job's duration (default 30, for CI).
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// AddressSanitizer keeps freed memory in quarantine, so the resident set of
// a sanitized build grows by design: there only the descriptors are held
// flat (the test is built with the same flags as orvane).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr long kRssNoiseKib = 128;
constexpr int kFdsInFlight = 4;  // a command's pipe and process descriptor

struct SAMPLE {
  double t;
  long rss;
  int fds;
};

TEST(Soak, ResidentSetAndDescriptorsStayFlat) {
  const long seconds = reliability::env_long("RELIAB_SOAK_SECONDS", 30);
  const double warm_up = std::min(60.0, seconds / 3.0);
  JOB_RIG rig;
  // The job ends when the test writes the completion file, as a guest would:
  // once its time is up and a trickle has reached the client. A job ended by
  // its duration could end before the tenth pass of the loop, where trickles
  // are sent, when a loaded machine makes each pass take seconds.
  rig.job("<heartbeat_filename>heartbeat</heartbeat_filename>\n"
          "<minimum_heartbeat_interval>60</minimum_heartbeat_interval>\n"
          "<trickle_trigger_file>result_trickle</trickle_trigger_file>\n"
          "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>");
  rig.scenario(R"({"max_lifetime": )" + std::to_string(seconds + 600) +
               R"(, "guest": {"script": [{"every": 1, "touch": "heartbeat"},)"
               R"({"every": 20, "write": "result_trickle", "text": "<n>{n}</n>"}]}})");

  RUN r;
  std::thread job([&] { r = rig.run({"init checkpoint_period 60"}, seconds + 300); });

  // orvane's pid, from the client double's report.
  int pid = 0;
  while (!pid) {
    for (const std::string& l : rig.report().events) {
      if (json_field(l, "event") == "start") pid = atoi(json_field(l, "pid").c_str());
      if (json_field(l, "event") == "end") pid = -1;
    }
    if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once orvane has ended, its pid may soon be another process's (a busy
  // machine goes round the pids in a minute): a sample counts only if
  // orvane itself was still there after it was read.
  int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  auto still_there = [&] {
    if (pidfd < 0) return true;  // no pidfd on this kernel: trust the pid
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  };
  std::vector<SAMPLE> samples;
  bool completed = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    SAMPLE s{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             reliability::rss_kib(pid), reliability::open_fds(pid)};
    if (s.rss < 0 || s.fds < 0 || !still_there()) break;  // it has ended
    samples.push_back(s);
    if (!completed && s.t >= seconds && !rig.report().lines("trickle_up").empty()) {
      job_e2e::write_text(rig.slot + "/shared/done.tmp", "");
      completed = rename((rig.slot + "/shared/done.tmp").c_str(), (rig.slot + "/shared/done").c_str()) == 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  job.join();
  if (pidfd >= 0) close(pidfd);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish_file, "0\n");
  EXPECT_FALSE(r.lines("trickle_up").empty());
  EXPECT_EQ(rig.registered_vms(), "");
  EXPECT_TRUE(rig.no_vm_process());

  // The curves, about twenty points each.
  size_t step = std::max<size_t>(1, samples.size() / 20);
  printf("soak of %ld s: t (s), RSS (KiB), open descriptors\n", seconds);
  for (size_t i = 0; i < samples.size(); i += step) {
    printf("%8.0f %8ld %4d\n", samples[i].t, samples[i].rss, samples[i].fds);
  }
  if (!samples.empty()) {
    printf("%8.0f %8ld %4d (last)\n", samples.back().t, samples.back().rss, samples.back().fds);
  }

  // Flat after the warm-up: the first and the last third of what follows.
  std::vector<SAMPLE> after;
  for (const SAMPLE& s : samples) {
    if (s.t >= warm_up) after.push_back(s);
  }
  ASSERT_GE(after.size(), 6u) << "too few samples";
  size_t third = after.size() / 3;
  long first_rss = 0, last_rss = 0, rss_after_warm_up = after.front().rss;
  int first_fds = 1 << 30, last_fds = 1 << 30, peak_fds = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    const SAMPLE& s = after[i];
    peak_fds = std::max(peak_fds, s.fds);
    if (i < third) {
      first_rss = std::max(first_rss, s.rss);
      first_fds = std::min(first_fds, s.fds);
    } else if (i >= after.size() - third) {
      last_rss = std::max(last_rss, s.rss);
      last_fds = std::min(last_fds, s.fds);
    }
  }
  printf("after %.0f s: RSS %ld KiB at first, peak %ld KiB in the first third, %ld KiB in "
         "the last; descriptors at least %d then %d, at most %d\n",
         warm_up, rss_after_warm_up, first_rss, last_rss, first_fds, last_fds, peak_fds);
  if (!kSanitized) {
    EXPECT_LE(last_rss, first_rss + kRssNoiseKib);
  }
  // A floor may only fall: on a loaded machine a command may be in flight
  // at every sample of the first third.
  EXPECT_LE(last_fds, first_fds);
  EXPECT_LE(peak_fds, first_fds + kFdsInFlight);
}

}  // namespace
