#include "orvane/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "lib/error_numbers.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

bool alive(int pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  stat >> field >> field >> field;  // pid, (comm), state
  return field != "Z";
}

TEST(ShellRunner, JoinsStandardErrorToOutputInOrder) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run("echo one; echo two >&2; echo three", out, 45), 0);
  EXPECT_EQ(out, "one\ntwo\nthree\n");
}

TEST(ShellRunner, ANonZeroExitIsNotAFailureOfTheRunner) {
  SHELL_RUNNER runner;
  std::string out = "stale";
  EXPECT_EQ(runner.run("echo failed; exit 3", out, 0), 0);
  EXPECT_EQ(out, "failed\n");
}

TEST(ShellRunner, TimeoutKillsTheWholeProcessGroup) {
  char dir_template[] = "/tmp/runner_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string pidfile = std::string(dir_template) + "/pid";
  SHELL_RUNNER runner;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  int rc = runner.run("echo started; (sleep 30 & echo $! > " + pidfile +
                          "; wait)",
                      out, 1);
  EXPECT_EQ(rc, ERR_TIMEOUT);
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_EQ(out, "started\n");
  std::ifstream in(pidfile);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // The grandchild went with the group (a zombie that nobody reaps counts
  // as gone).
  for (int i = 0; i < 50 && alive(pid); ++i) usleep(20000);
  EXPECT_FALSE(alive(pid));
  std::string cleanup = std::string("rm -rf ") + dir_template;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

TEST(ShellRunner, ALeftBehindChildHoldingThePipeDoesNotHangTheCall) {
  SHELL_RUNNER runner;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  // Like a front end that leaves its VM process running with our pipe.
  EXPECT_EQ(runner.run("echo done; (sleep 3; echo late) &", out, 0), 0);
  EXPECT_LT(seconds_since(t0), 2.5);
  EXPECT_EQ(out, "done\n");
}

// Two ways a command can escape the watch on its pipe: it closes its
// output and goes on running, or it leaves behind a child that keeps
// writing to the pipe. Neither may outlast the timeout, nor, for the
// second, the command itself.
TEST(ShellRunner, TimeoutHoldsAfterTheCommandClosesItsOutput) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run("echo closing; exec >/dev/null 2>&1; sleep 4", out, 1),
            ERR_TIMEOUT);
  EXPECT_EQ(out, "closing\n");
}

TEST(ShellRunner, AChattyLeftBehindChildDoesNotHoldTheCall) {
  char dir_template[] = "/tmp/runner_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string pidfile = std::string(dir_template) + "/pid";
  SHELL_RUNNER runner;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  // Writes more often than the runner's idle check would ever notice.
  int rc = runner.run("(while :; do echo x; sleep 0.05; done) & echo $! > " +
                          pidfile + "; echo done",
                      out, 8);
  double took = seconds_since(t0);
  std::ifstream in(pidfile);
  int pid = 0;
  in >> pid;
  if (pid > 0) kill(pid, SIGKILL);
  EXPECT_EQ(rc, 0);
  EXPECT_LT(took, 4.0);
  EXPECT_NE(out.find("done\n"), std::string::npos);
  std::string cleanup = std::string("rm -rf ") + dir_template;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

TEST(ShellRunner, EndsWithTheCommandAlsoWhenChildrenAreReapedForUs) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  SHELL_RUNNER runner;
  std::string out;
  int rc = runner.run("echo hi", out, 3);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "hi\n");
}

TEST(ShellRunner, CommandReadsNothingFromOurStandardInput) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run("cat; echo end", out, 10), 0);
  EXPECT_EQ(out, "end\n");
}

TEST(ShellRunner, MessagesInCLocaleKeepingCharacterType) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  unsetenv("LC_CTYPE");
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run("echo \"[$LC_ALL][$LANGUAGE][$LC_MESSAGES][$LC_CTYPE]\"",
                       out, 10),
            0);
  unsetenv("LC_ALL");
  unsetenv("LANGUAGE");
  EXPECT_EQ(out, "[][][C][de_DE.UTF-8]\n");
}

TEST(EnglishMessagesEnvironment, Cases) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"PATH=/bin"}, {"PATH=/bin", "LC_MESSAGES=C"}},
      {{"LANG=fr_FR.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"},
       {"LANG=fr_FR.UTF-8", "LC_MESSAGES=C"}},
      {{"LC_ALL=ja_JP.UTF-8", "LC_CTYPE=C.UTF-8"},
       {"LC_CTYPE=C.UTF-8", "LC_MESSAGES=C"}},
      {{"LC_ALL=", "HOME=/h"}, {"HOME=/h", "LC_MESSAGES=C"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(environment_for_english_messages(c.in), c.out);
  }
}

TEST(ShellRunner, NonAsciiPathReachesTheCommandIntact) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run("printf '%s' \"/Users/Jos\xc3\xa9/slots/1\"", out, 10), 0);
  EXPECT_EQ(out, "/Users/Jos\xc3\xa9/slots/1");
}

}  // namespace
