// SPDX-License-Identifier: LGPL-3.0-or-later
// A fresh directory for one test, removed with everything in it at the end.
#ifndef TESTS_LIB_TEMP_DIR_H_
#define TESTS_LIB_TEMP_DIR_H_

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Owns a uniquely named directory from mkdtemp and deletes its tree on destruction; the free
// functions write and read whole files. If creation fails the path stays empty, so ok() must be
// checked before operator/ is used: "x" would otherwise become "/x".
class TempDir {
 public:
  explicit TempDir(const char* parent = nullptr) {
    std::string base = parent ? parent : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string tmpl = base + "/orvane_test_XXXXXX";
    if (mkdtemp(&tmpl[0])) path_ = tmpl;
  }
  ~TempDir() {
    // FTW_DEPTH visits contents before their directory, which can only be removed once empty.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
    ::remove(p);
    // Zero keeps the walk going even if one entry could not be removed.
    return 0;
  }
  std::string path_;
};

// Writes `content` to `path`; false on failure.
inline bool write_file(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose comes first so that it runs even after a short write; its final flush can fail too.
  return fclose(f) == 0 && ok;
}

inline std::string read_all(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty string as an empty one.
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

#endif  // TESTS_LIB_TEMP_DIR_H_
