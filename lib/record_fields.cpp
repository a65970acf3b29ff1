#include "lib/record_fields.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/xml_util.h"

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

void write_text_element(MIOFILE& out, const char* indent, const char* name,
                        const char* value, int times) {
  std::vector<char> text(value, value + std::strlen(value) + 1);
  for (int i = 0; i < times; i++) {
    // One escape makes a byte at most six ("&#255;"); the margin covers the
    // stop that xml_escape keeps before the end of its buffer.
    std::vector<char> escaped(text.size() * 6 + 16);
    xml_escape(text.data(), escaped.data(), static_cast<int>(escaped.size()));
    text.swap(escaped);
  }
  out.printf("%s<%s>%s</%s>\n", indent, name, text.data(), name);
}
