// SPDX-License-Identifier: LGPL-3.0-or-later
// Replacing small files so that they survive a crash or a power cut.
//
// A record that the next run depends on (the checkpoint file, for one) must
// never be found half written. durable_write_file writes the new content to
// a temporary file beside the old one, forces it to stable storage, renames
// it over the old file and forces the directory entry too: a reader, also
// after a crash at any moment, finds the old content or the new, never a
// mix.
//
// The platform difference lives here alone: on macOS fsync() does not get
// data past the drive's cache, so F_FULLFSYNC is used there.
//
// Thread-safe (each call works on its own temporary file).
#ifndef LIB_DURABLE_FILE_H_
#define LIB_DURABLE_FILE_H_

#include <cstddef>
#include <string>

// Replaces the file at `path` by `content`. The new file gets the mode a
// newly created file gets (0666 less the umask). Returns 0 on success, or:
// -108 (ERR_FOPEN) when the temporary file cannot be created, -103
// (ERR_WRITE) when writing or closing it fails, -217 (ERR_FSYNC) when it
// cannot be forced to storage, -109 (ERR_RENAME) when it cannot replace the
// old file. On any of these the old file is left as it was and no temporary
// file is left behind. After a successful rename a failure to force the
// directory gives -217 too; the new content is then in place. A process
// killed mid-write leaves its temporary ("<path>.tmp.<pid>.<n>"); the next
// write of the same path deletes those of processes that no longer exist.
int durable_write_file(const char* path, const std::string& content);

// Forces the data of the open file `fd` to stable storage: F_FULLFSYNC on
// macOS (falling back to fsync where the file system does not support it),
// fsync elsewhere. 0, or -217 (ERR_FSYNC).
int durable_sync_fd(int fd);

// Extra methods (for testing): makes every later durable_write_file fail at
// `step` as though its system call had failed; a write fault first writes
// half of the content. DURABLE_FAULT_NONE turns faults off.
enum DURABLE_FAULT {
  DURABLE_FAULT_NONE,
  DURABLE_FAULT_CREATE,
  DURABLE_FAULT_WRITE,
  DURABLE_FAULT_SYNC,
  DURABLE_FAULT_RENAME,
};
void test_set_durable_fault(DURABLE_FAULT step);

// The calls that make a replacement durable, as a seam for tests: a test
// installs its own (derived from this one, calling these for the real
// work) to see every call and its order, or to make one fail.
class DURABLE_CALLS {
 public:
  virtual ~DURABLE_CALLS() = default;
  // Forces the new file's data to storage (durable_sync_fd): 0 or -217.
  virtual int sync_file(int fd);
  // Forces the entries of the open directory `fd` to storage: 0 or -217;
  // 0 on file systems that cannot sync a directory.
  virtual int sync_directory(int fd);
  // rename(2): 0, or -1 with errno.
  virtual int rename_file(const char* from, const char* to);
};

// Installs `calls` for every later durable_write_file; nullptr: the real
// calls again. The object must outlive its use.
void test_set_durable_calls(DURABLE_CALLS* calls);

#endif  // LIB_DURABLE_FILE_H_
