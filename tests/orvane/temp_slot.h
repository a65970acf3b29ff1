// SPDX-License-Identifier: LGPL-3.0-or-later
// A fresh temporary directory that is the working directory (the slot) for
// the life of the object; removed with everything in it afterwards.
#ifndef TESTS_ORVANE_TEMP_SLOT_H_
#define TESTS_ORVANE_TEMP_SLOT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TEMP_SLOT {
 public:
  TEMP_SLOT() {
    char tmpl[] = "/tmp/orvane_slot_XXXXXX";
    if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp failed";
    path = tmpl;
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) old_cwd_ = cwd;
    if (chdir(path.c_str()) != 0) ADD_FAILURE() << "chdir failed";
  }
  ~TEMP_SLOT() {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
      ADD_FAILURE() << "chdir back failed";
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TEMP_SLOT(const TEMP_SLOT&) = delete;
  TEMP_SLOT& operator=(const TEMP_SLOT&) = delete;

  // Writes `text` to `name` (relative to the slot), creating directories.
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // The contents of `name`, or "<missing>".
  std::string read(const std::string& name) const {
    std::ifstream in(std::filesystem::path(path) / name, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path;

 private:
  std::string old_cwd_;
};

#endif  // TESTS_ORVANE_TEMP_SLOT_H_
