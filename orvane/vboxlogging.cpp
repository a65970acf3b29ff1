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

std::string vboxlog_escape(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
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
