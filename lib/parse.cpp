// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/parse.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/time_util.h"

namespace {

constexpr int kNumberSize = 256;           // buffer for a numeric value
constexpr int kStringValueSize = 262144;   // largest parse_string value + 1
constexpr int kCopyElementSize = 65536;    // copy_element's content buffer

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The parser treats a NUL byte like the end of input.
bool is_end(int c) { return c == EOF || c == 0; }

// True when `tag` is "/" followed by `name`.
bool is_end_tag_of(const char* tag, const char* name) {
  return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

// True when `s` is `name` followed by "/" (an empty element). Record
// parsers try one name after another on each tag, so the usual mismatch
// must cost no more than a byte or two.
bool is_empty_element_of(const char* s, const char* name) {
  while (*name && *s == *name) {
    ++s;
    ++name;
  }
  return !*name && s[0] == '/' && s[1] == '\0';
}

// A block of a file's contents in memory, read without per-character
// calls by the loops below that pass over many characters at once.
bool is_block(const MIOFILE& in) {
  return !in.file && in.in_nul_is_byte && in.in_cursor && in.in_end;
}

// Reads characters through the next "<", or a NUL byte, or the end of
// input, as that many read_char() calls would; returns the last one.
int skip_to_tag(MIOFILE& in) {
  if (is_block(in)) {
    const char* p = in.in_cursor;
    const char* end = in.in_end;
    while (p != end && *p != '<' && *p != '\0') ++p;
    if (p == end) {
      in.in_cursor = p;
      return EOF;
    }
    in.in_cursor = p + 1;
    return static_cast<unsigned char>(*p);
  }
  for (;;) {
    int c = in.read_char();
    if (is_end(c) || c == '<') return c;
  }
}

// Watches the last characters of a stream for a fixed end marker without
// storing the stream, so a long section costs constant memory and time per
// character.
class TailMatcher {
 public:
  explicit TailMatcher(const std::string& marker) : marker_(marker) {}
  // Feeds one character; true when the characters fed so far end with the
  // marker.
  bool feed(char c) {
    tail_.push_back(c);
    if (tail_.size() > 2 * marker_.size() + 16) {
      tail_.erase(0, tail_.size() - marker_.size());
    }
    return tail_.size() >= marker_.size() &&
           tail_.compare(tail_.size() - marker_.size(), marker_.size(),
                         marker_) == 0;
  }

 private:
  std::string marker_;
  std::string tail_;
};

// The common steps of the numeric helpers; `convert` turns the text into
// a value and may refuse it.
template <typename T, typename Convert>
bool parse_number(XML_PARSER& xp, const char* name, T& x, Convert convert) {
  if (!xp.match_tag(name)) return false;
  char buf[kNumberSize];
  int kind = xp.get_aux(buf, sizeof(buf), nullptr, 0);
  if (kind == ITEM_EOF || kind == ITEM_OVERFLOW) return false;
  if (kind == ITEM_TAG) {
    xp.item_is_tag = true;
    if (!is_end_tag_of(buf, name)) return false;
    x = 0;
    return true;
  }
  xp.item_is_tag = false;
  if (buf[0] == '\0') return false;
  char* end = nullptr;
  errno = 0;
  T value;
  if (!convert(buf, &end, value) || errno != 0 || *end != '\0') return false;
  char tag[XML_PARSER::kItemSize];
  kind = xp.get_aux(tag, sizeof(tag), nullptr, 0);
  if (kind != ITEM_TAG) {
    if (kind == ITEM_TEXT || kind == ITEM_CDATA) xp.item_is_tag = false;
    return false;
  }
  xp.item_is_tag = true;
  if (!is_end_tag_of(tag, name)) return false;
  x = value;
  return true;
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* src) : item_is_tag(false), source(src) {
  memset(item, 0, sizeof(item));
}

int XML_PARSER::scan_comment() {
  // Only the last two characters matter to find "-->".
  int prev2 = 0, prev1 = 0;
  for (;;) {
    int c = source->read_char();
    if (is_end(c)) return ITEM_EOF;
    if (c == '>' && prev1 == '-' && prev2 == '-') return ITEM_COMMENT;
    prev2 = prev1;
    prev1 = c;
  }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
  if (buf == nullptr || len < 1) return ITEM_OVERFLOW;
  const size_t room = len - 1;
  size_t total = 0;  // characters of the section read so far
  int prev2 = 0, prev1 = 0;
  for (;;) {
    int c = source->read_char();
    if (is_end(c)) {
      buf[total < room ? total : room] = '\0';
      return ITEM_EOF;
    }
    // The end is found even when the content did not fit, so a long section
    // is consumed up to its end rather than to the end of the input.
    if (c == '>' && prev1 == ']' && prev2 == ']') {
      size_t content = total - 2;
      if (content <= room) {
        buf[content] = '\0';
        return ITEM_CDATA;
      }
      buf[room] = '\0';
      return ITEM_OVERFLOW;
    }
    prev2 = prev1;
    prev1 = c;
    if (total < room) buf[total] = static_cast<char>(c);
    ++total;
  }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
  if (attr_buf && attr_len < 1) attr_buf = nullptr;
  if (attr_buf) attr_buf[0] = '\0';
  if (buf == nullptr || len < 1) return ITEM_OVERFLOW;
  buf[0] = '\0';

  for (;;) {  // once more after each comment
    int c;
    do {
      c = source->read_char();
      if (is_end(c)) return ITEM_EOF;
    } while (is_space(c));

    if (c != '<') {
      int n = 0;
      if (is_block(*source) && len > 1) {
        // The text runs to the next "<", NUL byte or the end: copied at
        // once, with the outcomes of the character loop below.
        buf[n++] = static_cast<char>(c);
        const char* p = source->in_cursor;
        const char* end = source->in_end;
        const char* stop = p;
        while (stop != end && *stop != '<' && *stop != '\0') ++stop;
        size_t span = stop - p;
        size_t room = static_cast<size_t>(len - 1 - n);
        if (span > room) {  // overflow after one character more
          memcpy(buf + n, p, room);
          buf[len - 1] = '\0';
          source->in_cursor = p + room + 1;
          return ITEM_OVERFLOW;
        }
        memcpy(buf + n, p, span);
        n += static_cast<int>(span);
        if (stop == end || *stop == '\0') {
          source->in_cursor = stop == end ? stop : stop + 1;
          buf[n] = '\0';
          return ITEM_EOF;  // a document must not end in text
        }
        source->in_cursor = stop;  // the "<" is the next item's
        while (n > 0 && is_space(static_cast<unsigned char>(buf[n - 1]))) --n;
        buf[n] = '\0';
        return ITEM_TEXT;
      }
      for (;;) {
        if (n >= len - 1) {
          buf[n] = '\0';
          return ITEM_OVERFLOW;
        }
        buf[n++] = static_cast<char>(c);
        c = source->read_char();
        if (is_end(c)) {  // a document must not end in text
          buf[n] = '\0';
          return ITEM_EOF;
        }
        if (c == '<') break;
      }
      source->_ungetc(c);
      // Text starts after white space: only its end needs stripping.
      while (n > 0 && is_space(static_cast<unsigned char>(buf[n - 1]))) --n;
      buf[n] = '\0';
      return ITEM_TEXT;
    }

    bool in_attributes = false;
    int n = 0;
    int attr_n = 0;
    int count = 0;  // characters read since the "<"
    bool comment = false;
    for (;;) {
      c = source->read_char();
      if (is_end(c)) {
        buf[n] = '\0';
        if (attr_buf) attr_buf[attr_n] = '\0';
        return ITEM_EOF;
      }
      ++count;
      if (c == '>') break;
      bool to_tag;
      if (is_space(c)) {
        to_tag = false;
        if (!in_attributes) {
          in_attributes = true;
          continue;
        }
      } else {
        to_tag = c == '/' || !in_attributes;
      }
      if (to_tag) {
        if (n >= len - 1) {
          buf[n] = '\0';
          if (attr_buf) attr_buf[attr_n] = '\0';
          return ITEM_OVERFLOW;
        }
        buf[n++] = static_cast<char>(c);
      } else if (attr_buf && attr_n < attr_len - 1) {
        attr_buf[attr_n++] = static_cast<char>(c);
      }
      if (count == 3 && n == 3 && memcmp(buf, "!--", 3) == 0) {
        comment = true;
        break;
      }
      if (count == 8 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
        int kind = scan_cdata(buf, len - 8);
        if (kind == ITEM_CDATA) strip_whitespace(buf);
        return kind;
      }
    }
    if (comment) {
      buf[0] = '\0';
      if (scan_comment() == ITEM_EOF) return ITEM_EOF;
      continue;
    }
    // White space never enters a tag's name: nothing to strip.
    buf[n] = '\0';
    if (attr_buf) attr_buf[attr_n] = '\0';
    return ITEM_TAG;
  }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
  int kind = get_aux(item, sizeof(item), attr_buf, attr_len);
  switch (kind) {
    case ITEM_TAG:
      item_is_tag = true;
      break;
    case ITEM_TEXT:
    case ITEM_CDATA:
      item_is_tag = false;
      break;
    default:
      return true;
  }
  // item[kItemMaxReturned] is 0 from the start until a long item came.
  if (item[kItemMaxReturned] != '\0' &&
      strlen(item) > static_cast<size_t>(kItemMaxReturned)) {
    item[kItemMaxReturned] = '\0';
  }
  return false;
}

bool XML_PARSER::parse_start(const char* name) {
  char buf[kItemSize];
  int kind = get_aux(buf, sizeof(buf), nullptr, 0);
  if (kind != ITEM_TAG) {
    if (kind == ITEM_TEXT || kind == ITEM_CDATA) item_is_tag = false;
    return false;
  }
  item_is_tag = true;
  if (strstr(buf, "?xml")) {
    kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind != ITEM_TAG) {
      if (kind == ITEM_TEXT || kind == ITEM_CDATA) item_is_tag = false;
      return false;
    }
    item_is_tag = true;
  }
  return strcmp(buf, name) == 0;
}

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
  if (buf == nullptr || len < 1) return false;
  int kind = get_aux(buf, len, nullptr, 0);
  if (kind == ITEM_EOF || kind == ITEM_OVERFLOW) return false;
  if (kind == ITEM_TAG) {
    if (!is_end_tag_of(buf, name)) return false;
    buf[0] = '\0';
    return true;
  }
  char tag[kItemSize];
  int kind2 = get_aux(tag, sizeof(tag), nullptr, 0);
  if (kind2 != ITEM_TAG) {
    if (kind2 == ITEM_TEXT || kind2 == ITEM_CDATA) item_is_tag = false;
    return false;
  }
  item_is_tag = true;
  if (!is_end_tag_of(tag, name)) return false;
  if (kind != ITEM_CDATA) xml_unescape(buf);
  return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
  if (buf == nullptr || len < 1) return false;
  if (is_empty_element_of(item, name)) {
    buf[0] = '\0';
    return true;
  }
  if (!match_tag(name)) return false;
  // Read into scratch space so that a failure leaves the caller's value.
  char small[kItemSize];
  std::unique_ptr<char[]> big;
  char* tmp = small;
  if (len > kItemSize) {
    big.reset(new (std::nothrow) char[len]);
    if (!big) return false;
    tmp = big.get();
  }
  if (!parse_str_aux(name, tmp, len)) return false;
  memcpy(buf, tmp, strlen(tmp) + 1);
  return true;
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
  if (is_empty_element_of(item, name)) {
    s.clear();
    return true;
  }
  if (!match_tag(name)) return false;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kStringValueSize]);
  if (!buf) return false;
  if (!parse_str_aux(name, buf.get(), kStringValueSize)) return false;
  s = buf.get();
  return true;
}

