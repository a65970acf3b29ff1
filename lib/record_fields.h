// SPDX-License-Identifier: LGPL-3.0-or-later
// Field readers and writers shared by the records of the init data (the
// init data itself, preferences, host and proxy records).
#ifndef LIB_RECORD_FIELDS_H_
#define LIB_RECORD_FIELDS_H_

#include <string>

class MIOFILE;
class XML_PARSER;

// Reads element `name` as a double. True when the element was consumed.
// strtod also accepts "nan" and "inf", which would poison every limit or
// count computed from the value, so `x` is set only for a finite number;
// `finite` (when given) tells which case it was.
bool parse_finite_double(XML_PARSER& xp, const char* name, double& x,
                         bool* finite = nullptr);

// parse_str into a fixed field of `len` bytes that always stays a
// NUL-terminated string, also after an overlong value fails.
bool parse_text_field(XML_PARSER& xp, const char* name, char* buf, int len);

// `value` made safe as XML text for XML_PARSER::parse_str, which strips the
// text and decodes it once: "&" and "<" become entities, and so do control
// bytes and white space at either end (which stripping would drop), as
// numeric references. Everything else, UTF-8 included, stays as it is, so
// the text grows as little as possible (the reader's field limits apply to
// the text as written). Applied `times` times for a reader that decodes
// more than once.
std::string escape_xml_text(const char* value, int times = 1);

// Writes "<indent><name>escaped value</name>\n".
void write_text_element(MIOFILE& out, const char* indent, const char* name,
                        const char* value, int times = 1);

#endif  // LIB_RECORD_FIELDS_H_
