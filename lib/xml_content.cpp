// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/xml_content.h"

#include <cstring>
#include <set>
#include <vector>

namespace {

const char kControl[] = "a control character";
const char kDeclaration[] = "a declaration or processing instruction";
const char kMalformedTag[] = "a malformed tag";
const char kMalformedComment[] = "a malformed comment";
const char kOpenCdata[] = "an unterminated CDATA section";
const char kStrayEnd[] = "an end tag that matches no open element";
const char kLeftOpen[] = "an element left open";
const char kBadReference[] = "a bare '&' or an unknown entity";
const char kBadCharacter[] = "a reference to a character XML does not allow";
const char kCdataEnd[] = "']]>' outside a CDATA section";

// Between '&' and ';', with leading zeros to spare.
constexpr size_t kLongestReference = 16;

// Tab, LF and CR are the only control characters XML text may hold; DEL
// and C1 are refused with them, as a terminal would act on them too.
bool is_forbidden_code_point(unsigned long c) {
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  if (c >= 0x7f && c <= 0x9f) return true;
  return (c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff ||
         c > 0x10ffff;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':' || c >= 0x80;
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

class CHECKER {
 public:
  explicit CHECKER(const std::string& text) : t_(text) {}

  XML_CONTENT_PROBLEM run() {
    if (raw_control()) return problem_;
    std::vector<std::string> open;
    while (i_ < t_.size() && !problem_.what) {
      char c = t_[i_];
      if (c == '<') {
        markup(open);
      } else if (c == '&') {
        reference();
      } else if (t_.compare(i_, 3, "]]>") == 0) {
        fail(kCdataEnd);
      } else {
        ++i_;
      }
    }
    if (!problem_.what && !open.empty()) fail(kLeftOpen);
    return problem_;
  }

 private:
  void fail(const char* what) {
    if (problem_.what) return;
    problem_.what = what;
    problem_.offset = i_;
  }

  bool at(const char* s) const { return t_.compare(i_, strlen(s), s) == 0; }

  // C0 but tab, LF, CR; DEL; C1 as UTF-8 encodes it (C2 80 ... C2 9F).
  bool raw_control() {
    for (size_t k = 0; k < t_.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(t_[k]);
      bool bad = is_forbidden_code_point(c) && c < 0x80;
      if (c == 0xc2 && k + 1 < t_.size()) {
        unsigned char n = static_cast<unsigned char>(t_[k + 1]);
        bad = n >= 0x80 && n <= 0x9f;
      }
      if (bad) {
        problem_.what = kControl;
        problem_.offset = k;
        return true;
      }
    }
    return false;
  }

  void skip_space() {
    while (i_ < t_.size() && is_space(t_[i_])) ++i_;
  }

  bool name(std::string& out) {
    size_t start = i_;
    if (i_ >= t_.size() || !is_name_start(t_[i_])) return false;
    while (i_ < t_.size() && is_name_char(t_[i_])) ++i_;
    out = t_.substr(start, i_ - start);
    return true;
  }

  // "&lt;" and its kind, "&#65;", "&#x41;"; i_ on the '&'.
  void reference() {
    size_t start = i_;
    // The longest reference is "&#x10FFFF;"; looking no further keeps a
    // text of many '&' linear.
    size_t end = i_ + 1;
    while (end < t_.size() && end - i_ <= kLongestReference && t_[end] != ';') ++end;
    if (end >= t_.size() || t_[end] != ';') return fail(kBadReference);
    std::string ref = t_.substr(i_ + 1, end - i_ - 1);
    if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      size_t k = hex ? 2 : 1;
      if (k >= ref.size()) return fail(kBadReference);
      unsigned long code = 0;
      for (; k < ref.size(); ++k) {
        char d = ref[k];
        int v = d >= '0' && d <= '9'                ? d - '0'
                : hex && d >= 'a' && d <= 'f'       ? d - 'a' + 10
                : hex && d >= 'A' && d <= 'F'       ? d - 'A' + 10
                                                    : -1;
        if (v < 0) return fail(kBadReference);
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        if (code > 0x10ffff) break;  // no overflow: already refused
      }
      if (is_forbidden_code_point(code)) {
        i_ = start;
        return fail(kBadCharacter);
      }
    } else if (ref != "lt" && ref != "gt" && ref != "amp" && ref != "quot" &&
               ref != "apos") {
      return fail(kBadReference);
    }
    i_ = end + 1;
  }

  // i_ on the '<'.
  void markup(std::vector<std::string>& open) {
    if (at("<!--")) {
      size_t end = t_.find("--", i_ + 4);
      // "--" may only come as part of the "-->" that ends the comment.
      if (end == std::string::npos || t_.compare(end, 3, "-->") != 0) {
        return fail(kMalformedComment);
      }
      i_ = end + 3;
      return;
    }
    if (at("<![CDATA[")) {
      size_t end = t_.find("]]>", i_ + 9);
      if (end == std::string::npos) return fail(kOpenCdata);
      i_ = end + 3;
      return;
    }
    if (at("<?") || at("<!")) return fail(kDeclaration);
    size_t start = i_;
    ++i_;
    std::string tag;
    if (t_[start + 1] == '/') {
      ++i_;
      if (!name(tag)) return fail_at(start, kMalformedTag);
      skip_space();
      if (i_ >= t_.size() || t_[i_] != '>') return fail_at(start, kMalformedTag);
      if (open.empty() || open.back() != tag) return fail_at(start, kStrayEnd);
      open.pop_back();
      ++i_;
      return;
    }
    if (!name(tag)) return fail_at(start, kMalformedTag);
    std::set<std::string> attributes;
    for (;;) {
      size_t before = i_;
      skip_space();
      if (i_ >= t_.size()) return fail_at(start, kMalformedTag);
      if (t_[i_] == '>') {
        open.push_back(tag);
        ++i_;
        return;
      }
      if (at("/>")) {
        i_ += 2;
        return;
      }
      std::string attribute;
      // An attribute needs white space before it and a name once a tag.
      if (i_ == before || !name(attribute) ||
          !attributes.insert(attribute).second) {
        return fail_at(start, kMalformedTag);
      }
      skip_space();
      if (i_ >= t_.size() || t_[i_] != '=') return fail_at(start, kMalformedTag);
      ++i_;
      skip_space();
      if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\'')) {
        return fail_at(start, kMalformedTag);
      }
      char quote = t_[i_++];
      while (i_ < t_.size() && t_[i_] != quote && !problem_.what) {
        if (t_[i_] == '<') return fail_at(start, kMalformedTag);
        if (t_[i_] == '&') {
          reference();
        } else {
          ++i_;
        }
      }
      if (problem_.what) return;
      if (i_ >= t_.size()) return fail_at(start, kMalformedTag);
      ++i_;
    }
  }

  void fail_at(size_t offset, const char* what) {
    i_ = offset;
    fail(what);
  }

  const std::string& t_;
  size_t i_ = 0;
  XML_CONTENT_PROBLEM problem_;
};

}  // namespace

XML_CONTENT_PROBLEM xml_content_problem(const std::string& text) {
  return CHECKER(text).run();
}
