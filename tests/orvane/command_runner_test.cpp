// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <random>
#include <string>

#include "lib/error_numbers.h"
#include "orvane/vbox_common.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/temp_slot.h"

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

// Waits until `pid` is gone (a zombie that nobody reaps counts as gone),
// giving up after a minute.
bool gone_soon(int pid) {
  for (int i = 0; i < 3000 && alive(pid); ++i) usleep(20000);
  return !alive(pid);
}

int read_pid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

// `script` run by sh as one argument, written as the templates write
// values.
std::string sh_line(const std::string& script) {
  return "sh -c \"" + vbm_quote(script) + "\"";
}

TEST(ShellRunner, JoinsStandardErrorToOutputInOrder) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run(sh_line("echo one; echo two >&2; echo three"), out, 45),
            0);
  EXPECT_EQ(out, "one\ntwo\nthree\n");
}

TEST(ShellRunner, ANonZeroExitIsNotAFailureOfTheRunner) {
  SHELL_RUNNER runner;
  std::string out = "stale";
  EXPECT_EQ(runner.run(sh_line("echo failed; exit 3"), out, 0), 0);
  EXPECT_EQ(out, "failed\n");
  // The status is there for the caller to judge, and is the last command's.
  EXPECT_EQ(runner.exit_status(), 3);
  EXPECT_EQ(runner.run(sh_line("exit 0"), out, 0), 0);
  EXPECT_EQ(runner.exit_status(), 0);
}

// The output is taken from the pipe once the command has ended: one that
// fills the pipe exactly must not lose its last bytes, and one that
// prints far more than the pipe holds must not be blocked for good, nor
// lose or reorder anything.
TEST(ShellRunner, OutputUpToAndBeyondThePipeArrivesWhole) {
  for (long lines : {65536L / 8, 400000L}) {
    SCOPED_TRACE(lines);
    SHELL_RUNNER runner;
    std::string out;
    // Numbered lines of 8 bytes each: "0000001\n" ...
    std::string script = "awk 'BEGIN { for (i = 1; i <= " +
                         std::to_string(lines) +
                         "; i++) printf \"%07d\\n\", i }'; echo end >&2";
    ASSERT_EQ(runner.run(sh_line(script), out, 120), 0);
    ASSERT_EQ(out.size(), static_cast<size_t>(lines) * 8 + 4);
    bool in_order = true;
    for (long i = 0; i < lines && in_order; ++i) {
      char want[24];
      snprintf(want, sizeof(want), "%07ld\n", i + 1);
      in_order = out.compare(static_cast<size_t>(i) * 8, 8, want) == 0;
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(out.substr(out.size() - 4), "end\n");
  }
}

// The values that once broke out of the shell's quotes reach the program
// byte for byte as one argument, and nothing they name is run, also in a
// locale where bytes 0x81 0x5C are one character.
TEST(ShellRunner, HostileValuesReachTheProgramAsOneArgument) {
  TEMP_SLOT slot;
  const std::string values[] = {
      "a \"b\" $c `d`\\e",
      "it's \"$HOME\"",
      "$(touch X)",
      "`touch X`",
      "\"; touch X; #",
      "\x81\\\"; touch X; #",
      "x\ny\tz",
      "ends in \\",
      "",
  };
  const char* locales[] = {"C", "zh_CN.GBK"};
  for (const char* locale : locales) {
    setenv("LC_ALL", locale, 1);
    for (const auto& v : values) {
      SCOPED_TRACE(locale + std::string(": ") + v);
      SHELL_RUNNER runner;
      std::string out;
      EXPECT_EQ(runner.run("printf \"[%s]\" \"" + vbm_quote(v) + "\"", out, 45),
                0);
      EXPECT_EQ(out, "[" + v + "]");
      EXPECT_EQ(slot.read("X"), "<missing>");
    }
  }
  unsetenv("LC_ALL");
}

// Under a double-byte locale, bash (the /bin/sh of several systems) takes
// 0x81 0x5C as one character, so the backslash that escapes the next quote
// is lost to it: the line that a shell used to read runs `touch X`.
TEST(ShellRunner, DoubleByteLocaleCannotChangeTheCommand) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  if (!setlocale(LC_CTYPE, "zh_CN.GBK")) {
    GTEST_SKIP() << "locale zh_CN.GBK is not installed (localedef -i zh_CN "
                    "-f GBK zh_CN.GBK)";
  }
  setlocale(LC_CTYPE, "C");
  TEMP_SLOT slot;
  const std::string value = "\x81\\\"; touch X; #";
  const std::string line = "printf \"[%s]\" \"" + vbm_quote(value) + "\"";
  setenv("LC_ALL", "zh_CN.GBK", 1);

  SHELL_RUNNER runner;
  std::string out;
  ASSERT_EQ(runner.run("bash -c \"" + vbm_quote(line) + "\"", out, 45), 0);
  ASSERT_NE(slot.read("X"), "<missing>")
      << "bash read the value safely; the case shows nothing here";
  ASSERT_EQ(unlink("X"), 0);

  EXPECT_EQ(runner.run(line, out, 45), 0);
  unsetenv("LC_ALL");
  EXPECT_EQ(out, "[" + value + "]");
  EXPECT_EQ(slot.read("X"), "<missing>");
}

