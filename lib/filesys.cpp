#include "lib/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "lib/time_util.h"

namespace {

// How long a delete or rename keeps retrying, and the longest pause between
// tries: long enough for a virus scanner or indexer to let go of a file.
constexpr double kRetrySeconds = 5.0;
constexpr double kRetryPauseMax = 2.0;
constexpr int kFopenExtraTries = 5;

// A uniformly random number in [0, 1), for back-off pauses.
double random_fraction() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::mutex g_failed_mutex;
char g_failed_file[TAVRI_PATH_MAX];

// Writes "a/b" into `out` (TAVRI_PATH_MAX bytes); false if it does not fit.
bool join_path(char* out, const char* a, const char* b) {
  int n = snprintf(out, TAVRI_PATH_MAX, "%s/%s", a, b);
  if (n < 0 || n >= TAVRI_PATH_MAX) {
    out[0] = 0;
    return false;
  }
  return true;
}

bool stat_mode(const char* path, bool follow, mode_t& mode) {
  struct stat sb;
  int r = follow ? stat(path, &sb) : lstat(path, &sb);
  if (r) return false;
  mode = sb.st_mode;
  return true;
}

// Whether a directory entry exists at `path` (a dangling link counts).
bool entry_exists(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0;
}

int set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int rename_step(const char* from, const char* to) {
  if (rename(from, to) == 0) return 0;
  // rename() cannot cross file systems; mv copies and deletes. For any other
  // failure mv would either fail as well or, when `to` is a directory, move
  // `from` into it and report success.
  if (errno != EXDEV) return ERR_RENAME;
  // Across file systems too, mv would put `from` inside a directory at `to`
  // (also one reached through a link).
  if (is_dir_follow_symlinks(to)) return ERR_RENAME;
  // Each path is one argument, and "--" keeps a path beginning with "-"
  // from being read as an option.
  int status = callPosixSpawn(std::vector<std::string>{"mv", "--", from, to});
  return status ? ERR_RENAME : 0;
}

// Reads `path` into `out` as read_file_malloc describes.
int read_file(const char* path, std::string& out, size_t max_len, bool tail) {
  double size;
  int retval = file_size(path, size);
  if (retval) return retval;
  FILE* f = tavri_fopen(path, "rb");
  if (!f) return ERR_FOPEN;
  size_t want = static_cast<size_t>(size);
  if (max_len && want > max_len) {
    if (tail && fseeko(f, static_cast<off_t>(want - max_len), SEEK_SET)) {
      fclose(f);
      return ERR_FREAD;
    }
    want = max_len;
  }
  try {
    out.resize(want);
  } catch (const std::exception&) {
    fclose(f);
    return ERR_MALLOC;
  }
  // The file may have shrunk since it was measured: keep what was read.
  size_t n = want ? fread(&out[0], 1, want, f) : 0;
  out.resize(n);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    out.clear();
    return ERR_FREAD;
  }
  return 0;
}

}  // namespace

bool is_file(const char* path) {
  mode_t m;
  return stat_mode(path, false, m) && S_ISREG(m);
}

bool is_file_follow_symlinks(const char* path) {
  mode_t m;
  return stat_mode(path, true, m) && S_ISREG(m);
}

bool is_dir(const char* path) {
  mode_t m;
  return stat_mode(path, false, m) && S_ISDIR(m);
}

bool is_dir_follow_symlinks(const char* path) {
  mode_t m;
  return stat_mode(path, true, m) && S_ISDIR(m);
}

bool is_symlink(const char* path) {
  mode_t m;
  return stat_mode(path, false, m) && S_ISLNK(m);
}

struct timespec stat_mtime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

bool tavri_file_exists(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0;
}

bool is_dir_empty(const char* path) {
  DIRREF dir = dir_open(path);
  if (!dir) return true;
  int retval = dir_scan(nullptr, dir, 0);
  dir_close(dir);
  return retval != 0;
}

DIRREF dir_open(const char* path) { return opendir(path); }

void dir_close(DIRREF dir) {
  if (dir) closedir(dir);
}

int dir_scan(char* name_out, DIRREF dir, int size) {
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(dir);
    if (!de) return errno ? ERR_READDIR : ERR_NOT_FOUND;
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    if (name_out && size > 0) snprintf(name_out, size, "%s", de->d_name);
    return 0;
  }
}

DirScanner::DirScanner(const std::string& path) : dirp_(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
  if (dirp_) closedir(dirp_);
}

bool DirScanner::scan(std::string& name) {
  if (!dirp_) return false;
  for (;;) {
    struct dirent* de = readdir(dirp_);
    if (!de) return false;
    if (de->d_name[0] == '.') continue;
    name = de->d_name;
    return true;
  }
}

FILE* tavri_fopen(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !tavri_file_exists(path)) {
    errno = ENOENT;
    return nullptr;
  }
  FILE* f = fopen(path, mode);
  for (int i = 0; !f && errno == EINTR && i < kFopenExtraTries; i++) {
    tavri_sleep(random_fraction());
    f = fopen(path, mode);
  }
  if (!f) return nullptr;
  if (set_cloexec(fileno(f)) < 0) {
    int saved = errno;
    fclose(f);
    errno = saved;
    return nullptr;
  }
  return f;
}

