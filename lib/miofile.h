// SPDX-License-Identifier: LGPL-3.0-or-later
// MIOFILE: one small source/sink for XML text. It reads from an open FILE*
// or from a string in memory, and writes to an MFILE, a FILE* or a
// fixed-size character buffer. It owns nothing: the destructor never closes
// the FILE*. Not thread-safe; one user at a time.
#ifndef LIB_MIOFILE_H_
#define LIB_MIOFILE_H_

#include <cstddef>
#include <cstdio>

class MFILE;

class MIOFILE {
 public:
  MFILE* out_mfile = nullptr;     // write target when set
  char* out_buf = nullptr;        // write target string when set
  int out_buf_size = 0;           // capacity of out_buf in bytes
  const char* in_cursor = nullptr;  // read position in a memory string
  FILE* file = nullptr;           // stream for reading and writing; not owned
  const char* in_begin = nullptr;   // start of the memory string
  const char* in_end = nullptr;     // end of a memory block; null: up to NUL
  bool in_nul_is_byte = false;      // a NUL byte is data, not the end
  bool file_locked = false;  // this thread holds `file`'s lock (MIOFILE_READ_LOCK)

  MIOFILE() = default;
  ~MIOFILE() = default;

  // Reads from and writes to `f`.
  void init_file(FILE* f) { file = f; }
  // Reads the NUL-terminated string `buf`, which must outlive the reading.
  void init_buf_read(const char* buf);
  // Reads the `n` bytes at `buf`, stopping early at a NUL byte; no NUL
  // terminator is needed.
  void init_buf_read(const char* buf, size_t n);
  // Reads the `n` bytes at `buf` as a file's contents read into memory: a
  // NUL byte is read like any other, as from a FILE*, and only the end of
  // the block is the end of input.
  void init_file_contents(const char* buf, size_t n) {
    init_buf_read(buf, n);
    in_nul_is_byte = true;
  }
  // Writes to `mf`.
  void init_mfile(MFILE* mf) { out_mfile = mf; }
  // Writes into `buf` of `size` bytes, which becomes the empty string;
  // output beyond size - 1 bytes is cut off.
  void init_buf_write(char* buf, int size);

  // ---- Reading side. A `file` takes precedence over the memory string.

  // Next byte (0-255), or EOF (-1) at the end of input.
  inline int read_char() {
    if (file) return file_locked ? getc_unlocked(file) : fgetc(file);
    if (in_cursor == nullptr || in_cursor == in_end) return EOF;
    if (*in_cursor == '\0' && !in_nul_is_byte) return EOF;
    return static_cast<unsigned char>(*in_cursor++);
  }

  // Pushes `c` back. For a memory string the cursor steps back one byte
  // (never before the start) and that byte is read again. Returns `c`, or
  // EOF when `c` is EOF or nothing can be pushed back.
  int _ungetc(int c);

  // With a file, plain fgets. From memory: the next line including its
  // newline, cut to size - 1 bytes (the rest of an overlong line is
  // dropped), NUL-terminated; null when no newline is left, even if bytes
  // without a trailing newline remain.
  char* fgets(char* buf, int size);

  // 1 at the end of input (a file's end-of-file indicator, or a memory
  // string read to its end, or no source at all), else 0.
  int eof();

  // ---- Writing side: exactly one of out_mfile, file, out_buf is used, in
  // that order. Returns the result of the underlying call (-1 without a
  // target).
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// While it lives, `mf` reads its stream under one lock taken here, each
// character straight from the stream's buffer, instead of locking the stream
// again for every character. The stream must stay open while it lives.
class MIOFILE_READ_LOCK {
 public:
  explicit MIOFILE_READ_LOCK(MIOFILE& mf) : mf_(mf) {
    if (mf_.file && !mf_.file_locked) {
      flockfile(mf_.file);
      mf_.file_locked = true;
      owner_ = true;
    }
  }
  ~MIOFILE_READ_LOCK() {
    if (!owner_) return;
    mf_.file_locked = false;
    funlockfile(mf_.file);
  }
  MIOFILE_READ_LOCK(const MIOFILE_READ_LOCK&) = delete;
  MIOFILE_READ_LOCK& operator=(const MIOFILE_READ_LOCK&) = delete;

 private:
  MIOFILE& mf_;
  bool owner_ = false;
};

#endif  // LIB_MIOFILE_H_
