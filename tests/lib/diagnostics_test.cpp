// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

// The module is set up once per process and redirects the process's own
// standard streams, so every case runs in a forked child. The child starts
// in a fresh directory with its standard output and error pointed at
// orig_stdout.txt and orig_stderr.txt there, which leaves the test runner's
// streams alone and shows what went where.

namespace {

// Tests the diagnostics module by two kinds of evidence: the string a child's body returns, and
// the files the child leaves in the test directory. A test plants its input files, run_child forks
// and runs the body, and the string comes back through a pipe together with the wait status. State
// inside the process, such as flags, return codes and handlers, has to travel in that string,
// because it is gone once the child exits. The log files are read by the parent afterwards, when
// the child has flushed its streams. Expectations stay in the parent: a failure recorded in the
// child's copy of the test framework would not fail the test.
struct ChildResult {
  int status = -1;   // raw waitpid status
  std::string text;  // what the child's body returned
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "diag_test_XXXXXX").string();
    // mkdtemp replaces the six X characters in the string's own buffer, so dir_ can take the name
    // only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Contents of a file in the test directory; "<missing>" if there is none.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  // Runs `body` in a child process in the test directory and returns its
  // exit status and the text the body returned (empty if it did not return).
  ChildResult run_child(const std::function<std::string()>& body) const {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Whatever the runner still holds in its stdio buffers would be copied by fork. The child's
    // own flush would then write it to orig_stdout.txt and spoil the tests that compare that file.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      alarm(30);  // a hung child must not hang the suite
      int out = open(path("orig_stdout.txt").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(path("orig_stderr.txt").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
          chdir(dir_.c_str()) != 0) {
        // _exit skips the exit handlers and static destructors inherited from the test runner.
        // Code 99 means the child could not be prepared, 98 that its text was not written in full,
        // and 0 that the body returned and its text was sent.
        _exit(99);
      }
      close(out);
      close(err);
      std::string text = body();
      // _exit does not flush stdio, so text that printf still holds for a log file would be lost
      // without this call.
      fflush(nullptr);
      // The :: is needed because the fixture's own write() hides the system call.
      ssize_t n = ::write(fds[1], text.data(), text.size());
      _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 98);
    }
    // The parent has to give up its copy of the write end, or the read loop below would not see
    // end of file after the child is gone. Reading up to that point before waitpid also means that
    // a text larger than the pipe's capacity cannot leave both processes waiting for each other.
    close(fds[1]);
    ChildResult result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.text.append(buf, n);
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
  }

  std::string dir_;
};

// A child ended by a signal does not match, whatever code is asked for, since WIFEXITED is false
// for it.
bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// "[<asctime>] TRACE: <message>\n", e.g. "[Wed Jun 30 21:49:08 1993] ...".
bool is_trace_line(const std::string& line, const std::string& message) {
  const std::string tail = "] TRACE: " + message + "\n";
  if (line.size() != 1 + 24 + tail.size() || line[0] != '[' ||
      line.compare(25, std::string::npos, tail) != 0) {
    return false;
  }
  struct tm tm;
  const std::string when = line.substr(1, 24);
  // strptime returns the first character it did not use, so the time is accepted if the format
  // consumed all 24 characters.
  const char* end = strptime(when.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  return end != nullptr && *end == '\0';
}

// The crash report that follows the signal's line: a header naming the
// process and a non-zero number of frames, the frames, "\nExiting...\n".
bool is_crash_report(const std::string& text, pid_t pid) {
  const std::string head =
      "\nStack trace of process " + std::to_string(pid) + " (";
  const std::string end = "\n\nExiting...\n";
  if (text.compare(0, head.size(), head) != 0 || text.size() < end.size() ||
      text.compare(text.size() - end.size(), end.size(), end) != 0) {
    return false;
  }
  int frames = 0;
  char close = 0;
  // Both conversions must succeed: "12 frames)" gives 12 and the bracket. A text that breaks off
  // after the number gives one conversion and is refused.
  return sscanf(text.c_str() + head.size(), "%d frames%c", &frames, &close) ==
             2 &&
         frames > 0 && close == ')';
}

}  // namespace

