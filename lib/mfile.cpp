// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/mfile.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

constexpr size_t kInitialSize = 65536;
constexpr int kMaxFormatted = 100000;  // longest text one printf may append

}  // namespace

MFILE::MFILE() : buf(nullptr), len(0), file(nullptr), cap_(0) {
  buf = static_cast<char*>(malloc(kInitialSize));
  if (buf) {
    buf[0] = '\0';
    cap_ = kInitialSize;
  }
}

MFILE::~MFILE() {
  free(buf);
  if (file) fclose(file);
}

int MFILE::open(const char* path, const char* mode) {
  // The old stream goes first, so a failed open leaves no file at all. Bytes still in buf are
  // kept, and the next flush writes them to the newly opened file.
  if (file) {
    fclose(file);
    file = nullptr;
  }
  file = tavri_fopen(path, mode);
  if (file == nullptr) return ERR_FOPEN;
  if (buf == nullptr) {
    buf = static_cast<char*>(malloc(kInitialSize));
    if (buf == nullptr) {
      fprintf(stderr, "ERROR: malloc() failed in MFILE::open()\n");
      exit(1);
    }
    buf[0] = '\0';
    len = 0;
    cap_ = kInitialSize;
  }
  return 0;
}

// Grows geometrically so that many small appends stay linear overall.
bool MFILE::reserve(size_t extra) {
  // len is an int, so the data plus its NUL must fit in INT_MAX. Testing by subtraction avoids a
  // sum that could wrap for a huge extra.
  if (extra > static_cast<size_t>(INT_MAX) - 1 - len) return false;
  size_t need = len + extra + 1;
  if (buf && need <= cap_) return true;
  // Doubles until the need fits: with cap_ 65536, len 65000 and extra 1000, need is 66001 and the
  // new size 131072.
  size_t cap = cap_ < kInitialSize ? kInitialSize : cap_;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  // Held in a separate pointer because on failure the old block is still valid and still owned
  // through buf.
  char* p = static_cast<char*>(realloc(buf, cap));
  if (p == nullptr) return false;
  if (buf == nullptr) p[0] = '\0';
  buf = p;
  cap_ = cap;
  return true;
}

int MFILE::vprintf(const char* fmt, va_list ap) {
  va_list again;
  // A va_list can be walked only once, and the text may have to be formatted again after the
  // buffer grows.
  va_copy(again, ap);
  if (!reserve(0)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n",
            len, 0);
    exit(1);
  }
  size_t room = cap_ - len;
  int k = vsnprintf(buf + len, room, fmt, ap);
  if (k < 0 || k >= kMaxFormatted) {
    // The attempt may have left cut-off text behind the data; putting the NUL back restores the
    // old contents.
    buf[len] = '\0';
    va_end(again);
    fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    fprintf(stderr, "ERROR: format: %s\n", fmt);
    fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, kMaxFormatted);
    return -1;
  }
  // k leaves out the NUL, so k equal to room is already one too many: a room of 10 holds at most 9
  // characters.
  if (static_cast<size_t>(k) >= room) {
    if (!reserve(k)) {
      fprintf(stderr,
              "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len,
              k);
      exit(1);
    }
    vsnprintf(buf + len, cap_ - len, fmt, again);
  }
  va_end(again);
  // A %c of 0 ends the text there, as for any C string.
  len += strlen(buf + len);
  return k;
}

int MFILE::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int MFILE::write(const void* p, size_t size, size_t nitems) {
  size_t n = 0;
  if (__builtin_mul_overflow(size, nitems, &n) || !reserve(n)) {
    fprintf(stderr,
            "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems "
            "%lu\n",
            len, static_cast<unsigned long>(size),
            static_cast<unsigned long>(nitems));
    exit(1);
  }
  if (n) memcpy(buf + len, p, n);
  len += static_cast<int>(n);
  buf[len] = '\0';
  return static_cast<int>(nitems);
}

int MFILE::_putchar(char c) {
  if (!reserve(1)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n",
            len);
    exit(1);
  }
  buf[len++] = c;
  buf[len] = '\0';
  return static_cast<unsigned char>(c);
}

int MFILE::puts(const char* s) {
  if (s == nullptr) return 0;
  size_t n = strlen(s);
  if (!reserve(n)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n",
            len, static_cast<int>(n > INT_MAX ? INT_MAX : n));
    exit(1);
  }
  memcpy(buf + len, s, n + 1);
  len += static_cast<int>(n);
  return static_cast<int>(n);
}

int MFILE::flush() {
  if (file == nullptr) return len ? ERR_FWRITE : 0;
  size_t n = len;
  size_t written = n ? fwrite(buf, 1, n, file) : 0;
  // Emptied even when the write fell short, so a later flush cannot repeat bytes already written;
  // after an error the data are gone from memory.
  len = 0;
  if (buf) buf[0] = '\0';
  if (written != n) return ERR_FWRITE;
  if (fflush(file) != 0) return ERR_FFLUSH;
  if (fsync(fileno(file)) != 0) return ERR_FSYNC;
  return 0;
}

int MFILE::close() {
  int rc = 0;
  if (file) {
    rc = flush();
    // A flush error takes precedence over one from fclose(). The pointer is cleared either way,
    // since the stream may not be used again even when fclose() fails.
    if (fclose(file) != 0 && rc == 0) rc = ERR_FCLOSE;
    file = nullptr;
  }
  free(buf);
  buf = nullptr;
  len = 0;
  cap_ = 0;
  return rc;
}

long MFILE::tell() const { return file ? ftell(file) : -1; }

// No copy is made. The object stays usable with a null buf and cap_ 0, because the next append
// allocates afresh through reserve().
void MFILE::get_buf(char*& p, int& n) {
  p = buf;
  n = len;
  buf = nullptr;
  len = 0;
  cap_ = 0;
}
