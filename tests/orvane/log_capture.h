// SPDX-License-Identifier: LGPL-3.0-or-later
// Captures what vboxlog_msg writes during a test, as the bare messages.
#ifndef TESTS_ORVANE_LOG_CAPTURE_H_
#define TESTS_ORVANE_LOG_CAPTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

class LOG_CAPTURE {
 public:
  LOG_CAPTURE() { testing::internal::CaptureStderr(); }
  ~LOG_CAPTURE() {
    if (!done_) testing::internal::GetCapturedStderr();
  }
  LOG_CAPTURE(const LOG_CAPTURE&) = delete;
  LOG_CAPTURE& operator=(const LOG_CAPTURE&) = delete;

  // Ends the capture; each log line's message without its time stamp and
  // process id.
  std::vector<std::string> messages() {
    done_ = true;
    std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(pos, end - pos);
      size_t mark = line.find("): ");
      lines.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
      pos = end + 1;
    }
    return lines;
  }

 private:
  bool done_ = false;
};

#endif  // TESTS_ORVANE_LOG_CAPTURE_H_
