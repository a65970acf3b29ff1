#include "lib/parse.h"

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

// True when `s` is `name` followed by "/" (an empty element).
bool is_empty_element_of(const char* s, const char* name) {
  size_t n = strlen(name);
  return strncmp(s, name, n) == 0 && s[n] == '/' && s[n + 1] == '\0';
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
  if (strcmp(xp.item, name) != 0) return false;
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
  item[0] = '\0';
}

bool XML_PARSER::match_tag(const char* tag) const {
  return strcmp(item, tag) == 0;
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
      buf[n] = '\0';
      strip_whitespace(buf);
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
    buf[n] = '\0';
    if (attr_buf) attr_buf[attr_n] = '\0';
    strip_whitespace(buf);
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
  if (strlen(item) > static_cast<size_t>(kItemMaxReturned)) {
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
  if (strcmp(item, name) != 0) return false;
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
  if (strcmp(item, name) != 0) return false;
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
  if (strcmp(item, name) != 0) return false;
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

  // End tags still awaited, innermost last. An explicit stack rather than
  // recursion: deeply nested input must not exhaust the call stack.
  constexpr size_t kMaxName = kItemSize - 1;
  std::vector<std::string> awaited;
  awaited.push_back(("/" + std::string(tag)).substr(0, kMaxName));
  std::string name;
  name.reserve(64);

  for (;;) {
    int c = source->read_char();
    if (is_end(c)) return;
    if (c != '<') continue;

    name.clear();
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
        if (name.size() >= kMaxName) {  // overlong: give up on this tag
          consumed = true;
          break;
        }
        name.push_back(static_cast<char>(c));
      }
      if (count == 3 && name == "!--") {
        if (scan_comment() == ITEM_EOF) return;
        consumed = true;
        break;
      }
      if (count == 8 && name == "![CDATA[") {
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
    if (name == awaited.back()) {
      awaited.pop_back();
      if (awaited.empty()) return;
    } else if (name.find('/') == std::string::npos) {
      awaited.push_back("/" + name);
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
