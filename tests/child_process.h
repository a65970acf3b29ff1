// SPDX-License-Identifier: LGPL-3.0-or-later
// For end-to-end tests: the programs of the build tree run as real
// processes, and the files they leave. Test code only; it uses nothing of
// the product.
#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace child_process {

// `relative` in the build tree (ORVANE_BINARY_DIR, from the environment
// first, so an installed suite can be pointed at another build).
inline std::string build_path(const std::string& relative) {
  const char* dir = getenv("ORVANE_BINARY_DIR");
  return std::string(dir ? dir : ORVANE_BINARY_DIR) + "/" + relative;
}

// The whole file; empty when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when something is at `path` (a link itself counts).
inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct RUN_OPTIONS {
  std::string dir;           // current directory of the program; empty: ours
  bool quiet_stdout = false; // its standard output to /dev/null
};

// Runs `args` (the program's path first) in a process group of its own and
// waits for it to end; the raw wait status. After `limit` seconds the whole
// group is killed (the status then shows SIGKILL), so that a hung program
// fails its test instead of holding the suite, and leaves nothing running.
inline int run_and_wait(const std::vector<std::string>& args, double limit,
                        const RUN_OPTIONS& options = RUN_OPTIONS()) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
    if (options.quiet_stdout) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 1);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  setpgid(pid, pid);  // also here, so that the group exists before a kill
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(limit * 1000));
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

}  // namespace child_process

#endif  // TESTS_CHILD_PROCESS_H_
