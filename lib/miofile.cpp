// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/miofile.h"

#include <cstdarg>
#include <cstring>

#include "lib/mfile.h"

// Serves XML text from a stream or a memory string and sends formatted output to one of three
// targets. The init calls store borrowed pointers, so the caller's memory and streams must outlive
// the use. Reads from memory advance the shared in_cursor, and _ungetc() steps it back; a null
// in_end means the text runs up to its NUL.
void MIOFILE::init_buf_read(const char* buf) {
  in_cursor = buf;
  in_begin = buf;
  in_end = nullptr;
  in_nul_is_byte = false;
}

void MIOFILE::init_buf_read(const char* buf, size_t n) {
  in_cursor = buf;
  in_begin = buf;
  in_end = buf ? buf + n : nullptr;
  in_nul_is_byte = false;
}

void MIOFILE::init_buf_write(char* buf, int size) {
  out_buf = buf;
  out_buf_size = size;
  if (buf && size > 0) buf[0] = '\0';
}

int MIOFILE::_ungetc(int c) {
  if (file) return ungetc(c, file);
  if (c == EOF || in_cursor == nullptr || in_cursor == in_begin) return EOF;
  --in_cursor;
  return c;
}

char* MIOFILE::fgets(char* buf, int size) {
  if (file) return ::fgets(buf, size, file);
  if (buf == nullptr || size <= 0 || in_cursor == nullptr) return nullptr;
  const char* nl = in_cursor;
  while (nl != in_end && (*nl != '\0' || in_nul_is_byte) && *nl != '\n') ++nl;
  // The end is tested before the byte is looked at, because in_end is one past the block.
  // in_cursor has not moved, so read_char() can still deliver an unfinished last line.
  if (nl == in_end || *nl != '\n') return nullptr;
  size_t line = nl - in_cursor + 1;
  size_t n = line < static_cast<size_t>(size - 1) ? line : size - 1;
  memcpy(buf, in_cursor, n);
  buf[n] = '\0';
  in_cursor = nl + 1;
  return buf;
}

int MIOFILE::eof() {
  if (file) return feof(file) ? 1 : 0;
  if (in_cursor == nullptr || in_cursor == in_end) return 1;
  return *in_cursor == '\0' && !in_nul_is_byte ? 1 : 0;
}

int MIOFILE::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = -1;
  if (out_mfile) {
    result = out_mfile->vprintf(fmt, ap);
  } else if (file) {
    result = vfprintf(file, fmt, ap);
  } else if (out_buf && out_buf_size > 0) {
    // Output is appended behind the text already there, so successive calls build up one string.
    size_t used = strnlen(out_buf, out_buf_size);
    // Excess output is cut off; vsnprintf keeps the string terminated.
    if (used < static_cast<size_t>(out_buf_size)) {
      result = vsnprintf(out_buf + used, out_buf_size - used, fmt, ap);
    }
  }
  va_end(ap);
  return result;
}
