// Files, directories and locks: small wrappers over the POSIX file-system
// calls that absorb what goes wrong on a busy desktop machine (a file held
// open by another process for a moment, an fopen cut short by a signal, a
// rename across file systems).
//
// Paths are NUL-terminated byte strings. Functions that compose a path into
// a fixed buffer use TAVRI_PATH_MAX bytes and refuse a result that does not
// fit with -118 (ERR_BUFFER_OVERFLOW) instead of cutting it into another
// path. Unless stated otherwise a function returns 0 or an error code of
// lib/error_numbers.h and never throws.
//
// Thread-safety: safe to call from any thread. tavri_mkdir changes the
// process umask for a moment.
#ifndef LIB_FILESYS_H_
#define LIB_FILESYS_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Size of every fixed path buffer, NUL included.
constexpr int TAVRI_PATH_MAX = 1024;

// Type tests. These look at the path itself (lstat) unless the name says
// "follow_symlinks" (stat). A path that cannot be examined gives false.
bool is_file(const char* path);                  // regular file
bool is_file_follow_symlinks(const char* path);
bool is_dir(const char* path);                   // directory
bool is_dir_follow_symlinks(const char* path);
bool is_symlink(const char* path);
bool tavri_file_exists(const char* path);        // stat() succeeds
// True if the directory cannot be opened or has no entry but "." and "..".
bool is_dir_empty(const char* path);

// The modification time of `st`, to the nanosecond where the file system
// keeps it. (The one platform difference: the field's name.)
struct timespec stat_mtime(const struct stat& st);

// Directory scanning.
typedef DIR* DIRREF;
DIRREF dir_open(const char* path);  // null if it cannot be opened
void dir_close(DIRREF dir);          // a null `dir` is ignored
// Next entry name other than "." and ".." (hidden names included). Copies it
// into `name_out` (`size` bytes, cut to size-1) unless `name_out` is null,
// and returns 0; -161 (ERR_NOT_FOUND) at the end; -143 on a read error.
int dir_scan(char* name_out, DIRREF dir, int size);

// Walks one directory, skipping every name that begins with ".".
class DirScanner {
 public:
  explicit DirScanner(const std::string& path);
  ~DirScanner();
  DirScanner(const DirScanner&) = delete;
  DirScanner& operator=(const DirScanner&) = delete;

  // Next visible entry name; false at the end or if the directory could not
  // be opened.
  bool scan(std::string& name);

 private:
  DIR* dirp_;  // Null when the directory could not be opened
};

// fopen that retries a signal-interrupted open and marks the stream
// close-on-exec. With a mode containing 'r' a missing file gives null at
// once. An open failing with EINTR is retried up to 5 more times after a
// random 0-1 s pause; any other failure gives null (errno as fopen left it).
FILE* tavri_fopen(const char* path, const char* mode);

// Deletes a file or link (a link is removed, not its target); 0 if there is
// nothing at `path`. A failing unlink is retried after
// random 0-2 s pauses for up to 5 s. On failure the path is recorded (see
// tavri_failed_delete_path) and -110 is returned.
int tavri_delete_file(const char* path);

// The last path that tavri_delete_file failed to delete, for diagnostics;
// empty if none, or if that path was longer than TAVRI_PATH_MAX - 1.
std::string tavri_failed_delete_path();

// Creates an empty file unless `path` exists; -1 if it cannot be created.
int tavri_touch_file(const char* path);

// Copies the contents of `src` to `dst` (created or truncated); attributes
// are not copied. -108 if either cannot be opened, -105 on a short write,
// -241 if closing either fails, -104 on a read error. Copying a file onto
// itself leaves it untouched and succeeds.
int tavri_copy(const char* src, const char* dst);

// Gives `dst` the mode (-240 if `src` cannot be examined, -239 if chmod
// fails) and owner and group (-223 if chown fails) of `src`.
int tavri_copy_attributes(const char* src, const char* dst);

// Renames `from` to `to`. When rename() fails because the two lie on
// different file systems, `mv` is run on the two paths, each passed as one
// argument; a directory at `to` is never moved into. If `from` does
// not exist: -163. Otherwise a failing attempt is repeated after random
// 0-2 s pauses for up to 5 s; the last failure gives -109.
int tavri_rename(const char* from, const char* to);