TEST(SplitCommandLine, ReadsBackWhatTheTemplatesWrite) {
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  } cases[] = {
      {"VBoxManage -q list vms", {"VBoxManage", "-q", "list", "vms"}},
      {"VBoxManage -q showvminfo \"tavri_x\" --machinereadable ",
       {"VBoxManage", "-q", "showvminfo", "tavri_x", "--machinereadable"}},
      {"a  \t b", {"a", "b"}},
      {"p \"\" x\"y z\"w", {"p", "", "xy zw"}},
      {"p \"\\\"\\\\\\$\\`\"", {"p", "\"\\$`"}},
      // A backslash before anything else stays, as in the shell.
      {"p \"a\\b\\\"\"", {"p", "a\\b\""}},
      {"p \"#~*?[;|&<>(){}'\"", {"p", "#~*?[;|&<>(){}'"}},
      {"p a#b a~b a=b", {"p", "a#b", "a~b", "a=b"}},
      {"p \"line\nbreak\"", {"p", "line\nbreak"}},
      {"p \"\x81\\\\\\\"; x\"", {"p", "\x81\\\"; x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv;
    std::string why;
    EXPECT_TRUE(split_command_line(c.line, argv, why)) << why;
    EXPECT_EQ(argv, c.argv);
  }
}

// Any value (bytes 1 to 255) put into a template by vbm_quote reads back
// as itself, one argument.
TEST(SplitCommandLine, EveryQuotedValueReadsBackUnchanged) {
  std::mt19937 random(20261224);
  for (int i = 0; i < 2000; ++i) {
    std::string value(random() % 24, ' ');
    for (char& c : value) {
      // Mostly the characters that matter, some of every byte.
      const char special[] = "\"\\$`' ;\n\t\x81\x5c#*";
      c = random() % 2 ? special[random() % (sizeof(special) - 1)]
                       : static_cast<char>(1 + random() % 255);
    }
    SCOPED_TRACE(testing::PrintToString(value));
    std::vector<std::string> argv;
    std::string why;
    ASSERT_TRUE(split_command_line(
        "VBoxManage -q modifyvm \"" + vbm_quote(value) + "\" --x 1 ", argv,
        why))
        << why;
    ASSERT_EQ(argv, (std::vector<std::string>{"VBoxManage", "-q", "modifyvm",
                                              value, "--x", "1"}));
  }
}

TEST(SplitCommandLine, RefusesWhatAShellWouldReadOtherwise) {
  struct Case {
    std::string line;
    const char* why;
  } cases[] = {
      {"VBoxManage -q modifyvm \"x --cpus 2", "an unterminated quote"},
      {"p \"a\\\"", "an unterminated quote"},
      {"", "no program"},
      {"   ", "no program"},
      {std::string("p \"a\0b\"", 7), "a NUL byte"},
      {"p \"$HOME\"", "an unescaped '$' in quotes"},
      {"p \"`id`\"", "an unescaped '`' in quotes"},
      {"p 2;touch X", "the character ';' outside quotes"},
      {"p a|b", "the character '|' outside quotes"},
      {"p >x", "the character '>' outside quotes"},
      {"p $x", "the character '$' outside quotes"},
      {"p it's", "the character ''' outside quotes"},
      {"p a\\ b", "the character '\\' outside quotes"},
      {"p *", "the character '*' outside quotes"},
      {"p {a,b}", "the character '{' outside quotes"},
      {"p #x", "the character '#' outside quotes"},
      {"p ~/x", "the character '~' outside quotes"},
      {"p\nq", "a line break outside quotes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv;
    std::string why;
    EXPECT_FALSE(split_command_line(c.line, argv, why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(ShellRunner, ALineThatDoesNotReadBackIsRefusedUnrun) {
  TEMP_SLOT slot;
  SHELL_RUNNER runner;
  std::string out = "stale";
  LOG_CAPTURE log;
  EXPECT_EQ(runner.run("touch \"X", out, 45), ERR_INVALID_PARAMETER);
  auto lines = log.messages();
  EXPECT_EQ(out, "");
  EXPECT_EQ(slot.read("X"), "<missing>");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "Refused to run a command line with an unterminated quote: "
            "touch \"X");
}

TEST(ShellRunner, AProgramThatCannotStartIsAFailureNamingTheCommand) {
  TEMP_SLOT slot;
  slot.write("not_executable", "#!/bin/sh\necho ran\n");
  slot.write("no_interpreter", "echo ran\n");
  ASSERT_EQ(chmod("no_interpreter", 0755), 0);
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"orvane-no-such-program -q list vms",
       "Could not start orvane-no-such-program (No such file or directory): "
       "orvane-no-such-program -q list vms"},
      {"./not_executable x",
       "Could not start ./not_executable (Permission denied): "
       "./not_executable x"},
      {"./no_interpreter", "Could not start ./no_interpreter (Exec format "
                           "error): ./no_interpreter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SHELL_RUNNER runner;
    std::string out = "stale";
    LOG_CAPTURE log;
    EXPECT_EQ(runner.run(c.line, out, 45), ERR_EXEC);
    auto lines = log.messages();
    EXPECT_EQ(out, "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.message);
  }
}

// The program is found as the shell finds it, on the PATH of the moment:
// a place where it cannot run is passed over for a later one.
TEST(ShellRunner, FindsTheProgramOnTheCurrentPath) {
  TEMP_SLOT slot;
  slot.write("a/orvane-test-tool", "#!/bin/sh\necho a\n");
  slot.write("b/orvane-test-tool", "#!/bin/sh\necho b\n");
  slot.write("c/orvane-test-tool", "#!/bin/sh\necho c\n");
  ASSERT_EQ(chmod("b/orvane-test-tool", 0755), 0);
  ASSERT_EQ(chmod("c/orvane-test-tool", 0755), 0);
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  SHELL_RUNNER runner;
  std::string out;
  setenv("PATH", (slot.path + "/a:" + slot.path + "/nowhere:" + slot.path +
                  "/b:" + slot.path + "/c")
                     .c_str(),
         1);
  int first = runner.run("orvane-test-tool", out, 10);
  std::string first_out = out;
  setenv("PATH", (slot.path + "/c").c_str(), 1);
  int second = runner.run("orvane-test-tool", out, 10);
  std::string second_out = out;
  setenv("PATH", (slot.path + "/a").c_str(), 1);
  LOG_CAPTURE log;
  int third = runner.run("orvane-test-tool", out, 10);
  auto lines = log.messages();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(first_out, "b\n");
  EXPECT_EQ(second, 0);
  EXPECT_EQ(second_out, "c\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(third, ERR_EXEC);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Could not start orvane-test-tool (Permission denied): "
                      "orvane-test-tool");
}

TEST(ShellRunner, ACommandKilledByASignalIsAFailureNamingTheCommand) {
  SHELL_RUNNER runner;
  std::string out;
  const std::string line = sh_line("echo dying; kill -SEGV $$");
  LOG_CAPTURE log;
  EXPECT_EQ(runner.run(line, out, 45), ERR_CAUGHT_SIGNAL);
  auto lines = log.messages();
  EXPECT_EQ(out, "dying\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Command killed by signal " + std::to_string(SIGSEGV) +
                          " (" + strsignal(SIGSEGV) + "): " + line);
}

TEST(ShellRunner, TimeoutKillsTheWholeProcessGroup) {
  TEMP_SLOT slot;
  SHELL_RUNNER runner;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild would live far longer than gone_soon() waits, so only
  // the group's kill can end it in time.
  int rc = runner.run(
      sh_line("echo started; (sleep 3600 & echo $! > pid; wait)"), out, 1);
  EXPECT_EQ(rc, ERR_TIMEOUT);
  EXPECT_LT(seconds_since(t0), 30.0);
  EXPECT_EQ(out, "started\n");
  int pid = read_pid(slot.path + "/pid");
  ASSERT_GT(pid, 0);
  bool gone = gone_soon(pid);
  if (!gone) kill(pid, SIGKILL);
  EXPECT_TRUE(gone);  // the grandchild went with the group
}

// Like a front end that leaves its VM process running with our pipe: the
// call ends with the command.
TEST(ShellRunner, ALeftBehindChildHoldingThePipeDoesNotHangTheCall) {
  TEMP_SLOT slot;
  SHELL_RUNNER runner;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.run(sh_line("echo done; (sleep 60; echo late) & "
                               "echo $! > pid"),
                       out, 0),
            0);
  double took = seconds_since(t0);
  int pid = read_pid(slot.path + "/pid");
  if (pid > 0) kill(pid, SIGKILL);
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(out, "done\n");
}

// Two ways a command can escape the watch on its pipe: it closes its
// output and goes on running, or it leaves behind a child that keeps
// writing to the pipe. Neither may outlast the timeout, nor, for the
// second, the command itself.
TEST(ShellRunner, TimeoutHoldsAfterTheCommandClosesItsOutput) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run(sh_line("echo closing; exec >/dev/null 2>&1; sleep 60"),
                       out, 1),
            ERR_TIMEOUT);
  EXPECT_EQ(out, "closing\n");
}

// The close of its output is not the end of the command: its exit status
// is still waited for.
TEST(ShellRunner, ACommandThatClosesItsOutputEarlyIsWaitedFor) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run(sh_line("echo closing; exec >/dev/null 2>&1; "
                               "sleep 0.5; exit 7"),
                       out, 60),
            0);
  EXPECT_EQ(out, "closing\n");
  EXPECT_EQ(runner.exit_status(), 7);
}

