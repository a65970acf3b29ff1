// SPDX-License-Identifier: LGPL-3.0-or-later
// Shared-memory segments: file-backed mappings (the client channel) and
// System V segments by integer key. Reentrant; the segments themselves are
// shared with other processes, which order their own access.
#ifndef LIB_SHMEM_H_
#define LIB_SHMEM_H_

#include <sys/types.h>

#include <cstddef>

// Maps `size` bytes of the file `path` shared read-write into `*pp`,
// creating the file (mode 0666, less the umask) or extending it to `size`
// bytes as needed; a longer file keeps its length. -144 on any failure
// (also when `size` is 0), with `*pp` null.
int create_shmem_mmap(const char* path, size_t size, void** pp);

// Maps the whole existing file `path` shared read-write into `*pp`. -144 if
// it cannot be opened, is empty or cannot be mapped (`*pp` null).
int attach_shmem_mmap(const char* path, void** pp);

// Unmaps `size` bytes at `p`; -145 if that fails.
int detach_shmem_mmap(void* p, size_t size);

// Does nothing: the file stays for its owner. Always 0.
int destroy_shmem_mmap(key_t key);

// Creates (or opens) the System V segment `key` of `size` bytes, mode 0666
// or, if that is refused, 0600; sets its group to `gid` when `gid` is not 0;
// attaches it at `*pp`. -144 (after a perror) on failure, or attach_shmem's
// error.
int create_shmem(key_t key, size_t size, gid_t gid, void** pp);

// Attaches the existing segment `key` at `*pp`: -144 if there is none,
// -146 if it cannot be attached.
int attach_shmem(key_t key, void** pp);

// Removes the segment `key`; 0 if there is none, -145 on failure.
int destroy_shmem(key_t key);

// Detaches a segment attached at `p`; -146 if that fails.
int detach_shmem(void* p);

// Prints key, id, size and attach count of segment `key` to standard error;
// -144 if there is no such segment.
int print_shmem_info(key_t key);

#endif  // LIB_SHMEM_H_
