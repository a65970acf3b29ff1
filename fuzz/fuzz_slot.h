// SPDX-License-Identifier: LGPL-3.0-or-later
// For fuzz targets that drive code working in the slot directory: a fresh
// directory (removed at the target's exit) and a virtual clock that makes
// every retry and wait instant. Each input runs inside the directory
// (IN_SLOT); libFuzzer itself keeps the directory it was started in, where
// its corpus and artifact paths point. Include it in exactly one
// translation unit of a target.
#ifndef FUZZ_FUZZ_SLOT_H_
#define FUZZ_FUZZ_SLOT_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/time_util.h"

namespace {

class FUZZ_SLOT {
 public:
  FUZZ_SLOT() {
    char tmpl[] = "/tmp/orvane_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    path = tmpl;
    test_set_clock(&clock_);
  }
  ~FUZZ_SLOT() {
    test_set_clock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  // Replaces `name` (relative to the slot) by `text`, creating directories.
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path) / name;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  std::string path;

 private:
  VIRTUAL_CLOCK clock_;
};

FUZZ_SLOT fuzz_slot;

// The slot is the current directory while the object lives.
class IN_SLOT {
 public:
  IN_SLOT() : old_(open(".", O_RDONLY | O_CLOEXEC)) {
    if (old_ < 0 || chdir(fuzz_slot.path.c_str()) != 0) abort();
  }
  ~IN_SLOT() {
    if (fchdir(old_) != 0) abort();
    close(old_);
  }
  IN_SLOT(const IN_SLOT&) = delete;
  IN_SLOT& operator=(const IN_SLOT&) = delete;

 private:
  int old_;
};

}  // namespace

#endif  // FUZZ_FUZZ_SLOT_H_