TEST(ShellRunner, AChattyLeftBehindChildDoesNotHoldTheCall) {
  TEMP_SLOT slot;
  SHELL_RUNNER runner;
  std::string out;
  // Writes all the time, so the pipe never goes quiet.
  int rc = runner.run(
      sh_line("(while :; do echo x; done) & echo $! > pid; echo done"), out,
      60);
  int pid = read_pid(slot.path + "/pid");
  if (pid > 0) kill(pid, SIGKILL);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("done\n"), std::string::npos);
}

TEST(ShellRunner, EndsWithTheCommandAlsoWhenChildrenAreReapedForUs) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  TEMP_SLOT slot;
  SHELL_RUNNER runner;
  std::string out, out2;
  int rc = runner.run("echo hi", out, 30);
  // Gone before it is watched, while a child it left holds the pipe.
  int rc2 = runner.run(sh_line("echo done; (sleep 60) & echo $! > pid"), out2,
                       30);
  sigaction(SIGCHLD, &old, nullptr);
  int pid = read_pid(slot.path + "/pid");
  if (pid > 0) kill(pid, SIGKILL);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(out2, "done\n");
}

TEST(ShellRunner, CommandReadsNothingFromOurStandardInput) {
  SHELL_RUNNER runner;
  std::string out;
  EXPECT_EQ(runner.run(sh_line("cat; echo end"), out, 10), 0);
  EXPECT_EQ(out, "end\n");
}