// Flag set ~0 asks for every flag at once, and 4647 is 0x1227: the 0x227 that was passed plus the
// bit 0x1000, which tavri_init_diagnostics adds. While the module is set up, both entry points
// answer -178. After tavri_finish_diag a new set-up is accepted, and since it appends, the line
// logged before it is still in stderr.txt.
TEST_F(DiagnosticsTest, DriverSetUpAppendsStderrOnlyAndRefusesASecondSetUp) {
  ChildResult r = run_child([] {
    std::string s;
    s += "init=" + std::to_string(tavri_init_diagnostics(0x227));
    s += " flags=" + std::to_string(diagnostics_is_flag_set(~0));
    s += " again=" + std::to_string(tavri_init_diagnostics(0x227));
    s += " init2=" +
         std::to_string(diagnostics_init(0x1227, "stdout", "stderr"));
    fprintf(stderr, "to the log\n");
    printf("to stdout\n");
    s += " finish=" + std::to_string(tavri_finish_diag());
    s += " is=" + std::to_string(diagnostics_is_initialized());
    s += " after_finish=" + std::to_string(tavri_init_diagnostics(0x227));
    s += " is=" + std::to_string(diagnostics_is_initialized());
    return s;
  });
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.text,
            "init=0 flags=4647 again=-178 init2=-178 finish=0 is=0 "
            "after_finish=0 is=1");
  EXPECT_EQ(read("stderr.txt"), "to the log\n");
  EXPECT_EQ(read("stdout.txt"), "<missing>");
  EXPECT_EQ(read("orig_stdout.txt"), "to stdout\n");
  EXPECT_EQ(read("orig_stderr.txt"), "");
}

TEST_F(DiagnosticsTest, ConflictingFlagsTouchNothingAndAllowALaterSetUp) {
  // 0xA0 joins the bits 0x20 and 0x80, 0x140 joins 0x40 and 0x100, and 0x1E0 holds both pairs.
  // 0x12A7 is the driver's 0x1227 with 0x80 added, which completes the first pair.
  for (int bad : {0xA0, 0x140, 0x1E0, 0x12A7}) {
    SCOPED_TRACE(bad);
    ChildResult r = run_child([bad] {
      std::string s = std::to_string(diagnostics_init(bad, "stdout", "stderr"));
      s += " is=" + std::to_string(diagnostics_is_initialized());
      fprintf(stderr, "unredirected\n");
      // A refused call must leave the module as if it had not been called, so a second attempt
      // with valid flags returns 0 and not the -178 of a repeated set-up. Flags 0 redirect
      // nothing, which is why both log files are still missing afterwards.
      s += " retry=" + std::to_string(diagnostics_init(0, "stdout", "stderr"));
      return s;
    });
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.text, "-178 is=0 retry=0");
    EXPECT_EQ(read("stderr.txt"), "<missing>");
    EXPECT_EQ(read("stdout.txt"), "<missing>");
    EXPECT_EQ(read("orig_stderr.txt"), "unredirected\n");
  }
}

TEST_F(DiagnosticsTest, RedirectionAppendsTruncatesAndArchives) {
  struct Case {
    int flags;
    bool use_stdout;
    const char* log;      // expected log afterwards
    const char* archive;  // expected archive afterwards
  };
  // Archiving copies the log and does not move it: together with appending, the old line ends up
  // in the archive and also stays at the start of the log. With overwriting, the archive is the
  // one place that keeps it. Without an archive flag no .old file appears.
  const Case cases[] = {
      {DIAG_REDIRECT_STDERR, false, "previous run\nnew\n", "<missing>"},
      {DIAG_REDIRECT_STDERR_OVERWRITE, false, "new\n", "<missing>"},
      {DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE, false, "new\n",
       "previous run\n"},
      {DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDERR, false,
       "previous run\nnew\n", "previous run\n"},
      {DIAG_REDIRECT_STDOUT, true, "previous run\nnew\n", "<missing>"},
      {DIAG_REDIRECT_STDOUT_OVERWRITE, true, "new\n", "<missing>"},
      {DIAG_ARCHIVE_STDOUT | DIAG_REDIRECT_STDOUT_OVERWRITE, true, "new\n",
       "previous run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string prefix = c.use_stdout ? "out" : "err";
    // The cases share one directory, so the log is put back to its old content and the archive of
    // the case before is removed. A leftover .old file would fail the cases that expect
    // "<missing>".
    write(prefix + ".txt", "previous run\n");
    std::filesystem::remove(path(prefix + ".old"));
    ChildResult r = run_child([&c] {
      int rc = diagnostics_init(c.flags, "out", "err");
      fprintf(c.use_stdout ? stdout : stderr, "new\n");
      return std::to_string(rc);
    });
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.text, "0");
    EXPECT_EQ(read(prefix + ".txt"), c.log);
    EXPECT_EQ(read(prefix + ".old"), c.archive);
    EXPECT_EQ(read(c.use_stdout ? "orig_stdout.txt" : "orig_stderr.txt"), "");
  }
}