bool XML_PARSER::parse_int(const char* name, int& x) {
  return parse_number(*this, name, x, [](const char* s, char** end, int& v) {
    long l = strtol(s, end, 0);
    // long is wider than int here: out of int range is out of range.
    if (l < INT_MIN || l > INT_MAX) return false;
    v = static_cast<int>(l);
    return true;
  });
}

bool XML_PARSER::parse_long(const char* name, long& x) {
  return parse_number(*this, name, x, [](const char* s, char** end, long& v) {
    v = strtol(s, end, 0);
    return true;
  });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
  return parse_number(*this, name, x,
                      [](const char* s, char** end, unsigned long& v) {
                        v = strtoul(s, end, 0);
                        return true;
                      });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
  return parse_number(*this, name, x,
                      [](const char* s, char** end, unsigned long long& v) {
                        v = strtoull(s, end, 0);
                        return true;
                      });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
  return parse_number(*this, name, x,
                      [](const char* s, char** end, double& v) {
                        v = strtod(s, end);
                        return true;
                      });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
  if (is_empty_element_of(item, name)) {
    b = true;
    return true;
  }
  if (!match_tag(name)) return false;
  char buf[kNumberSize];
  int kind = get_aux(buf, sizeof(buf), nullptr, 0);
  if (kind == ITEM_EOF || kind == ITEM_OVERFLOW) return false;
  if (kind == ITEM_TAG) {
    item_is_tag = true;
    // A start tag directly followed by its end tag is not a boolean, but
    // the end tag is gone: make it the current item, so that a caller who
    // skips the unexpected element does not hunt for it to the end of input.
    if (is_end_tag_of(buf, name)) snprintf(item, sizeof(item), "%s", buf);
    return false;
  }
  item_is_tag = false;
  char* end = nullptr;
  long value = strtol(buf, &end, 0);
  if (end == buf || *end != '\0') return false;
  char tag[kItemSize];
  kind = get_aux(tag, sizeof(tag), nullptr, 0);
  if (kind != ITEM_TAG) {
    if (kind == ITEM_TEXT || kind == ITEM_CDATA) item_is_tag = false;
    return false;
  }
  item_is_tag = true;
  if (!is_end_tag_of(tag, name)) return false;
  b = value != 0;
  return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose,
                                 const char* where) {
  if (verbose) {
    fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
            time_to_string(dtime()), tag, where ? where : "");
  }
  if (tag == nullptr || strchr(tag, '/')) return;

  // End tags still awaited: the element's own, then those of the elements
  // open inside it, innermost last. An explicit stack rather than
  // recursion: deeply nested input must not exhaust the call stack. Most
  // elements skipped hold only text, so the stack stays unused then.
  constexpr size_t kMaxName = kItemSize - 1;
  // The element's own end tag is "/" + tag, cut to kMaxName.
  const size_t own_size = std::min(strlen(tag) + 1, kMaxName);
  std::vector<std::string> inner;
  char name[kItemSize];

  for (;;) {
    int c = skip_to_tag(*source);
    if (is_end(c)) return;

    size_t n = 0;
    bool in_attributes = false;
    bool consumed = false;  // an overlong tag, a comment or a CDATA section
    int count = 0;
    for (;;) {
      c = source->read_char();
      if (is_end(c)) return;
      ++count;
      if (c == '>') break;
      if (is_space(c)) {
        in_attributes = true;
      } else if (c == '/' || !in_attributes) {
        if (n >= kMaxName) {  // overlong: give up on this tag
          consumed = true;
          break;
        }
        name[n++] = static_cast<char>(c);
      }
      if (count == 3 && n == 3 && memcmp(name, "!--", 3) == 0) {
        if (scan_comment() == ITEM_EOF) return;
        consumed = true;
        break;
      }
      if (count == 8 && n == 8 && memcmp(name, "![CDATA[", 8) == 0) {
        TailMatcher end_marker("]]>");
        for (;;) {
          c = source->read_char();
          if (is_end(c)) return;
          if (end_marker.feed(static_cast<char>(c))) break;
        }
        consumed = true;
        break;
      }
    }
    if (consumed) continue;
    if (inner.empty()) {
      if (n == own_size && name[0] == '/' && memcmp(name + 1, tag, n - 1) == 0) {
        return;
      }
    } else if (n == inner.back().size() &&
               memcmp(name, inner.back().data(), n) == 0) {
      inner.pop_back();
      continue;
    }
    if (!memchr(name, '/', n)) {
      inner.push_back("/" + std::string(name, n));
    }
  }
}

int XML_PARSER::copy_element(std::string& out) {
  size_t n = strlen(item);
  if (n > 0 && item[n - 1] == '/') {
    out = "<" + std::string(item) + ">";
    return 0;
  }
  if (strchr(item, '/')) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  out = "<" + std::string(item) + ">";
  const std::string end_tag = "</" + std::string(item) + ">";
  std::string content;
  TailMatcher end_marker(end_tag);
  for (int i = 0; i < kCopyElementSize - 1; ++i) {
    int c = source->read_char();
    if (is_end(c)) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
    content.push_back(static_cast<char>(c));
    if (end_marker.feed(static_cast<char>(c))) {
      content.resize(content.size() - end_tag.size());
      strip_whitespace(content);
      out += content;
      out += end_tag;
      return 0;
    }
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}
