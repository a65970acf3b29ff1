// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vboxlogging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "lib/time_util.h"

int vboxlog_msg(const char* format, ...) {
  if (format == nullptr) return 0;

  char stamp[256];
  time_t now = static_cast<time_t>(dtime());
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

  // Standard error is unbuffered, so each fprintf is its own write; hold the
  // stream's lock so that another thread's line cannot land inside this one.
  flockfile(stderr);
  fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
  va_list args;
  va_start(args, format);
  int n = vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  funlockfile(stderr);
  return n;
}

namespace {

// The length of the UTF-8 sequence starting at text[i], or 0 when none
// starts there.
size_t utf8_length(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
           : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string vboxlog_escape(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : utf8_length(text, i);
    if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (n == 2 && c == 0xc2 &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080..U+009F, the C1 controls (U+009B starts an escape sequence).
      hex(c);
      hex(static_cast<unsigned char>(text[i + 1]));
    } else if (n == 0 && c < 0xa0) {
      // A stray byte that an 8-bit terminal reads as a C1 control.
      hex(c);
      n = 1;
    } else {
      out.append(text, i, n ? n : 1);
    }
    i += n ? n : 1;
  }
  return out;
}

std::string vboxlog_escape_lines(const std::string& text,
                                 const char* only_holding) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t end = std::min(text.find('\n', pos), text.size());
    std::string line = text.substr(pos, end - pos);
    if (only_holding == nullptr ||
        line.find(only_holding) != std::string::npos) {
      // Only a carriage return directly before a newline is dropped; one that ends the text
      // without a newline is escaped as \x0d.
      if (end < text.size() && !line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      line = vboxlog_escape(line);
    }
    out += line;
    if (end < text.size()) out += '\n';
    pos = end + 1;
  }
  return out;
}
