// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/record_fields.h"

#include <cmath>
#include <cstring>

#include "lib/miofile.h"
#include "lib/parse.h"

bool parse_finite_double(XML_PARSER& xp, const char* name, double& x,
                         bool* finite) {
  double v;
  if (!xp.parse_double(name, v)) return false;
  bool ok = std::isfinite(v);
  if (ok) x = v;
  if (finite) *finite = ok;
  return true;
}

bool parse_text_field(XML_PARSER& xp, const char* name, char* buf, int len) {
  if (xp.parse_str(name, buf, len)) return true;
  if (len > 0) buf[len - 1] = '\0';
  return false;
}

namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

std::string escape_once(const std::string& in) {
  // For a value of blanks only, first runs to the end and last stops there, so every byte counts
  // as edge: one blank becomes "&#32;".
  size_t first = 0, last = in.size();
  while (first < last && is_space(static_cast<unsigned char>(in[first]))) first++;
  while (last > first && is_space(static_cast<unsigned char>(in[last - 1]))) last--;
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); i++) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool at_edge = i < first || i >= last;
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c < 0x20 || at_edge) {
      out += "&#" + std::to_string(c) + ";";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string escape_xml_text(const char* value, int times) {
  std::string text = value;
  // Each pass escapes the ampersands of the one before: with times 2, "&" becomes "&amp;" and then
  // "&amp;amp;".
  for (int i = 0; i < times; i++) text = escape_once(text);
  return text;
}

void write_text_element(MIOFILE& out, const char* indent, const char* name,
                        const char* value, int times) {
  out.printf("%s<%s>%s</%s>\n", indent, name,
             escape_xml_text(value, times).c_str(), name);
}
