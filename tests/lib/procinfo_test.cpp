// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/procinfo.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/error_numbers.h"

namespace {

PROCINFO entry(int id, int parent, double user, double kernel = 0) {
  PROCINFO p;
  p.id = id;
  p.parentid = parent;
  p.user_time = user;
  p.kernel_time = kernel;
  return p;
}

PROC_MAP table(std::initializer_list<PROCINFO> entries) {
  PROC_MAP pm;
  for (const PROCINFO& p : entries) pm.emplace(p.id, p);
  find_children(pm);
  return pm;
}

}  // namespace

TEST(ProcessTree, SumsTheWholeTreeAndNothingElse) {
  //   1 ── 10 ── 11 ── 12
  //         └── 13
  //   20 (another tree)
  PROC_MAP pm = table({entry(1, 0, 100), entry(10, 1, 1, 0.5), entry(11, 10, 2),
                       entry(12, 11, 4), entry(13, 10, 8), entry(20, 1, 16)});
  EXPECT_EQ(pm[10].children, (std::vector<int>{11, 13}));
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(pm, 10), 15.5);
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(pm, 10), 15.5);  // table reusable
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(pm, 12), 4);
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(pm, 1), 131.5);
  EXPECT_EQ(process_tree_cpu_time(pm, 99), 0);

  // A child listed but missing from the table is skipped.
  pm[13].children.push_back(555);
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(pm, 10), 15.5);
}

// Ids are reused while the table is read, so parent links can form a loop.
TEST(ProcessTree, CycleCountsEachProcessOnce) {
  // 5 -> 6 -> 7 -> 5
  PROC_MAP pm = table({entry(5, 7, 1), entry(6, 5, 2), entry(7, 6, 4)});
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(pm, 5), 7);
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(pm, 6), 7);
  // A process that is its own parent.
  PROC_MAP self = table({entry(3, 3, 2), entry(4, 3, 1)});
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(self, 3), 3);
  // Two parents claim one child (hand-made): it counts once, and the scan of
  // the second child list stops there.
  PROC_MAP two = table({entry(1, 0, 1), entry(2, 1, 10), entry(3, 1, 100),
                        entry(4, 2, 1000)});
  two[3].children = {4};
  EXPECT_DOUBLE_EQ(process_tree_cpu_time(two, 1), 1111);
}

TEST(PsOutput, ReadsRowsUntilOneDoesNotParse) {
  std::string long_name(300, 'n');
  std::string text =
      "  PID  PPID    RSS      VSZ PAGEIN      TIME COMMAND\n"
      "    1     0   1024    40000     12   1:02.50 launchd\n"
      "  200     1    512    30000      0   0:00.25 VBox Headless\n"
      "  300   200      4        8      1 123:45.67 " + long_name + "\n"
      "  200     1      1        1      1   9:00.00 duplicate\n"
      "  400     1      1        1      1   0:01.00\n"
      "garbage line\n"
      "  500     1      1        1      1   0:01.00 after garbage\n";
  FILE* f = fmemopen(&text[0], text.size(), "r");
  ASSERT_NE(f, nullptr);
  PROC_MAP pm;
  ASSERT_EQ(procinfo_read_ps(f, pm), 0);
  fclose(f);
  ASSERT_EQ(pm.size(), 4u);
  EXPECT_EQ(pm[1].parentid, 0);
  EXPECT_DOUBLE_EQ(pm[1].working_set_size, 1024.0 * 1024);
  EXPECT_DOUBLE_EQ(pm[1].swap_size, 40000.0 * 1024);
  EXPECT_DOUBLE_EQ(pm[1].page_fault_count, 12);
  EXPECT_DOUBLE_EQ(pm[1].user_time, 62.5);
  EXPECT_EQ(pm[1].kernel_time, 0);
  EXPECT_STREQ(pm[1].command, "launchd");
  EXPECT_STREQ(pm[200].command, "VBox Headless");
  EXPECT_DOUBLE_EQ(pm[200].user_time, 0.25);  // first row kept
  EXPECT_DOUBLE_EQ(pm[300].user_time, 123 * 60 + 45.67);
  EXPECT_EQ(strlen(pm[300].command), 255u);
  EXPECT_STREQ(pm[400].command, "");
  EXPECT_EQ(pm.count(500), 0u);

  std::string no_header = "    1     0   1024";
  f = fmemopen(&no_header[0], no_header.size(), "r");
  EXPECT_EQ(procinfo_read_ps(f, pm), ERR_GETS_FGETS);
  fclose(f);
}