int tavri_delete_file(const char* path) {
  // lstat, so that a link whose target is gone is still removed.
  if (!entry_exists(path)) return 0;
  double start = dtime();
  while (unlink(path)) {
    if (dtime() - start >= kRetrySeconds) {
      std::lock_guard<std::mutex> lock(g_failed_mutex);
      if (strlen(path) < sizeof(g_failed_file)) {
        strcpy(g_failed_file, path);
      } else {
        g_failed_file[0] = 0;
      }
      return ERR_UNLINK;
    }
    tavri_sleep(random_fraction() * kRetryPauseMax);
  }
  return 0;
}

std::string tavri_failed_delete_path() {
  std::lock_guard<std::mutex> lock(g_failed_mutex);
  return g_failed_file;
}

int tavri_touch_file(const char* path) {
  if (tavri_file_exists(path)) return 0;
  FILE* f = tavri_fopen(path, "w");
  if (!f) return -1;
  fclose(f);
  return 0;
}

int tavri_copy(const char* src, const char* dst) {
  FILE* in = tavri_fopen(src, "rb");
  if (!in) return ERR_FOPEN;
  // Opening the destination for writing would empty a source that is the
  // same file.
  struct stat s_in, s_out;
  if (fstat(fileno(in), &s_in) == 0 && stat(dst, &s_out) == 0 &&
      s_in.st_dev == s_out.st_dev && s_in.st_ino == s_out.st_ino) {
    fclose(in);
    return 0;
  }
  FILE* out = tavri_fopen(dst, "wb");
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t n = fread(buf.data(), 1, buf.size(), in);
    if (n == 0) break;
    if (fwrite(buf.data(), 1, n, out) != n) {
      int r_in = fclose(in);
      int r_out = fclose(out);
      return (r_in || r_out) ? ERR_FCLOSE : ERR_FWRITE;
    }
  }
  bool at_end = feof(in) != 0;
  int r_in = fclose(in);
  int r_out = fclose(out);
  if (r_in || r_out) return ERR_FCLOSE;
  return at_end ? 0 : ERR_FREAD;
}

int tavri_copy_attributes(const char* src, const char* dst) {
  struct stat sb;
  if (lstat(src, &sb)) return ERR_STAT;
  if (chmod(dst, sb.st_mode & 07777)) return ERR_CHMOD;
  if (chown(dst, sb.st_uid, sb.st_gid)) return ERR_CHOWN;
  return 0;
}

int tavri_rename(const char* from, const char* to) {
  int retval = rename_step(from, to);
  if (!retval) return 0;
  if (!entry_exists(from)) return ERR_FILE_MISSING;
  double start = dtime();
  while (retval && dtime() - start < kRetrySeconds) {
    tavri_sleep(random_fraction() * kRetryPauseMax);
    retval = rename_step(from, to);
  }
  return retval;
}

int tavri_mkdir(const char* path) {
  if (is_dir(path)) return 0;
  mode_t old_mask = umask(0);
  int r = mkdir(path, 0771);
  umask(old_mask);
  return r ? ERR_MKDIR : 0;
}

int tavri_make_dirs(const char* base, const char* rel) {
  char path[TAVRI_PATH_MAX];
  int n = *base ? snprintf(path, sizeof(path), "%s/%s", base, rel)
                : snprintf(path, sizeof(path), "%s", rel);
  if (n < 0 || n >= TAVRI_PATH_MAX) return ERR_BUFFER_OVERFLOW;
  size_t start = *base ? strlen(base) + 1 : 0;
  // Cut the path at each "/" of `rel` in turn and create that level.
  for (size_t i = start; path[i]; i++) {
    if (path[i] != '/') continue;
    if (i == start || path[i - 1] == '/') continue;  // empty component
    path[i] = 0;
    int retval = tavri_mkdir(path);
    path[i] = '/';
    if (retval) return retval;
  }
  return 0;
}

int tavri_rmdir(const char* path) { return rmdir(path) ? ERR_RMDIR : 0; }

int clean_out_dir(const char* path) {
  DIRREF dir = dir_open(path);
  if (!dir) return 0;
  char name[TAVRI_PATH_MAX];
  char sub[TAVRI_PATH_MAX];
  int retval = 0;
  while (dir_scan(name, dir, sizeof(name)) == 0) {
    if (!join_path(sub, path, name)) {
      retval = ERR_BUFFER_OVERFLOW;
      break;
    }
    // Only a real directory is descended into: following a link would empty
    // a directory outside this one.
    if (is_dir(sub)) {
      retval = clean_out_dir(sub);
      if (retval) break;
      rmdir(sub);
    }
    retval = tavri_delete_file(sub);
    if (retval) break;
  }
  dir_close(dir);
  return retval;
}

