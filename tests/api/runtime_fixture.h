// SPDX-License-Identifier: LGPL-3.0-or-later
// Test support for the runtime: a fresh slot directory per test (the
// current directory while the test runs), the runtime's standard error
// captured in the slot's stderr.txt, a virtual clock, and the client's view
// of the shared-memory block. The timer thread is normally not started:
// tests run its ticks themselves with tick(), which makes tick counts exact.
#ifndef TESTS_API_RUNTIME_FIXTURE_H_
#define TESTS_API_RUNTIME_FIXTURE_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "api/runtime_state.h"
#include "api/tavri_api.h"
#include "lib/diagnostics.h"
#include "lib/time_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
// The runtime sends standard error to the slot's stderr.txt; sanitizer
// reports must still reach the real standard error.
namespace {
struct SanitizerReportsToRealStderr {
  SanitizerReportsToRealStderr() {
    static int fd = fcntl(2, F_DUPFD_CLOEXEC, 100);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<long>(fd)));
  }
} sanitizer_reports_to_real_stderr;
}  // namespace
#endif

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvane_runtime_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    fflush(stderr);
    saved_stderr_ = dup(2);
    test_set_clock(&clock_);
  }

  void TearDown() override {
    tavri_runtime::test_reset_runtime();
    if (client_) munmap(client_, sizeof(SHARED_MEM));
    client_ = nullptr;
    diagnostics_finish();
    fflush(stderr);
    dup2(saved_stderr_, 2);
    close(saved_stderr_);
    if (HasFailure()) printf("stderr.txt:\n%s\n", log().c_str());
    test_set_clock(nullptr);
    (void)!chdir(old_cwd_.c_str());
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }

  // Writes init_data.xml with `body` inside the root element.
  static void write_init_data(const std::string& body) {
    write_file("init_data.xml",
               "<app_init_data>\n" + body + "</app_init_data>\n");
  }

  // Creates the client's block as the mapped file and maps it for the test.
  void create_client_block(size_t size = sizeof(SHARED_MEM)) {
    if (client_) munmap(client_, sizeof(SHARED_MEM));
    client_ = nullptr;
    int fd = open("tavri_mmap_file", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (size >= sizeof(SHARED_MEM)) {
      void* p = mmap(nullptr, sizeof(SHARED_MEM), PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd, 0);
      ASSERT_NE(p, MAP_FAILED);
      client_ = static_cast<SHARED_MEM*>(p);
    }
    close(fd);
  }

  // A client with a mapped block, init data naming it, and `extra` init
  // data; then the common start-up with `options` (no thread, no signals).
  void start_with_client(TAVRI_OPTIONS options, const std::string& extra = "") {
    create_client_block();
    write_init_data("<shm_key>-1</shm_key>\n" + extra);
    ASSERT_EQ(tavri_init_options_general(options), 0);
    ASSERT_FALSE(tavri_is_standalone());
  }

  // What the driver passes.
  static TAVRI_OPTIONS driver_options() {
    TAVRI_OPTIONS o = TAVRI_OPTIONS();
    o.primary_process = 1;
    o.watch_heartbeat = 1;
    o.follow_process_control = 1;
    return o;
  }

  // Runs `n` timer ticks on the test's thread.
  static void tick(int n = 1) {
    for (int i = 0; i < n; ++i) tavri_runtime::timer_tick();
  }

  // Runs ticks until interrupt_count is `count`.
  static void tick_until(int count) {
    while (tavri_runtime::interrupt_count < count) tavri_runtime::timer_tick();
  }

  // The message waiting on a task -> client channel, taken; "" when none.
  static std::string take(MSG_CHANNEL& channel) {
    char buf[MSG_CHANNEL_SIZE];
    return channel.get_msg(buf) ? std::string(buf) : std::string();
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  // Everything the runtime wrote to standard error so far.
  static std::string log() {
    fflush(stderr);
    return read_file("stderr.txt");
  }

  // Runs `body` in a forked child of this (single-threaded) test process
  // and returns its raw wait status. The child never returns to gtest.
  static int run_in_child(const std::function<void()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(250);  // the body was expected to end the process
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
  }

  VIRTUAL_CLOCK clock_;
  SHARED_MEM* client_ = nullptr;  // the client's view of the block
  std::string dir_;

 private:
  std::string old_cwd_;
  int saved_stderr_ = -1;
};

#endif  // TESTS_API_RUNTIME_FIXTURE_H_
