// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/str_util.h"

#include <cstring>
#include <ctime>

namespace {

// Only the six ASCII white-space bytes; bytes with the high bit set belong
// to multi-byte characters and must survive.
bool is_ascii_space(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
      return true;
    default:
      return false;
  }
}

}  // namespace

void strip_whitespace(std::string& str) {
  size_t begin = 0;
  while (begin < str.size() && is_ascii_space(str[begin])) ++begin;
  size_t end = str.size();
  while (end > begin && is_ascii_space(str[end - 1])) --end;
  str.erase(end);
  str.erase(0, begin);
}

void strip_whitespace(char* str) {
  if (str == nullptr) return;
  // In place: the XML parser strips every item, so no temporary string.
  size_t begin = 0;
  while (is_ascii_space(str[begin])) ++begin;
  size_t end = begin + strlen(str + begin);
  while (end > begin && is_ascii_space(str[end - 1])) --end;
  memmove(str, str + begin, end - begin);
  str[end - begin] = '\0';
}

const char* time_to_string(double t) {
  thread_local char buf[100];
  if (t == 0) return "---";
  time_t secs = static_cast<time_t>(t);
  struct tm tm_local;
  if (localtime_r(&secs, &tm_local) == nullptr ||
      strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm_local) == 0) {
    buf[0] = '\0';
  }
  return buf;
}
