// SPDX-License-Identifier: LGPL-3.0-or-later
// MFILE: a file whose output collects in memory and goes to disk in one
// write on flush() or close(). Running out of memory while appending is
// fatal: one line on standard error and exit status 1. Not thread-safe.
#ifndef LIB_MFILE_H_
#define LIB_MFILE_H_

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
 public:
  char* buf;   // everything written since the last flush, NUL-terminated; owned
  int len;     // bytes of data in buf
  FILE* file;  // where flush() and close() write; owned once open() succeeded

  MFILE();
  // Frees the buffer and closes a file still open, without writing the
  // data not yet flushed (an abandoned MFILE writes nothing more).
  ~MFILE();
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  // Opens `path` with `mode`; -108 (ERR_FOPEN) on failure, else 0. A file
  // opened before is closed first, without flushing.
  int open(const char* path, const char* mode);

  // Appends formatted text, up to its first NUL. A text of 100000 bytes or
  // more is refused with three lines on standard error and -1; else the
  // formatted length.
  int vprintf(const char* fmt, va_list ap);
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends size * nitems bytes; returns nitems.
  int write(const void* p, size_t size, size_t nitems);
  // Appends one byte; returns it (0-255).
  int _putchar(char c);
  // Appends a string; returns its length.
  int puts(const char* s);

  // Writes the buffered bytes to the file with one fwrite and empties the
  // buffer; then fflush and fsync. 0, -105 (short write), -216 (fflush) or
  // -217 (fsync). Without an open file the data stays and the result is
  // -105 (0 when there is nothing to write).
  int flush();
  // flush(), then fclose, then frees the buffer. The flush result, or -241
  // when only fclose failed; 0 when no file was open.
  int close();
  // ftell of the file (bytes still buffered are not counted); -1 without one.
  long tell() const;
  // Hands the buffer and its length to the caller, who frees it with
  // free(); the MFILE is left without a buffer.
  void get_buf(char*& p, int& n);

 private:
  bool reserve(size_t extra);  // room for len + extra + 1 bytes
  size_t cap_;                 // bytes allocated for buf
};

#endif  // LIB_MFILE_H_