// Creates a directory with mode 0771 (umask ignored); 0 if `path` already is
// a directory; -192 on failure (including an existing non-directory).
int tavri_mkdir(const char* path);

// Creates under `base` each directory level of the relative path `rel` that
// is followed by a "/" (so in "a/b/c" only a and a/b; in "a/b/" both).
// -118 if "base/rel" does not fit in TAVRI_PATH_MAX bytes; stops at the
// first tavri_mkdir error and returns it.
int tavri_make_dirs(const char* base, const char* rel);

// Removes an empty directory; -227 on failure.
int tavri_rmdir(const char* path);

// Deletes everything inside `path`, which itself stays. Sub-directories are
// emptied and removed; a symbolic link is removed, never followed. Returns
// the first delete error; 0 if `path` cannot be opened.
int clean_out_dir(const char* path);

// Sum of the sizes of the regular files in `path` (links are not followed,
// other kinds of entry skipped), sub-directories included when `recurse`.
// -111 if the directory cannot be opened.
int dir_size(const char* path, double& size, bool recurse = true);

// Size of a file (through links); -161 if it cannot be examined.
int file_size(const char* path, double& size);

// Sets the length of a file; -218 on failure.
int tavri_truncate(const char* path, double size);

// Sets only the group of `path`, and only when `gid` is not 0; -223 on
// failure.
int tavri_chown(const char* path, gid_t gid);

// The current directory into `buf` (TAVRI_PATH_MAX bytes). -118 if it does
// not fit, -161 if it cannot be found (e.g. it was removed); `buf` is then
// empty.
int tavri_getcwd(char* buf);

// The current directory, then "/" and `rel` when `rel` is not empty, into
// `out` (TAVRI_PATH_MAX bytes). Errors as tavri_getcwd; `out` is then empty.
int relative_to_absolute(const char* rel, char* out);

// Creates a new unique file "<dir>/<prefix>_XXXXXX", opened "wb" and
// close-on-exec, and puts its name into `name_out` (TAVRI_PATH_MAX bytes).
// Null on failure (also when the name would not fit); `name_out` is then
// empty and no file is left behind.
FILE* tavri_temp_file(const char* dir, const char* prefix, char* name_out);

// The part of `path` before its last "/" into `dir_out` (TAVRI_PATH_MAX
// bytes): "." when there is no "/", "/" when the only one is the first byte.
// -118 if `path` does not fit; `dir_out` is then empty.
int tavri_path_to_dir(const char* path, char* dir_out);

// Total and available bytes of the file system holding `path`. On failure
// prints "statvfs" with perror and returns -236.
int get_filesystem_info(double& total, double& free_space,
                        const char* path = ".");

// An advisory lock on a file (fcntl, whole file). The destructor closes the
// descriptor, which drops the lock; it does not delete the file.
struct FILE_LOCK {
  int fd;       // -1 while no file is open
  bool locked;  // lock() has succeeded since the last unlock()

  FILE_LOCK();
  ~FILE_LOCK();
  FILE_LOCK(const FILE_LOCK&) = delete;
  FILE_LOCK& operator=(const FILE_LOCK&) = delete;

  // Opens (creating, mode 0664, close-on-exec) `path` unless a descriptor
  // is already open (-121 on failure), then takes a non-blocking exclusive
  // lock: -154 if another process holds it. A file system without locking
  // (ENOSYS) counts as locked.
  int lock(const char* path);
  // Closes the descriptor and deletes the lock file; always 0.
  int unlock(const char* path);
};

// Reads a whole file into a new NUL-terminated buffer (free() it) or into
// `s` (emptied first). With `max_len` > 0 and a larger file only `max_len`
// bytes are read: the last ones when `tail`, else the first ones. -161 if the
// file is missing, -108 if it cannot be opened, -101 if memory runs out,
// -104 on a read error; `buf` is then null.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0,
                     bool tail = false);
int read_file_string(const char* path, std::string& s, size_t max_len = 0,
                     bool tail = false);

#endif  // LIB_FILESYS_H_
