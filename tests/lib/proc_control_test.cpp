// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/proc_control.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/time_util.h"
#include "tests/lib/temp_dir.h"

namespace {

// A child that sleeps until killed; with `ignore_term` it ignores SIGTERM.
pid_t start_sleeper(bool ignore_term = false) {
  pid_t pid = fork();
  if (pid == 0) {
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  return pid;
}

// A pid that no process has: a child that has ended and been reaped.
int gone_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits (up to 5 s) until `pid` has gone or become a zombie.
bool ends_soon(int pid) {
  for (int i = 0; i < 500; i++) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

}  // namespace

TEST(ProcControl, ProcessExists) {
  EXPECT_TRUE(process_exists(getpid()));
  EXPECT_TRUE(process_exists(1));
  EXPECT_FALSE(process_exists(gone_pid()));
  // 0 and negative pids name process groups, not a process.
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-1));
}

TEST(ProcControl, KillProgramAndExitStatus) {
  EXPECT_EQ(kill_program(gone_pid()), 0);
  pid_t pid = start_sleeper();
  EXPECT_EQ(kill_program(pid), 0);
  int status = get_exit_status(pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(get_exit_status(pid), ERR_NOT_FOUND);  // already reaped

  pid = fork();
  if (pid == 0) _exit(7);
  status = get_exit_status(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // kill(0 or -1, SIGKILL) would hit our own group or every process.
  EXPECT_EQ(kill_program(0), ERR_INVALID_PARAMETER);
  EXPECT_EQ(kill_program(-1), ERR_INVALID_PARAMETER);
  EXPECT_EQ(suspend_or_resume_process(0, false), ERR_INVALID_PARAMETER);
}

TEST(ProcControl, SuspendAndResume) {
  pid_t pid = start_sleeper();
  int status = 0;
  EXPECT_EQ(suspend_or_resume_process(pid, false), 0);
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(suspend_or_resume_process(pid, true), 0);
  ASSERT_EQ(waitpid(pid, &status, WCONTINUED), pid);
  EXPECT_TRUE(WIFCONTINUED(status));

  // The same for every descendant at once.
  suspend_or_resume_descendants(false);
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status));
  suspend_or_resume_descendants(true);
  ASSERT_EQ(waitpid(pid, &status, WCONTINUED), pid);
  EXPECT_TRUE(WIFCONTINUED(status));
  reap(pid);
  EXPECT_EQ(suspend_or_resume_process(pid, true), ERR_KILL_OR_TERMINATEPROCESS);
}

namespace {

pid_t g_my_grandchild = 0;  // in the middle process only

void pass_term_on(int) {
  kill(g_my_grandchild, SIGTERM);
  waitpid(g_my_grandchild, nullptr, 0);
  _exit(0);
}

enum class Grandchild { kIgnoresTerm, kObeysTerm, kGetsTermFromParent };

// A child that starts a grandchild, both sleeping until killed. The pipe
// tells the parent the grandchild's pid.
struct Family {
  pid_t child = -1;
  pid_t grandchild = -1;

  explicit Family(Grandchild kind) {
    int fds[2];
    if (pipe(fds)) return;
    child = fork();
    if (child == 0) {
      pid_t g = start_sleeper(kind == Grandchild::kIgnoresTerm);
      if (kind == Grandchild::kGetsTermFromParent) {
        g_my_grandchild = g;
        signal(SIGTERM, pass_term_on);
      }
      if (write(fds[1], &g, sizeof(g)) != sizeof(g)) _exit(1);
      for (;;) pause();
    }
    close(fds[1]);
    if (read(fds[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild)) {
      grandchild = -1;
    }
    close(fds[0]);
  }
  ~Family() {
    if (grandchild > 0) kill(grandchild, SIGKILL);
    if (child > 0) reap(child);
  }
};

}  // namespace

TEST(ProcControl, DescendantsComeDepthFirst) {
  Family family(Grandchild::kObeysTerm);
  ASSERT_GT(family.grandchild, 0);
  pid_t other = start_sleeper();
  std::vector<int> out{12345};
  ASSERT_EQ(get_descendants(getpid(), out), 0);
  auto child_at = std::find(out.begin(), out.end(), family.child);
  auto grand_at = std::find(out.begin(), out.end(), family.grandchild);
  ASSERT_NE(child_at, out.end());
  ASSERT_NE(grand_at, out.end());
  EXPECT_EQ(grand_at, child_at + 1);  // right after its parent
  EXPECT_EQ(std::count(out.begin(), out.end(), other), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), 12345), 0);  // cleared first

  ASSERT_EQ(get_descendants(family.child, out), 0);
  EXPECT_EQ(out, std::vector<int>{family.grandchild});
  ASSERT_EQ(get_descendants(gone_pid(), out), 0);
  EXPECT_TRUE(out.empty());
  reap(other);
}

TEST(ProcControl, KillDescendantsReturnsOnceTheTreeHasEnded) {
  // The child passes SIGTERM on to its own child and waits for it. Real
  // time: the processes need it to end.
  Family family(Grandchild::kGetsTermFromParent);
  ASSERT_GT(family.grandchild, 0);
  double start = dtime();
  kill_descendants(family.child);
  EXPECT_LT(dtime() - start, 5.0);
  EXPECT_FALSE(process_exists(family.grandchild));
  EXPECT_FALSE(process_exists(family.child));
}