TEST_F(DiagnosticsTest, PerUserLogFilesGoUnderHomeOrStayHereWithoutHome) {
  // The TAVRI directory below this one is left out on purpose: set-up has to create it before the
  // log can be opened there.
  std::filesystem::create_directories(path("home/Library/Application Support"));
  const std::string home = path("home");
  ChildResult r = run_child([&home] {
    // HOME is changed in the child alone, so the runner and the second child below keep their own
    // environment.
    setenv("HOME", home.c_str(), 1);
    int rc = diagnostics_init(DIAG_PER_USER_LOG_FILES | DIAG_REDIRECT_STDERR,
                              "stdout", "stderr");
    fprintf(stderr, "per user\n");
    return std::to_string(rc);
  });
  EXPECT_EQ(r.text, "0");
  EXPECT_EQ(read("home/Library/Application Support/TAVRI/stderr.txt"),
            "per user\n");
  // This has to be checked before the second child runs, because that one creates stderr.txt in
  // this same directory.
  EXPECT_EQ(read("stderr.txt"), "<missing>");

  r = run_child([] {
    unsetenv("HOME");
    int rc = diagnostics_init(DIAG_PER_USER_LOG_FILES | DIAG_REDIRECT_STDERR,
                              "stdout", "stderr");
    fprintf(stderr, "no home\n");
    return std::to_string(rc);
  });
  EXPECT_EQ(r.text, "0");
  EXPECT_EQ(read("stderr.txt"), "no home\n");
}

// Set-up stops at the stream that fails and returns -108. The steps after redirection do not
// happen: init_data.xml is planted and asked for, yet the directory stays empty, and SIGSEGV keeps
// its handler. The redirection of stderr made before the failure is not undone, so later lines
// still go to stderr.txt, while stdout stays with the original file.
TEST_F(DiagnosticsTest, UnopenableLogKeepsTheStreamWhereItWas) {
  // stderr is redirected first, then stdout fails.
  std::filesystem::create_directory(path("stdout.txt"));
  write("init_data.xml", "<tavri_dir>/somewhere</tavri_dir>\n");
  ChildResult r = run_child([] {
    std::string s = std::to_string(diagnostics_init(
        DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT | DIAG_CLIENT_APPLICATION,
        "stdout", "stderr"));
    s += " is=" + std::to_string(diagnostics_is_initialized());
    s += " dir='" + std::string(diagnostics_get_tavri_dir()) + "'";
    struct sigaction action;
    sigaction(SIGSEGV, nullptr, &action);
    s += action.sa_handler == tavri_catch_signal ? " segv=caught"
                                                 : " segv=untouched";
    fprintf(stderr, "err line\n");
    printf("out line\n");
    return s;
  });
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.text, "-108 is=0 dir='' segv=untouched");
  EXPECT_EQ(read("stderr.txt"), "err line\n");
  EXPECT_EQ(read("orig_stdout.txt"), "out line\n");
}

