// SPDX-License-Identifier: LGPL-3.0-or-later
// A command runner for tests: records every command line it is given and
// answers from a script instead of running anything.
#ifndef TESTS_ORVANE_RECORDING_RUNNER_H_
#define TESTS_ORVANE_RECORDING_RUNNER_H_

#include <string>
#include <vector>

#include "orvane/vbox_common.h"

class RECORDING_RUNNER : public COMMAND_RUNNER {
 public:
  struct Reply {
    std::string match;   // answers command lines that contain this text
    std::string output;  // what the command prints
    int result = 0;      // what run() returns (0, ERR_FOPEN, ERR_TIMEOUT)
    int times = -1;      // how many times it answers; -1 for always
    int exit_status = 0;  // what exit_status() then gives
  };

  // Later replies win over earlier ones for the same command line.
  void reply(const std::string& match, const std::string& output,
             int times = -1, int result = 0) {
    replies.push_back(Reply{match, output, result, times});
  }

  // A reply of a command that exits with `exit_status`.
  void reply_exit(const std::string& match, const std::string& output,
                  int exit_status, int times = -1) {
    replies.push_back(Reply{match, output, 0, times, exit_status});
  }

  int run(const std::string& command_line, std::string& output,
          unsigned int timeout) override {
    commands.push_back(command_line);
    timeouts.push_back(timeout);
    for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
      if (it->times == 0) continue;
      if (command_line.find(it->match) == std::string::npos) continue;
      if (it->times > 0) --it->times;
      output = it->output;
      exit_status_ = it->exit_status;
      return it->result;
    }
    output.clear();
    exit_status_ = 0;
    return 0;
  }

  // Commands that contain `text`, in order.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& c : commands) {
      if (c.find(text) != std::string::npos) found.push_back(c);
    }
    return found;
  }

  std::vector<Reply> replies;
  std::vector<std::string> commands;
  std::vector<unsigned int> timeouts;
};

#endif  // TESTS_ORVANE_RECORDING_RUNNER_H_