TEST(ProcControl, KillDescendantsWaitsForTheTreeAndThenTermsTheRest) {
  VIRTUAL_CLOCK clock(1000);
  test_set_clock(&clock);
  // The child ends alone and leaves its child behind: after ten one-second
  // checks that one gets SIGTERM too.
  {
    Family family(Grandchild::kObeysTerm);
    ASSERT_GT(family.grandchild, 0);
    double start = dtime();
    kill_descendants(family.child);
    EXPECT_EQ(dtime() - start, 10.0);
    EXPECT_TRUE(ends_soon(family.grandchild));
  }
  // One that ignores SIGTERM is still there afterwards, and the wait was
  // bounded all the same.
  {
    Family family(Grandchild::kIgnoresTerm);
    ASSERT_GT(family.grandchild, 0);
    double start = dtime();
    kill_descendants(family.child);
    EXPECT_EQ(dtime() - start, 10.0);
    EXPECT_TRUE(process_exists(family.grandchild));
  }
  test_set_clock(nullptr);
}

TEST(ProcControl, KillDescendantsWithoutChildTermsAllAtOnce) {
  VIRTUAL_CLOCK clock(1000);
  test_set_clock(&clock);
  pid_t a = start_sleeper();
  pid_t b = start_sleeper();
  kill_descendants(0);
  EXPECT_EQ(dtime(), 1000.0);
  for (pid_t pid : {a, b}) {
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
  test_set_clock(nullptr);
}

TEST(ProcControl, PriorityValues) {
  std::pair<int, int> cases[] = {{1, 19}, {2, 10}, {3, 0},  {4, -10},
                                 {5, -16}, {0, 0},  {6, 0}, {-1, 0}};
  for (auto c : cases) EXPECT_EQ(process_priority_value(c.first), c.second) << c.first;
}

TEST(ProcControl, ParseCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"mv \"a b\" c", {"mv", "a b", "c"}},
      {"  x\t'y z'\n w ", {"x", "y z", "w"}},
      {"a \"b \\\" c\" d", {"a", "b \\\" c", "d"}},
      {"a 'it\"s' b", {"a", "it\"s", "b"}},
      {"a \"unclosed rest", {"a", "unclosed rest"}},
      {"a\"b c", {"a\"b", "c"}},  // a quote inside an argument is kept
      {"\"\" x", {"", "x"}},
      {"\xc3\xa9t\xc3\xa9 \xa0x", {"\xc3\xa9t\xc3\xa9", "\xa0x"}},
      {"", {}},
      {" \t\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"stale"};
    EXPECT_EQ(parse_command_line(c.line, args), 0) << c.line;
    EXPECT_EQ(args, c.args) << c.line;
  }
  std::vector<std::string> args;
  std::string fits(1023, 'a');
  EXPECT_EQ(parse_command_line(fits.c_str(), args), 0);
  EXPECT_EQ(args.size(), 1u);
  std::string too_long(1024, 'a');
  EXPECT_EQ(parse_command_line(too_long.c_str(), args), ERR_BUFFER_OVERFLOW);
  EXPECT_TRUE(args.empty());
}

TEST(ProcControl, SpawnRunsTheCommandAndReturnsItsStatus) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir / "a b", "moved"));
  std::string line = "mv \"" + (dir / "a b") + "\" " + (dir / "c");
  EXPECT_EQ(callPosixSpawn(line.c_str()), 0);
  EXPECT_EQ(read_all(dir / "c"), "moved");

  int status = callPosixSpawn("sh -c 'exit 3'");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(callPosixSpawn("no-such-program-here x"), ENOENT);
  EXPECT_EQ(callPosixSpawn("   "), ERR_INVALID_PARAMETER);
  EXPECT_EQ(callPosixSpawn(std::string(2000, 'a').c_str()), ERR_BUFFER_OVERFLOW);
}

TEST(ProcControl, SpawnPassesEachArgumentWhole) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string out = dir / "out";
  // The script writes $0 and each argument on a line of its own.
  std::vector<std::string> args{"/bin/sh", "-c",
                                "printf '%s\\n' \"$0\" \"$@\" > \"$OUT\"", "zero",
                                "a b", "it's \"quoted\"", "$(touch pwned)", ""};
  setenv("OUT", out.c_str(), 1);
  EXPECT_EQ(callPosixSpawn(args), 0);
  EXPECT_EQ(read_all(out), "zero\na b\nit's \"quoted\"\n$(touch pwned)\n\n");
  EXPECT_NE(access("pwned", F_OK), 0);

  // Argument 0 is the program's last path component.
  EXPECT_EQ(callPosixSpawn("/bin/sh -c 'echo \"$0\" > \"$OUT\"'"), 0);
  EXPECT_EQ(read_all(out), "sh\n");
  unsetenv("OUT");
  EXPECT_EQ(callPosixSpawn(std::vector<std::string>{}), ERR_INVALID_PARAMETER);
}

TEST(ProcControl, CpuTimeAndFiniteness) {
  double t0 = -1, t1 = -1;
  ASSERT_EQ(tavri_calling_thread_cpu_time(t0), 0);
  volatile double x = 0;
  for (int i = 0; i < 20000000; i++) x = x + 1e-9;
  ASSERT_EQ(tavri_calling_thread_cpu_time(t1), 0);
  EXPECT_GE(t0, 0);
  EXPECT_GT(t1, t0);

  EXPECT_TRUE(tavri_is_finite(0));
  EXPECT_TRUE(tavri_is_finite(-1e308));
  EXPECT_FALSE(tavri_is_finite(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(tavri_is_finite(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(tavri_is_finite(-std::numeric_limits<double>::infinity()));
}