int dir_size(const char* path, double& size, bool recurse) {
  size = 0;
  DIRREF dir = dir_open(path);
  if (!dir) return ERR_OPENDIR;
  char name[TAVRI_PATH_MAX];
  char sub[TAVRI_PATH_MAX];
  int retval = 0;
  while (dir_scan(name, dir, sizeof(name)) == 0) {
    if (!join_path(sub, path, name)) {
      retval = ERR_BUFFER_OVERFLOW;
      break;
    }
    struct stat sb;
    if (lstat(sub, &sb)) continue;  // vanished meanwhile
    if (S_ISDIR(sb.st_mode)) {
      if (!recurse) continue;
      double sub_size;
      retval = dir_size(sub, sub_size, true);
      if (retval) break;
      size += sub_size;
    } else if (S_ISREG(sb.st_mode)) {
      size += static_cast<double>(sb.st_size);
    }
  }
  dir_close(dir);
  return retval;
}

int file_size(const char* path, double& size) {
  struct stat sb;
  if (stat(path, &sb)) return ERR_NOT_FOUND;
  size = static_cast<double>(sb.st_size);
  return 0;
}

int tavri_truncate(const char* path, double size) {
  if (size < 0) return ERR_TRUNCATE;
  return truncate(path, static_cast<off_t>(size)) ? ERR_TRUNCATE : 0;
}

int tavri_chown(const char* path, gid_t gid) {
  if (gid == 0) return 0;
  return chown(path, static_cast<uid_t>(-1), gid) ? ERR_CHOWN : 0;
}

int tavri_getcwd(char* buf) {
  if (getcwd(buf, TAVRI_PATH_MAX)) return 0;
  buf[0] = 0;
  return errno == ERANGE ? ERR_BUFFER_OVERFLOW : ERR_NOT_FOUND;
}

int relative_to_absolute(const char* rel, char* out) {
  int retval = tavri_getcwd(out);
  if (retval || !*rel) return retval;
  size_t used = strlen(out);
  int n = snprintf(out + used, TAVRI_PATH_MAX - used, "/%s", rel);
  if (n < 0 || static_cast<size_t>(n) >= TAVRI_PATH_MAX - used) {
    out[0] = 0;
    return ERR_BUFFER_OVERFLOW;
  }
  return 0;
}

FILE* tavri_temp_file(const char* dir, const char* prefix, char* name_out) {
  int n = snprintf(name_out, TAVRI_PATH_MAX, "%s/%s_XXXXXX", dir, prefix);
  if (n < 0 || n >= TAVRI_PATH_MAX) {
    name_out[0] = 0;
    return nullptr;
  }
  int fd = mkstemp(name_out);
  if (fd < 0) {
    name_out[0] = 0;
    return nullptr;
  }
  FILE* f = nullptr;
  if (set_cloexec(fd) == 0) f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    unlink(name_out);
    name_out[0] = 0;
  }
  return f;
}

int tavri_path_to_dir(const char* path, char* dir_out) {
  size_t len = strlen(path);
  if (len >= TAVRI_PATH_MAX) {
    dir_out[0] = 0;
    return ERR_BUFFER_OVERFLOW;
  }
  const char* slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir_out, ".");
  } else if (slash == path) {
    strcpy(dir_out, "/");
  } else {
    memcpy(dir_out, path, slash - path);
    dir_out[slash - path] = 0;
  }
  return 0;
}

int get_filesystem_info(double& total, double& free_space, const char* path) {
  struct statvfs fs;
  if (statvfs(path, &fs)) {
    perror("statvfs");
    return ERR_STATFS;
  }
  total = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_blocks);
  free_space = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_bavail);
  return 0;
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
  if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
  for (int attempt = 0;; ++attempt) {
    if (fd < 0) {
      fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
      if (fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) < 0 && errno != ENOSYS) return ERR_FCNTL;
    // The holder may have deleted the file between our open and our lock:
    // a lock on a file that is no longer at `path` excludes nobody.
    struct stat held, named;
    bool moved = fstat(fd, &held) == 0 &&
                 (stat(path, &named) != 0 || held.st_ino != named.st_ino ||
                  held.st_dev != named.st_dev);
    if (moved && attempt < 5) {
      close(fd);
      fd = -1;
      continue;
    }
    locked = true;
    return 0;
  }
}

int FILE_LOCK::unlock(const char* path) {
  // Delete while still holding the lock, so nobody can lock the file in
  // between and then lose it.
  tavri_delete_file(path);
  if (fd >= 0) close(fd);
  fd = -1;
  locked = false;
  return 0;
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
  buf = nullptr;
  std::string s;
  int retval = read_file(path, s, max_len, tail);
  if (retval) return retval;
  buf = static_cast<char*>(malloc(s.size() + 1));
  if (!buf) return ERR_MALLOC;
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return 0;
}

int read_file_string(const char* path, std::string& s, size_t max_len, bool tail) {
  s.clear();
  return read_file(path, s, max_len, tail);
}