TEST(ShellRunner, MessagesInCLocaleKeepingCharacterType) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  unsetenv("LC_CTYPE");
  SHELL_RUNNER runner;
  std::string out;
  const std::string line =
      sh_line("echo \"[$LC_ALL][$LANGUAGE][$LC_MESSAGES][$LC_CTYPE]\"");
  EXPECT_EQ(runner.run(line, out, 10), 0);
  EXPECT_EQ(out, "[][][C][de_DE.UTF-8]\n");
  // The same runner follows later changes of the environment (PATH and
  // VBOX_USER_HOME are set after the first command).
  unsetenv("LC_ALL");
  unsetenv("LANGUAGE");
  EXPECT_EQ(runner.run(line, out, 10), 0);
  EXPECT_EQ(out, "[][][C][]\n");
  const std::string added = sh_line("echo \"[$ORVANE_RUNNER_TEST]\"");
  setenv("ORVANE_RUNNER_TEST", "later", 1);
  EXPECT_EQ(runner.run(added, out, 10), 0);
  EXPECT_EQ(out, "[later]\n");
  unsetenv("ORVANE_RUNNER_TEST");
  EXPECT_EQ(runner.run(added, out, 10), 0);
  EXPECT_EQ(out, "[]\n");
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
  EXPECT_EQ(runner.run("printf \"%s\" \"/Users/Jos\xc3\xa9/slots/1\"", out, 10),
            0);
  EXPECT_EQ(out, "/Users/Jos\xc3\xa9/slots/1");
}

}  // namespace
