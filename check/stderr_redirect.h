// SPDX-License-Identifier: LGPL-3.0-or-later
// Sends standard error elsewhere while it lives. The program's parser and
// VM code log what they do on standard error; the checker speaks in its own
// words, so their lines are kept out of its output (or kept aside to be read).
#ifndef CHECK_STDERR_REDIRECT_H_
#define CHECK_STDERR_REDIRECT_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class STDERR_REDIRECT {
 public:
  explicit STDERR_REDIRECT(const char* path = "/dev/null") {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ >= 0 && fd >= 0) dup2(fd, STDERR_FILENO);
    if (fd >= 0) close(fd);
  }
  ~STDERR_REDIRECT() {
    fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  STDERR_REDIRECT(const STDERR_REDIRECT&) = delete;
  STDERR_REDIRECT& operator=(const STDERR_REDIRECT&) = delete;

 private:
  int saved_;
};

#endif  // CHECK_STDERR_REDIRECT_H_
