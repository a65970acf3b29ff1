// SPDX-License-Identifier: LGPL-3.0-or-later
// What the real-guest tests share: where the built guest image is, waiting
// for an event with a bound, the floppy message the guest reads, and a guard
// that ends a QEMU started by a test however the test ends.
#ifndef TESTS_QEMU_GUEST_FIXTURE_H_
#define TESTS_QEMU_GUEST_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// The guest image that testbed/guest/build_guest.sh made for this run (the
// build directory's, or the one a CI run shares between build directories);
// ORVANE_GUEST_IMAGE names another.
inline std::string guest_image() {
  const char* env = getenv("ORVANE_GUEST_IMAGE");
  if (env && *env) return env;
  return ORVANE_GUEST_IMAGE_PATH;
}

// Polls `done` every 50 ms until it is true (true) or `bound` seconds have
// passed (false). The bound only keeps a broken run from hanging: it is far
// above what the event takes.
inline bool wait_until(const std::function<bool()>& done, double bound) {
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(static_cast<long>(bound * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether `programs` (names, blank-separated) are all on the search path.
inline bool installed(const std::string& programs) {
  std::string cmd = "true";
  size_t at = 0;
  while (at < programs.size()) {
    size_t end = programs.find(' ', at);
    if (end == std::string::npos) end = programs.size();
    if (end > at) cmd += " && command -v " + programs.substr(at, end - at) + " >/dev/null";
    at = end + 1;
  }
  return system(cmd.c_str()) == 0;
}

// The first statement of a test that needs `programs` (QEMU's, or others
// its case needs): without them it is skipped, or, where CI requires QEMU
// (ORVANE_REQUIRE_QEMU), failed.
#ifdef ORVANE_REQUIRE_QEMU
#define REQUIRE_PROGRAMS(programs) \
  do { \
    if (!installed(programs)) FAIL() << "required but not installed: " << (programs); \
  } while (0)
#else
#define REQUIRE_PROGRAMS(programs) \
  do { \
    if (!installed(programs)) GTEST_SKIP() << "not installed: " << (programs); \
  } while (0)
#endif

inline bool file_exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The floppy channel's image with `message` in the host area and its
// control byte raised, as orvane leaves it for the guest.
inline void write_floppy_message(const std::string& path,
                                 const std::string& message) {
  std::string image(28672, '\0');
  image.replace(0, message.size(), message);
  image[28670] = 1;
  std::ofstream(path, std::ios::binary) << image;
}

// Ends the process named by a pid file (or a pid) when it goes out of
// scope, and waits until it has gone.
class PROCESS_GUARD {
 public:
  PROCESS_GUARD() = default;
  explicit PROCESS_GUARD(std::string pid_file) : pid_file_(std::move(pid_file)) {}
  ~PROCESS_GUARD() { end(); }
  PROCESS_GUARD(const PROCESS_GUARD&) = delete;
  PROCESS_GUARD& operator=(const PROCESS_GUARD&) = delete;

  void watch_pid(int pid) { pid_ = pid; }
  void watch_pid_file(const std::string& path) { pid_file_ = path; }

  void end() {
    int pid = pid_;
    if (!pid && !pid_file_.empty()) pid = atoi(read_text(pid_file_).c_str());
    if (pid <= 0) return;
    if (kill(pid, SIGKILL) == 0) {
      waitpid(pid, nullptr, WNOHANG);
      wait_until([pid] { waitpid(pid, nullptr, WNOHANG); return kill(pid, 0) != 0; }, 30);
    }
    pid_ = 0;
    pid_file_.clear();
  }

 private:
  std::string pid_file_;
  int pid_ = 0;
};

#endif  // TESTS_QEMU_GUEST_FIXTURE_H_