// A client may start the task with a standard stream closed: the log then
// opens on that very descriptor, which must stay the stream's (and reach
// child processes), not be closed and handed to the next file opened.
TEST_F(DiagnosticsTest, ClosedStandardStreamIsRedirectedToo) {
  struct Case {
    int fd;
    int flag;
    const char* log;
  };
  const Case cases[] = {
      {2, DIAG_REDIRECT_STDERR, "stderr.txt"},
      {2, DIAG_REDIRECT_STDERR_OVERWRITE, "stderr.txt"},
      {1, DIAG_REDIRECT_STDOUT, "stdout.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    std::filesystem::remove(path(c.log));
    std::filesystem::remove(path("later.txt"));
    ChildResult r = run_child([&c] {
      // open() returns the lowest free descriptor, so with this one closed the log file itself
      // lands on 1 or 2.
      close(c.fd);
      int rc = diagnostics_init(c.flag, "stdout", "stderr");
      // This file is the probe: had set-up left the stream's descriptor free, later.txt would take
      // it and receive the "logged" line.
      int later = open("later.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      FILE* stream = c.fd == 2 ? stderr : stdout;
      fprintf(stream, "logged\n");
      fflush(stream);
      // The result is -1 if the descriptor is closed and 1 if it would be closed on exec. The
      // expected 0 means that a program started by the task inherits the log.
      int fd_flags = fcntl(c.fd, F_GETFD);
      close(later);
      return std::to_string(rc) + " cloexec=" +
             std::to_string(fd_flags < 0 ? -1 : fd_flags & FD_CLOEXEC);
    });
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.text, "0 cloexec=0");
    EXPECT_EQ(read(c.log), "logged\n");
    EXPECT_EQ(read("later.txt"), "");
  }
}

TEST_F(DiagnosticsTest, InitDataItemsAreReadEarly) {
  struct Case {
    const char* name;
    int flags;
    const char* init_data;  // null: no file
    const char* expected;
  };
  const std::string proxy_lines =
      "<proxy_info>\n"
      "    <use_http_proxy/>\n"
      "    <http_server_name>proxy.example.org</http_server_name>\n"
      "    <http_server_port>8080</http_server_port>\n"
      "</proxy_info>\n";
  const std::string with_proxy = "<app_init_data>\n"
                                 "<tavri_dir>/var/lib/tavri &amp; co</tavri_dir>\n"
                                 "<symstore>http://sym.example.org/</symstore>\n" +
                                 proxy_lines + "</app_init_data>\n";
  // Server name and port are present but <use_http_proxy/> is not, so neither is reported.
  const std::string no_proxy_flag =
      "<app_init_data>\n<tavri_dir>/var/lib/tavri</tavri_dir>\n"
      "<http_server_name>proxy.example.org</http_server_name>\n"
      "<http_server_port>8080</http_server_port>\n</app_init_data>\n";
  const std::string after_end =
      "<app_init_data>\n<tavri_dir>/a</tavri_dir>\n</app_init_data>\n"
      "<symstore>late</symstore>\n<use_http_proxy/>\n";
  // 0x1F90 is 4096 + 3840 + 144 = 8080. This text also lacks the <app_init_data> wrapper, so the
  // items are found without an opening tag.
  const std::string hex_port =
      "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
      "<http_server_port>0x1F90</http_server_port>\n";
  const Case cases[] = {
      {"proxy", DIAG_CLIENT_APPLICATION, with_proxy.c_str(),
       "dir=/var/lib/tavri & co sym=http://sym.example.org/ "
       "proxy=proxy.example.org:8080 on=1 install="},
      {"no proxy flag", DIAG_CLIENT_APPLICATION, no_proxy_flag.c_str(),
       "dir=/var/lib/tavri sym= proxy= on=0 install="},
      {"stops at end tag", DIAG_CLIENT_APPLICATION, after_end.c_str(),
       "dir=/a sym= proxy= on=0 install="},
      {"port in any base", DIAG_CLIENT_APPLICATION, hex_port.c_str(),
       "dir= sym= proxy=p:8080 on=1 install="},
      {"missing file", DIAG_CLIENT_APPLICATION, nullptr,
       "dir= sym= proxy= on=0 install="},
      {"not a client application", 0, with_proxy.c_str(),
       "dir= sym= proxy= on=0 install="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "missing file" case would read the data of the case before it.
    std::filesystem::remove(path("init_data.xml"));
    if (c.init_data != nullptr) write("init_data.xml", c.init_data);
    ChildResult r = run_child([&c] {
      int rc = diagnostics_init(c.flags, "stdout", "stderr");
      // The return code shows up in the text if it is not 0. The expected strings carry none, so a
      // missing init_data.xml counts as a successful set-up with empty values.
      std::string s = rc == 0 ? "" : "rc=" + std::to_string(rc) + " ";
      s += "dir=" + std::string(diagnostics_get_tavri_dir());
      s += " sym=" + std::string(diagnostics_get_symstore());
      s += " proxy=" + std::string(diagnostics_get_proxy());
      s += " on=" + std::to_string(diagnostics_is_proxy_enabled());
      s += " install=" + std::string(diagnostics_get_tavri_install_dir());
      return s;
    });
    EXPECT_EQ(r.text, c.expected);
  }
}

// Emptiness matters to the setter, not to set-up: the value from init_data.xml replaces "before",
// which was already there, while the later call with "after" finds a value and changes nothing.
TEST_F(DiagnosticsTest, SymstoreIsOnlySetWhileEmpty) {
  write("init_data.xml", "<symstore>from init data</symstore>\n");
  ChildResult r = run_child([] {
    diagnostics_set_symstore("before");
    std::string s = diagnostics_get_symstore();
    diagnostics_init(DIAG_CLIENT_APPLICATION, "stdout", "stderr");
    diagnostics_set_symstore("after");
    s += "|" + std::string(diagnostics_get_symstore());
    return s;
  });
  EXPECT_EQ(r.text, "before|from init data");
}

TEST_F(DiagnosticsTest, TraceWritesATimeStampedLineWhereTheFlagsSay) {
  struct Case {
    int flags;
    bool in_stderr;
    bool in_stdout;
  };
  const Case cases[] = {
      {0, false, false},
      {DIAG_TRACE_TO_STDERR, true, false},
      {DIAG_TRACE_TO_STDOUT, false, true},
      {DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ChildResult r = run_child([&c] {
      // Overwriting both logs gives every case empty files, which is_trace_line needs because it
      // accepts a file of exactly one line.
      diagnostics_init(c.flags | DIAG_REDIRECT_STDERR_OVERWRITE |
                           DIAG_REDIRECT_STDOUT_OVERWRITE,
                       "stdout", "stderr");
      tavri_trace("step %d of %s", 42, "x");
      return std::string();
    });
    EXPECT_TRUE(exited_with(r.status, 0));
    const std::string err = read("stderr.txt");
    const std::string out = read("stdout.txt");
    EXPECT_EQ(is_trace_line(err, "step 42 of x"), c.in_stderr) << err;
    EXPECT_EQ(is_trace_line(out, "step 42 of x"), c.in_stdout) << out;
    // A false is_trace_line could also mean a damaged line, so the stream that was not asked for
    // must be empty.
    if (!c.in_stderr) {
      EXPECT_EQ(err, "");
    }
    if (!c.in_stdout) {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(DiagnosticsTest, TraceCutsALongMessage) {
  ChildResult r = run_child([] {
    diagnostics_init(DIAG_TRACE_TO_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE,
                     "stdout", "stderr");
    tavri_trace("%s", std::string(10000, 'm').c_str());
    return std::string();
  });
  const std::string err = read("stderr.txt");
  size_t start = err.find("TRACE: ") + 7;
  // Of the 10000 characters 4095 remain, and the newline is added after the cut, so even a cut
  // message ends its line.
  EXPECT_EQ(err.substr(start), std::string(4095, 'm') + "\n");
}

TEST_F(DiagnosticsTest, CyclingStartsAFreshLogOnceTheCountPassesTheLimit) {
  write("stderr.txt", std::string(100, 'a'));
  ChildResult r = run_child([this] {
    std::string s;
    diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR, "stdout",
                     "stderr");
    // The first limit is for stdout and the second for stderr. The planted 100 bytes stay within
    // 120. The trace line adds 36, which makes 136, so the second call cycles and the third finds
    // a fresh log. The calls return 0 whether or not they cycle, so it is the files that show what
    // happened.
    diagnostics_set_max_file_sizes(0, 120);
    // The size at set-up counts, but 100 bytes are within the limit.
    s += std::to_string(diagnostics_cycle_logs());
    s += " old=" + read("stderr.old");
    tavri_trace("x");  // about 40 more bytes
    s += " cycle=" + std::to_string(diagnostics_cycle_logs());
    fprintf(stderr, "after\n");
    s += " again=" + std::to_string(diagnostics_cycle_logs());
    return s;
  });
  EXPECT_EQ(r.text, "0 old=<missing> cycle=0 again=0");
  const std::string old = read("stderr.old");
  EXPECT_EQ(old.substr(0, 100), std::string(100, 'a'));
  EXPECT_NE(old.find("] TRACE: x\n"), std::string::npos);
  EXPECT_EQ(read("stderr.txt"), "after\n");
}

TEST_F(DiagnosticsTest, CyclingStdoutKeepsWhatWasStillBuffered) {
  ChildResult r = run_child([] {
    diagnostics_init(DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDOUT, "stdout",
                     "stderr");
    diagnostics_set_max_file_sizes(10, 0);
    // Output to a file waits in the stdio buffer, so these bytes may not be on disk when the logs
    // are cycled. They must end up in stdout.old ahead of the trace line, neither lost nor carried
    // into the new log. The trace line alone has 35 bytes, past the limit of 10.
    printf("buffered\n");
    tavri_trace("t");
    std::string s = std::to_string(diagnostics_cycle_logs());
    printf("fresh\n");
    return s;
  });
  EXPECT_EQ(r.text, "0");
  const std::string old = read("stdout.old");
  EXPECT_EQ(old.substr(0, 9), "buffered\n");
  EXPECT_NE(old.find("] TRACE: t\n"), std::string::npos);
  EXPECT_EQ(read("stdout.txt"), "fresh\n");
}

TEST_F(DiagnosticsTest, CyclingKeepsTheLogWhenItCannotBeArchived) {
  // A directory in the archive's place makes the archiving fail. The call then reports an error,
  // and the stream must go on in the same stderr.txt with the earlier lines still there.
  std::filesystem::create_directory(path("stderr.old"));
  ChildResult r = run_child([] {
    diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR, "stdout",
                     "stderr");
    diagnostics_set_max_file_sizes(0, 1);
    fprintf(stderr, "keep me\n");
    tavri_trace("t");
    int rc = diagnostics_cycle_logs();
    fprintf(stderr, "still here\n");
    return std::to_string(rc);
  });
  EXPECT_NE(r.text, "0");
  const std::string log = read("stderr.txt");
  EXPECT_EQ(log.substr(0, 8), "keep me\n");
  EXPECT_NE(log.find("still here\n"), std::string::npos);
}

namespace {

void write_to_unmapped_page() {
  // A page without access rights makes the store below a real fault, unlike raise(). A handler
  // that returned from it would run into the same store again, so it has to end the process. The
  // volatile access keeps the compiler from dropping a store whose result is not used.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
  *static_cast<volatile char*>(page) = 1;
}

}  // namespace

TEST_F(DiagnosticsTest, CrashSignalsWriteTheirLineAReportAndExit) {
  struct Case {
    const char* line;
    std::function<void()> crash;
    int exit_code;  // 0: leave the default
  };
  const std::string unknown =
      "unknown signal " + std::to_string(SIGUSR1) + "\n";
  // Most cases deliver a real signal; SIGINT and SIGUSR1 are passed straight to
  // tavri_catch_signal, which needs no installed handler. SIGUSR1 stands for a number without a
  // text of its own. The last case repeats SIGSEGV to show that set_signal_exit_code replaces the
  // default code 193 by 77.
  const Case cases[] = {
      {"SIGSEGV: segmentation violation\n", write_to_unmapped_page, 0},
      {"SIGABRT: abort called\n", [] { abort(); }, 0},
      {"SIGILL: illegal instruction\n", [] { raise(SIGILL); }, 0},
      {"SIGBUS: bus error\n", [] { raise(SIGBUS); }, 0},
      {"SIGSYS: system call given invalid argument\n", [] { raise(SIGSYS); },
       0},
      {"SIGINT: interrupt program\n", [] { tavri_catch_signal(SIGINT); }, 0},
      {unknown.c_str(), [] { tavri_catch_signal(SIGUSR1); }, 0},
      {"SIGSEGV: segmentation violation\n", [] { raise(SIGSEGV); }, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Set-up with 0x227 appends, so the report of the case before would otherwise come first in
    // the log.
    std::filesystem::remove(path("stderr.txt"));
    ChildResult r = run_child([&c] {
      tavri_init_diagnostics(0x227);
      if (c.exit_code != 0) set_signal_exit_code(c.exit_code);
      // The parent does not learn the child's process id from run_child, so the child logs it, and
      // the report's header is later checked against it.
      fprintf(stderr, "before %d\n", static_cast<int>(getpid()));
      c.crash();
      return std::string("survived");
    });
    EXPECT_TRUE(exited_with(r.status, c.exit_code ? c.exit_code : 193))
        << "status " << r.status;
    // Had the crash function returned, the text would be "survived". An empty text shows that the
    // process ended inside the handler.
    EXPECT_EQ(r.text, "");
    const std::string log = read("stderr.txt");
    int pid = 0;
    ASSERT_EQ(sscanf(log.c_str(), "before %d", &pid), 1) << log;
    const std::string head =
        "before " + std::to_string(pid) + "\n" + c.line;
    ASSERT_EQ(log.substr(0, head.size()), head) << log;
    EXPECT_TRUE(is_crash_report(log.substr(head.size()), pid)) << log;
  }
}

TEST_F(DiagnosticsTest, BrokenPipeAndHangupAreLoggedAndTheProcessGoesOn) {
  ChildResult r = run_child([] {
    tavri_init_diagnostics(0x227);
    int fds[2];
    if (pipe(fds) != 0) return std::string("no pipe");
    close(fds[0]);
    // Cleared so that EPIPE must come from the write below. That write returns at all because the
    // handler for SIGPIPE returns.
    errno = 0;
    ssize_t n = ::write(fds[1], "x", 1);
    std::string s = "write=" + std::to_string(n) +
                    (errno == EPIPE ? " EPIPE" : " other errno");
    tavri_catch_signal(SIGHUP);
    PrintBacktrace();  // also used outside a signal, and returns
    fprintf(stderr, "continued\n");
    return s;
  });
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.text, "write=-1 EPIPE");
  const std::string log = read("stderr.txt");
  // The SIGHUP line follows the SIGPIPE line directly, so a broken pipe adds no stack trace. The
  // missing "Exiting" further down shows that PrintBacktrace does not write the closing line of a
  // crash report.
  const std::string head =
      "SIGPIPE: write on a pipe with no reader\n"
      "SIGHUP: terminal line hangup\n"
      "\nStack trace of process ";
  EXPECT_EQ(log.substr(0, head.size()), head) << log;
  EXPECT_EQ(log.substr(log.size() - 10), "continued\n");
  EXPECT_EQ(log.find("Exiting"), std::string::npos);
}

TEST_F(DiagnosticsTest, BrokenPipeOnStderrItselfDoesNotLoopForEver) {
  ChildResult r = run_child([] {
    tavri_init_diagnostics(0);  // handlers only; stderr stays a pipe
    int err[2], other[2];
    if (pipe(err) != 0 || pipe(other) != 0) return std::string("no pipe");
    close(err[0]);
    // Standard error is now a pipe without a reader. A handler that writes its line there breaks
    // this pipe as well and raises SIGPIPE again from within its own work. The second write shows
    // that the process still copes after the first round.
    dup2(err[1], 2);
    close(other[0]);
    ssize_t first = ::write(other[1], "x", 1);
    ssize_t second = ::write(other[1], "x", 1);
    return std::to_string(first) + " " + std::to_string(second);
  });
  EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status;
  EXPECT_EQ(r.text, "-1 -1");
}

TEST_F(DiagnosticsTest, InstallingLeavesIgnoredSignalsAndKeepsMaskAndFlags) {
  ChildResult r = run_child([] {
    // An ignored signal is a choice made by whoever started the process, and the normal
    // installation has to respect it. The forced call at the end replaces it all the same.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction before;
    memset(&before, 0, sizeof before);
    before.sa_handler = SIG_DFL;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR2);
    // SIGBUS starts with the default action but with a mask and two flags of its own, to tell what
    // installation preserves from what it must change.
    before.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGBUS, &before, nullptr);

    tavri_install_signal_handlers();
    std::string s;
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    s += now.sa_handler == SIG_IGN ? "pipe=ignored" : "pipe=changed";
    sigaction(SIGSEGV, nullptr, &now);
    s += now.sa_handler == tavri_catch_signal ? " segv=caught" : " segv=?";
    sigaction(SIGBUS, nullptr, &now);
    s += now.sa_handler == tavri_catch_signal ? " bus=caught" : " bus=?";
    s += sigismember(&now.sa_mask, SIGUSR2) ? " mask=kept" : " mask=lost";
    s += (now.sa_flags & SA_RESTART) ? " restart=kept" : " restart=lost";
    // tavri_catch_signal is called with the signal number alone, while SA_SIGINFO selects the form
    // of handler with three arguments. The flag therefore has to go, whereas SA_RESTART and the
    // mask remain.
    s += (now.sa_flags & SA_SIGINFO) ? " siginfo=set" : " siginfo=clear";

    s += " force=" +
         std::to_string(tavri_set_signal_handler_force(SIGPIPE,
                                                       tavri_catch_signal));
    sigaction(SIGPIPE, nullptr, &now);
    s += now.sa_handler == tavri_catch_signal ? " pipe=caught" : " pipe=?";
    return s;
  });
  EXPECT_EQ(r.text,
            "pipe=ignored segv=caught bus=caught mask=kept restart=kept "
            "siginfo=clear force=0 pipe=caught");
}
