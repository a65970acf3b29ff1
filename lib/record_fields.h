// Field readers and writers shared by the records of the init data (the
// init data itself, preferences, host and proxy records).
#ifndef LIB_RECORD_FIELDS_H_
#define LIB_RECORD_FIELDS_H_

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

// Writes "<indent><name>value</name>\n" with `value` XML-escaped `times`
// times (a reader that decodes twice needs it escaped twice).
void write_text_element(MIOFILE& out, const char* indent, const char* name,
                        const char* value, int times = 1);

#endif  // LIB_RECORD_FIELDS_H_
