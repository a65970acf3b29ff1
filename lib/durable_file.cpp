// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/durable_file.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "lib/error_numbers.h"

namespace {

std::atomic<int> g_fault{DURABLE_FAULT_NONE};
std::atomic<unsigned> g_counter{0};
DURABLE_CALLS g_real_calls;
std::atomic<DURABLE_CALLS*> g_calls{&g_real_calls};

bool fault(DURABLE_FAULT step) { return g_fault.load() == step; }

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes all of `size` bytes, resuming after short writes and signals.
bool write_all(int fd, const char* p, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Deletes the temporaries of `path` that a killed writer left behind
// (names "<file>.tmp.<pid>.<n>" whose process no longer exists), so that
// they do not pile up in the slot over restarts. A live process's own
// temporary, ours or another's, is never touched.
void remove_stale_temporaries(const std::string& path) {
  std::string dir = directory_of(path);
  size_t slash = path.rfind('/');
  std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* p = name + prefix.size();
    long pid = 0;
    while (*p >= '0' && *p <= '9' && pid < 1000000000L) pid = pid * 10 + (*p++ - '0');
    if (*p != '.' || pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(d), name, 0);
  }
  closedir(d);
}

// Creates a new temporary file next to `path`; -1 on failure.
int create_temporary(const std::string& path, std::string& tmp) {
  if (fault(DURABLE_FAULT_CREATE)) return -1;
  for (int attempt = 0; attempt < 100; attempt++) {
    tmp = path + ".tmp." + std::to_string(getpid()) + "." +
          std::to_string(g_counter.fetch_add(1));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  0666);
    if (fd >= 0) return fd;
    // A file of that name left by an earlier crash: try the next name.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Forces the directory entry of a renamed file to storage.
int sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERR_FSYNC;
  int rc = g_calls.load()->sync_directory(fd) == 0 ? 0 : ERR_FSYNC;
  close(fd);
  return rc;
}

}  // namespace

int DURABLE_CALLS::sync_file(int fd) { return durable_sync_fd(fd); }

// Some file systems cannot sync a directory and say so with EINVAL; there
// is nothing more to do on them.
int DURABLE_CALLS::sync_directory(int fd) {
  if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return ERR_FSYNC;
  return 0;
}

int DURABLE_CALLS::rename_file(const char* from, const char* to) {
  return rename(from, to);
}

void test_set_durable_calls(DURABLE_CALLS* calls) {
  g_calls.store(calls ? calls : &g_real_calls);
}

int durable_sync_fd(int fd) {
#ifdef F_FULLFSYNC
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Not every file system supports it; plain fsync is the best left.
#endif
  return fsync(fd) == 0 ? 0 : ERR_FSYNC;
}

int durable_write_file(const char* path, const std::string& content) {
  if (path == nullptr || *path == '\0') return ERR_FOPEN;
  std::string target(path);
  remove_stale_temporaries(target);
  std::string tmp;
  int fd = create_temporary(target, tmp);
  if (fd < 0) return ERR_FOPEN;

  int rc = 0;
  if (fault(DURABLE_FAULT_WRITE)) {
    write_all(fd, content.data(), content.size() / 2);
    rc = ERR_WRITE;
  } else if (!write_all(fd, content.data(), content.size())) {
    rc = ERR_WRITE;
  }
  if (rc == 0) {
    bool failed = fault(DURABLE_FAULT_SYNC) || g_calls.load()->sync_file(fd) != 0;
    rc = failed ? ERR_FSYNC : 0;
  }
  if (close(fd) != 0 && rc == 0) rc = ERR_WRITE;
  if (rc == 0 && (fault(DURABLE_FAULT_RENAME) ||
                  g_calls.load()->rename_file(tmp.c_str(), target.c_str()) != 0)) {
    rc = ERR_RENAME;
  }
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  return sync_directory(directory_of(target));
}

void test_set_durable_fault(DURABLE_FAULT step) { g_fault.store(step); }