TEST(ProcStat, ParsesNamesWithBlanksAndParentheses) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime prio nice threads
  // itreal starttime vsize rss ...
  const char* line =
      "4242 (my (odd) name) S 17 4242 4242 0 -1 4194560 900 0 33 0 250 50 7 7 "
      "20 0 1 0 12345 104857600 300 18446744073709551615 1 1 0 0 0 0 0\n";
  PROCINFO p;
  int threads = 0;
  ASSERT_EQ(procinfo_parse_stat(line, 100, 4096, p, &threads), 0);
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(p.id, 4242);
  EXPECT_EQ(p.parentid, 17);
  EXPECT_STREQ(p.command, "my (odd) name");
  EXPECT_DOUBLE_EQ(p.page_fault_count, 33);
  EXPECT_DOUBLE_EQ(p.user_time, 3.0);  // (250 + 50) ticks / 100
  EXPECT_EQ(p.kernel_time, 0);
  EXPECT_DOUBLE_EQ(p.swap_size, 104857600);
  EXPECT_DOUBLE_EQ(p.working_set_size, 300.0 * 4096);

  const char* bad[] = {"", "4242 no name S 1 2 3", "4242 (x) S 17 1 2",
                       "(x) S 17 4242 4242 0 -1 1 1 0 1 0 1 1 1 1 1 1 1 0 1 1 1",
                       "4242 )x( S 17 4242 4242 0 -1 1 1 0 1 0 1 1 1 1 1 1 1 0 1 1 1"};
  for (const char* b : bad) {
    EXPECT_EQ(procinfo_parse_stat(b, 100, 4096, p),
              ERR_A_PROC_ENTRY_WAS_NOT_PARSED_CORRECTLY)
        << b;
  }
}

namespace {

double process_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Burns `seconds` of CPU, reports through `fd`, then sleeps until killed.
[[noreturn]] void burn_and_wait(double seconds, int fd) {
  volatile double x = 0;
  while (process_cpu_seconds() < seconds) x = x + 1;
  char c = 'x';
  if (write(fd, &c, 1) != 1) _exit(1);
  for (;;) pause();
}

}  // namespace

// The grandchild is forked by a second thread of the child, so it is listed
// among that thread's children, not the main thread's.
TEST(ProcessTable, ReadsRealProcessesAndTheirCpuTime) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    std::thread forker([&] {
      pid_t grandchild = fork();
      if (grandchild == 0) burn_and_wait(0.4, fds[1]);
      for (;;) pause();
    });
    burn_and_wait(0.3, fds[1]);
  }
  close(fds[1]);
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);

  PROC_MAP pm;
  ASSERT_EQ(procinfo_setup(pm), 0);
  ASSERT_EQ(pm.count(child), 1u);
  const PROCINFO& me = pm[getpid()];
  EXPECT_EQ(me.parentid, getppid());
  EXPECT_GT(me.working_set_size, 0);
  EXPECT_GT(me.swap_size, me.working_set_size);
  EXPECT_EQ(pm[child].parentid, getpid());
  ASSERT_EQ(pm[child].children.size(), 1u);
  int grandchild = pm[child].children[0];
  EXPECT_EQ(pm[grandchild].parentid, child);
  EXPECT_GE(pm[child].user_time, 0.25);
  EXPECT_GE(pm[grandchild].user_time, 0.35);

  // The tree read alone and the whole table agree (each missing or doubled
  // process would be 0.3 s or more off; the margin covers the few
  // instructions the processes may still run before they pause).
  double tree = process_tree_cpu_time(child);
  EXPECT_GE(tree, 0.65);
  EXPECT_LT(tree, 5.0);
  PROC_MAP again;
  ASSERT_EQ(procinfo_setup(again), 0);
  EXPECT_NEAR(tree, process_tree_cpu_time(again, child), 0.1);
  EXPECT_NEAR(process_tree_cpu_time(grandchild),
              process_tree_cpu_time(again, grandchild), 0.1);
  EXPECT_GE(process_tree_cpu_time(getpid()), tree);
  EXPECT_EQ(process_tree_cpu_time(-5), 0);

  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
