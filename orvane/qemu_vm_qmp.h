// SPDX-License-Identifier: LGPL-3.0-or-later
// QEMU's JSON control protocol (QMP) on a UNIX socket, and starting QEMU
// processes. Every wait here is bounded by a timeout in real time: a QEMU
// that stops answering costs that timeout, never a hang. Main thread only.
#ifndef ORVANE_QEMU_VM_QMP_H_
#define ORVANE_QEMU_VM_QMP_H_

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

class QMP_CLIENT {
 public:
  QMP_CLIENT() = default;
  ~QMP_CLIENT();
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  // Connects to the socket at `path` (relative paths are taken from the
  // working directory, which keeps long slot paths within the socket
  // address limit), reads QEMU's greeting and enters command mode.
  // 0, ERR_CONNECT, ERR_TIMEOUT or ERR_READ.
  int connect(const std::string& path, double timeout);

  // Runs `command` with `arguments` (an object, or null for none) and
  // waits for its answer; events on the way are skipped. 0 with the
  // answer's "return" value in `result`; ERR_INVALID_PARAMETER with QMP's
  // error text in `error` when QEMU refused the command; ERR_TIMEOUT,
  // ERR_READ or ERR_WRITE when the connection failed.
  int execute(const std::string& command, const nlohmann::json& arguments,
              nlohmann::json& result, std::string& error, double timeout);

  void close();

 private:
  int send_line(const std::string& line, double timeout);
  int read_message(nlohmann::json& message, double timeout);

  int fd_ = -1;
  std::string buffer_;
};

// Starts `argv` (argv[0] is the program's path) in a session of its own,
// ended when this process ends (where the system can tie it), standard
// input from /dev/null, standard output and error appended to `log_path`,
// and the descriptor `keep_fd` (above 2; -1 for none) left
// open in it. 0 and the child's pid, or ERR_FORK / ERR_FOPEN.
int qemu_spawn(const std::vector<std::string>& argv,
               const std::string& log_path, int& pid, int keep_fd = -1);

// Runs `argv` (started as qemu_spawn does) with its output collected, for
// at most `timeout` seconds, and ends it early (killed) as soon as its output contains `stop_text`.
// 0 with the raw wait status in `status` (a killed run has SIGKILL's), or
// ERR_FORK.
int qemu_run_bounded(const std::vector<std::string>& argv, double timeout,
                     const std::string& stop_text, std::string& output,
                     int& status);

// `value` for a QEMU option list: each comma doubled, so that a path cannot
// end the value and add options of its own.
std::string qemu_option_value(const std::string& value);

#endif  // ORVANE_QEMU_VM_QMP_H_
