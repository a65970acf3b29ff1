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
  str = str.substr(begin, end - begin);
}

void strip_whitespace(char* str) {
  if (str == nullptr) return;
  std::string s(str);
  strip_whitespace(s);
  // Never longer than the original, so it fits where the original was.
  memcpy(str, s.c_str(), s.size() + 1);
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
