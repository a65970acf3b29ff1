// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/xml_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/str_util.h"

namespace {

constexpr int kParseStrSize = 1024;

// Appends `piece` at out + pos if it and a NUL still fit in `len`. The
// escapers stop once the output has passed len - 8, which leaves room for
// any piece; this check only matters for buffers shorter than that.
bool put(char* out, int len, int& pos, const char* piece, int n) {
  if (pos + n > len - 1) return false;
  memcpy(out + pos, piece, n);
  pos += n;
  return true;
}

// Writes "&#N;" for byte `c` into `piece` (room for 7); returns its length.
int numeric_reference(unsigned char c, char* piece) {
  // Digits are produced without leading zeros: 233 gives 2, 3, 3 and so "&#233;", while 9 gives
  // "&#9;".
  int n = 0;
  piece[n++] = '&';
  piece[n++] = '#';
  if (c >= 100) piece[n++] = static_cast<char>('0' + c / 100);
  if (c >= 10) piece[n++] = static_cast<char>('0' + c / 10 % 10);
  piece[n++] = static_cast<char>('0' + c % 10);
  piece[n++] = ';';
  return n;
}

// A character source for the stream helpers: a FILE* or a MIOFILE.
struct FileSource {
  FILE* f;
  int next() { return fgetc(f); }
};
struct MioSource {
  MIOFILE& m;
  int next() { return m.read_char(); }
};

// Reads one line (through its newline, or to the end of input) and tells
// whether it contains `end_tag`. Keeps at most `cap` bytes of it in `line`
// and sets `too_long` when more were read; when the tag is found, `line`
// holds the text before it and the rest of the line is consumed. False at
// end of input with nothing read.
template <typename Source>
bool read_line(Source& src, const std::string& end_tag, size_t cap,
               std::string& line, bool& too_long, bool& has_end_tag) {
  line.clear();
  too_long = false;
  has_end_tag = false;
  size_t read = 0;
  std::string tail;  // last characters, to find end_tag past `cap`
  for (;;) {
    int c = src.next();
    // A last line without a newline is still delivered; the next call then finds nothing read and
    // returns false.
    if (c == EOF) return read > 0;
    ++read;
    if (!has_end_tag) {
      if (line.size() < cap) {
        line.push_back(static_cast<char>(c));
      } else {
        too_long = true;
      }
      tail.push_back(static_cast<char>(c));
      // Only the last end_tag.size() characters can matter for a match, so older ones are dropped,
      // but in batches: for an 8-byte tag, tail grows to 33 and is cut to 8.
      if (tail.size() > 2 * end_tag.size() + 16) {
        tail.erase(0, tail.size() - end_tag.size());
      }
      if (!end_tag.empty() && tail.size() >= end_tag.size() &&
          tail.compare(tail.size() - end_tag.size(), end_tag.size(),
                       end_tag) == 0) {
        has_end_tag = true;
        // The tag's own bytes may have pushed the line past cap although the text before it fits.
        // With cap 4 and "abcd</x>", read is 8 and before is 4, so the line is "abcd" and no
        // longer counts as too long.
        size_t before = read - end_tag.size();
        if (before <= cap) {
          line.resize(before);
          too_long = false;
        }
      }
    }
    if (c == '\n') return true;
  }
}

// The char-buffer form of copy_element_contents for both sources.
template <typename Source>
int copy_contents(Source src, const char* end_tag, char* p, int len,
                  bool stop_on_misfit) {
  if (p == nullptr || len < 1) return ERR_BUFFER_OVERFLOW;
  p[0] = '\0';
  const std::string tag(end_tag);
  std::string line;
  bool too_long, has_end_tag;
  int used = 0;
  int rc = 0;
  while (read_line(src, tag, len, line, too_long, has_end_tag)) {
    int room = len - used;
    // With len 10 and nothing copied yet, a line of 8 bytes is taken and one of 9 is dropped.
    // After a drop rc stays set, even if later lines fit.
    if (!too_long && static_cast<int>(line.size()) < room - 1) {
      memcpy(p + used, line.data(), line.size());
      used += static_cast<int>(line.size());
      p[used] = '\0';
    } else {
      rc = ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
      if (stop_on_misfit) return rc;
    }
    if (has_end_tag) return rc;
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

// Unbounded line-based copy up to the line holding `end_tag`.
template <typename Source>
bool copy_contents_to_string(Source src, const char* end_tag,
                             std::string& out) {
  const std::string tag(end_tag);
  std::string line;
  bool too_long, has_end_tag;
  while (read_line(src, tag, std::string::npos, line, too_long, has_end_tag)) {
    out += line;
    if (has_end_tag) return true;
  }
  return false;
}

char* malloc_copy(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

void xml_escape(const char* in, char* out, int len) {
  if (out == nullptr || len < 1) return;
  int pos = 0;
  out[0] = '\0';
  if (in == nullptr) return;
  // Read as unsigned bytes; with a signed char the test for 0x80 and above would never hold.
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
       *s; ++s) {
    unsigned char c = *s;
    char piece[8];
    int n;
    if (c == '&') {
      n = 5;
      memcpy(piece, "&amp;", 5);
    } else if (c == '<') {
      n = 4;
      memcpy(piece, "&lt;", 4);
    } else if (c >= 0x80 || c == '\t' || c == '\n' || c == '\r') {
      // Each byte gets its own reference, so a two-byte UTF-8 character such as C3 A9 becomes
      // "&#195;&#169;", which xml_unescape turns back into the same two bytes.
      n = numeric_reference(c, piece);
    } else if (c < 0x20) {
      continue;
    } else {
      if (pos + 1 > len - 1) break;
      out[pos++] = static_cast<char>(c);
      // The longest piece is 6 bytes, so stopping past len - 8 leaves no reference cut in half. A
      // buffer of 20 takes 13 plain characters.
      if (pos > len - 8) break;
      continue;
    }
    if (!put(out, len, pos, piece, n)) break;  // only for tiny buffers
    if (pos > len - 8) break;
  }
  out[pos] = '\0';
}

void xml_unescape(char* s) {
  if (s == nullptr) return;
  struct Entity {
    const char* text;
    size_t n;
    char c;
  };
  static const Entity kEntities[] = {
      {"&lt;", 4, '<'},     {"&gt;", 4, '>'},     {"&quot;", 6, '"'},
      {"&apos;", 6, '\''},  {"&amp;", 5, '&'},
  };
  // Writing over the input works because every entity is longer than the one byte it stands for,
  // so out never passes in. Decoded text is not looked at again: "&amp;lt;" ends as "&lt;".
  char* out = s;
  const char* in = s;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool done = false;
    for (const Entity& e : kEntities) {
      if (strncmp(in, e.text, e.n) == 0) {
        *out++ = e.c;
        in += e.n;
        done = true;
        break;
      }
    }
    if (done) continue;
    if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
      // Digit by digit modulo 256: the value's low 8 bits, without the
      // overflow that a long run of digits would cause in atoi.
      const char* d = in + 2;
      // For "&#321;" the value runs 3, 32, 65 and yields "A".
      unsigned value = 0;
      while (*d >= '0' && *d <= '9') value = (value * 10 + (*d++ - '0')) & 0xFF;
      *out++ = static_cast<char>(value);
      in = *d == ';' ? d + 1 : d;
      continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
}

void xml_unescape(std::string& s) {
  std::string tmp(s.c_str());
  xml_unescape(&tmp[0]);
  // Assigning from the C string drops the leftover bytes behind the new terminator.
  s.assign(tmp.c_str());
}

void non_ascii_escape(const char* in, char* out, int len) {
  if (out == nullptr || len < 1) return;
  int pos = 0;
  out[0] = '\0';
  if (in == nullptr) return;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
       *s; ++s) {
    char piece[8];
    int n = 1;
    // Here "&" and "<" pass through unchanged, so markup in the input stays markup.
    if (*s >= 0x80) {
      n = numeric_reference(*s, piece);
    } else {
      piece[0] = static_cast<char>(*s);
    }
    if (!put(out, len, pos, piece, n)) break;
    if (pos > len - 8) break;
  }
  out[pos] = '\0';
}

bool parse_str(const char* buf, const char* tag, char* out, int len) {
  if (buf == nullptr || tag == nullptr || out == nullptr || len < 1) {
    return false;
  }
  const char* p = strstr(buf, tag);
  if (p == nullptr) return false;
  p = strchr(p, '>');
  if (p == nullptr) return false;
  ++p;
  const char* q = strchr(p, '<');
  if (q == nullptr) return false;
  size_t n = q - p;
  // The limit counts raw bytes, so "&amp;" takes five of them although it ends as one.
  if (n > static_cast<size_t>(len - 1)) n = len - 1;
  memcpy(out, p, n);
  out[n] = '\0';
  // Stripping comes before decoding so that white space written as a reference, such as "&#32;",
  // survives at the ends.
  strip_whitespace(out);
  xml_unescape(out);
  return true;
}

bool parse_str(const char* buf, const char* tag, std::string& out) {
  char tmp[kParseStrSize];
  if (!parse_str(buf, tag, tmp, sizeof(tmp))) return false;
  out = tmp;
  return true;
}

bool parse_bool(const char* buf, const char* name, bool& b) {
  if (buf == nullptr || name == nullptr || !strstr(buf, name)) return false;
  const std::string n(name);
  // The empty form is looked for in the whole buffer first, so it wins over a "<name>" with a
  // value, wherever that stands.
  if (strstr(buf, ("<" + n + "/>").c_str()) ||
      strstr(buf, ("<" + n + " />").c_str())) {
    b = true;
    return true;
  }
  const std::string start = "<" + n + ">";
  const char* p = strstr(buf, start.c_str());
  if (p == nullptr) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad value.
  errno = 0;
  long value = strtol(p + start.size(), nullptr, 0);
  if (errno) return false;
  b = value != 0;
  return true;
}

void parse_attr(const char* buf, const char* attr, char* out, int len) {
  if (out == nullptr || len < 1) return;
  out[0] = '\0';
  if (buf == nullptr || attr == nullptr) return;
  const char* p = strstr(buf, attr);
  if (p == nullptr) return;
  // Only the quotes are looked for, and the value is copied without decoding: attr "name=" in
  // "<venue name="home">" gives "home".
  const char* q1 = strchr(p, '"');
  if (q1 == nullptr) return;
  const char* q2 = strchr(q1 + 1, '"');
  if (q2 == nullptr) return;
  size_t n = q2 - q1 - 1;
  if (n > static_cast<size_t>(len - 1)) n = len - 1;
  memcpy(out, q1 + 1, n);
  out[n] = '\0';
}

void replace_element_contents(char* buf, const char* start_tag,
                              const char* end_tag, const char* text) {
  char* p = strstr(buf, start_tag);
  if (p == nullptr) return;
  p += strlen(start_tag);
  char* q = strstr(p, end_tag);
  if (q == nullptr) return;
  // The tail is saved first because a longer text would overwrite it; the saved copy then goes
  // right behind the new text.
  const std::string rest(q);
  size_t n = strlen(text);
  memmove(p, text, n);
  memcpy(p + n, rest.c_str(), rest.size() + 1);
}

bool remove_element(char* buf, const char* start_tag, const char* end_tag) {
  char* p = strstr(buf, start_tag);
  if (p == nullptr) return false;
  char* q = strstr(p + strlen(start_tag), end_tag);
  if (q == nullptr) return false;
  q += strlen(end_tag);
  memmove(p, q, strlen(q) + 1);
  return true;
}

bool str_replace(char* buf, const char* old_text, const char* new_text) {
  char* p = strstr(buf, old_text);
  if (p == nullptr) return false;
  const std::string rest(p + strlen(old_text));
  size_t n = strlen(new_text);
  memmove(p, new_text, n);
  memcpy(p + n, rest.c_str(), rest.size() + 1);
  return true;
}

void extract_venue(const char* in, const char* venue, char* out, int len) {
  if (out == nullptr || len < 1) return;
  out[0] = '\0';
  if (in == nullptr || venue == nullptr) return;
  const size_t room = len - 1;
  const std::string tag = "<venue name=\"" + std::string(venue) + "\">";
  const char* p = strstr(in, tag.c_str());
  std::string result;
  if (p) {
    p += tag.size();
    const char* q = strstr(p, "</venue");
    result.assign(p, q ? q - p : strlen(p));
  } else {
    // No section for this venue: the text outside the sections is joined, so "a<venue>b</venue>c"
    // gives "ac".
    const char* s = in;
    for (;;) {
      const char* v = strstr(s, "<venue");
      if (v == nullptr) {
        result.append(s);
        break;
      }
      result.append(s, v - s);
      const char* e = strstr(v, "</venue>");
      if (e == nullptr) break;
      s = e + strlen("</venue>");
    }
  }
  if (result.size() > room) result.resize(room);
  memcpy(out, result.c_str(), result.size() + 1);
}

char* sgets(char* out, int len, char*& in) {
  if (out == nullptr || len < 1 || in == nullptr) return nullptr;
  char* nl = strchr(in, '\n');
  if (nl == nullptr) return nullptr;
  size_t n = nl - in;
  // An overlong line loses its excess, since in still moves past its newline.
  if (n > static_cast<size_t>(len - 1)) n = len - 1;
  memcpy(out, in, n);
  out[n] = '\0';
  in = nl + 1;
  return out;
}

int strcatdup(char*& p, const char* s) {
  if (s == nullptr) s = "";
  size_t old = p ? strlen(p) : 0;
  size_t n = strlen(s);
  // realloc may move the block, so s must not point into p, and other pointers to the old string
  // are void afterwards. On failure the old block is still valid and p keeps it.
  char* q = static_cast<char*>(realloc(p, old + n + 1));
  if (q == nullptr) return ERR_MALLOC;
  memcpy(q + old, s, n + 1);
  p = q;
  return 0;
}

namespace {

template <typename Source>
int dup_element_from(Source src, const char* name, char** out) {
  try {
    std::string text = "<" + std::string(name) + ">\n";
    const std::string end_tag = "</" + std::string(name) + ">";
    const size_t start = text.size();
    // Read character by character and stop right after the end tag, so
    // whatever follows it on the same line is left for the caller.
    for (;;) {
      int c = src.next();
      if (c == EOF) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
      text.push_back(static_cast<char>(c));
      // The tag must lie wholly in what was read, not in the start tag put in front. Name "a" and
      // input "hi</a>xyz" give "<a>" and "hi</a>" on two lines, with "xyz" unread.
      if (c == '>' && text.size() >= start + end_tag.size() &&
          text.compare(text.size() - end_tag.size(), end_tag.size(),
                       end_tag) == 0) {
        text.push_back('\n');
        char* p = malloc_copy(text);
        if (p == nullptr) return ERR_MALLOC;
        *out = p;
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    return ERR_MALLOC;
  }
}

}  // namespace

int dup_element(FILE* f, const char* name, char** out) {
  return dup_element_from(FileSource{f}, name, out);
}

int dup_element(MIOFILE& in, const char* name, char** out) {
  return dup_element_from(MioSource{in}, name, out);
}

int copy_element_contents(FILE* in, const char* end_tag, char* p, int len) {
  // Reading goes on after a line that does not fit, so the stream still ends up past the end tag's
  // line.
  return copy_contents(FileSource{in}, end_tag, p, len, false);
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* p,
                          int len) {
  return copy_contents(MioSource{in}, end_tag, p, len, true);
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& str) {
  str.clear();
  const size_t n = strlen(end_tag);
  for (;;) {
    int c = fgetc(in);
    if (c == EOF) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
    str.push_back(static_cast<char>(c));
    // The comparison runs after each character, so whatever follows the tag on its line stays
    // unread, unlike in the MIOFILE form.
    if (str.size() >= n && str.compare(str.size() - n, n, end_tag) == 0) {
      str.resize(str.size() - n);
      return 0;
    }
  }
}

int copy_element_contents(MIOFILE& in, const char* end_tag,
                          std::string& str) {
  str.clear();
  if (copy_contents_to_string(MioSource{in}, end_tag, str)) return 0;
  fprintf(stderr, "copy_element_contents(): no end tag\n");
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

int dup_element_contents(FILE* in, const char* end_tag, char** out) {
  try {
    std::string text;
    if (!copy_contents_to_string(FileSource{in}, end_tag, text)) {
      return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
    }
    char* p = malloc_copy(text);
    if (p == nullptr) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
    *out = p;
    return 0;
  } catch (const std::bad_alloc&) {
    return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  }
}

int copy_stream(FILE* in, FILE* out) {
  char buf[1024];
  for (;;) {
    // A short read means end of file or an error, so the partial block is written before the loop
    // ends, and ferror then tells the two apart.
    size_t n = fread(buf, 1, sizeof(buf), in);
    if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
    if (n < sizeof(buf)) break;
  }
  return ferror(in) ? ERR_FREAD : 0;
}

int skip_unrecognized(char* line, MIOFILE& in) {
  if (line == nullptr) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  const char* p = strchr(line, '<');
  if (p == nullptr) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  const char* q = strchr(p + 1, '>');
  if (q == nullptr) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  if (strchr(q + 1, '<')) return 0;
  if (q[-1] == '/') return 0;
  // The name ends at white space or ">", so attributes are left out: "<app id="3">" is matched by
  // "</app>".
  size_t n = strcspn(p + 1, " \t\r\n\v\f>");
  const std::string end_tag = "</" + std::string(p + 1, n) + ">";
  MioSource src{in};
  std::string rest;
  bool too_long, has_end_tag;
  while (read_line(src, end_tag, 0, rest, too_long, has_end_tag)) {
    if (has_end_tag) return 0;
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}
