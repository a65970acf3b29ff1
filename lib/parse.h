// SPDX-License-Identifier: LGPL-3.0-or-later
// XML_PARSER: a small pull parser for the XML files this program reads.
//
// No tree, namespaces, entity table or validation: it hands out one item at
// a time (a tag name, or a run of text between tags) and offers typed
// helpers that read an element's value and its end tag in one call. Callers
// drive it with their own loop:
//
//   MIOFILE mf; mf.init_file(f);
//   XML_PARSER xp(&mf);
//   if (!xp.parse_start("vbox_job")) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
//   while (!xp.get_tag()) {
//     if (!xp.item_is_tag) continue;              // stray text
//     if (xp.match_tag("/vbox_job")) return 0;
//     if (xp.parse_int("memory_size_mb", memory_size_mb)) continue;
//     ...
//     xp.skip_unexpected(xp.item, true, "VBOX_JOB::parse");
//   }
//
// How elements look: <name> gives the item "name", </name> gives "/name",
// an empty element <name/> or <name a="1"/> gives "name/", and an XML
// declaration "?xml". A "/" anywhere in a tag, also inside an attribute
// value, is part of the item. Comments are invisible. Text items are
// stripped of leading and trailing white space; bytes >= 0x80 are never
// white space.
//
// Malformed or hostile input never crashes the parser: an overlong item or
// truncated input ends the caller's loop, an overlong value fails only that
// helper. No call throws. Not thread-safe; one parser per input.
#ifndef LIB_PARSE_H_
#define LIB_PARSE_H_

#include <cstring>
#include <string>

#include "lib/miofile.h"
#include "lib/xml_util.h"

// Item kinds returned by XML_PARSER::get_aux.
constexpr int ITEM_COMMENT = 1;   // a comment was skipped (never returned)
constexpr int ITEM_EOF = 2;       // end of input, or input ended inside an item
constexpr int ITEM_CDATA = 3;     // a CDATA section; its content is in the buffer
constexpr int ITEM_TAG = 4;       // a tag; its name (with any "/") is in the buffer
constexpr int ITEM_TEXT = 5;      // text up to the next "<"
constexpr int ITEM_OVERFLOW = 6;  // the tag, text or CDATA did not fit

class XML_PARSER {
 public:
  static constexpr int kItemSize = 4096;
  // Items longer than this are returned cut by get_tag().
  static constexpr int kItemMaxReturned = 4086;

  char item[kItemSize];  // last item read by get_tag(): tag name or text
  bool item_is_tag;      // the last item was a tag (not text or CDATA)
  MIOFILE* source;       // where characters come from; not owned

  explicit XML_PARSER(MIOFILE* source);

  // Reads the next item into `item` and sets `item_is_tag`. Returns false
  // when an item was read, true at end of input or on an item too long for
  // `item`.
  // When `attr_buf` is given, a tag's attribute text goes there (at most
  // attr_len - 1 bytes, always NUL-terminated; empty for text).
  bool get_tag(char* attr_buf = nullptr, int attr_len = 0);

  // The scanner behind get_tag, into a caller's buffer of `len` bytes
  // (always left NUL-terminated); returns an ITEM_* kind. Leaves `item` and
  // `item_is_tag` alone.
  int get_aux(char* buf, int len, char* attr_buf, int attr_len);

  // Reads the next item, skipping one XML declaration, and tells whether
  // it is the start tag `name`. `item` is not changed.
  bool parse_start(const char* name);

  // True when `item` is exactly `tag`. Inline, and mostly decided by the
  // first byte: record parsers try many names on every tag.
  bool match_tag(const char* tag) const {
    return item[0] == tag[0] && std::strcmp(item, tag) == 0;
  }

  // Typed helpers, called right after get_tag() returned a tag. Each first
  // checks that `item` names element `name`; if not it returns false at
  // once, reading nothing. On true the value and the end tag have been
  // consumed and `item` still holds the start tag. The out-parameter is
  // written only on success. A failed helper may have consumed input.

  // Text value, stripped, entities decoded (a CDATA value verbatim but
  // stripped), at most len - 1 bytes; a longer value fails. <name/> and
  // <name></name> give the empty string.
  bool parse_str(const char* name, char* buf, int len);
  // The same for values of up to 262143 bytes.
  bool parse_string(const char* name, std::string& s);
  // Integers are read with base 0 (0x10 is 16, 010 is 8); the whole text
  // must convert and be in range. <name></name> reads as 0; <name/> fails.
  bool parse_int(const char* name, int& x);
  bool parse_long(const char* name, long& x);
  bool parse_ulong(const char* name, unsigned long& x);
  bool parse_ulonglong(const char* name, unsigned long long& x);
  bool parse_double(const char* name, double& x);
  // <name/> is true; otherwise the text must be an integer (1, 0, 0x0; not
  // "true"), nonzero meaning true. <name></name> fails.
  bool parse_bool(const char* name, bool& b);

  // Skips the element whose start tag `tag` was just read, nested elements
  // included; for a tag containing "/" it reads nothing. When `verbose`,
  // notes the skip on standard error. End of input ends the skip.
  void skip_unexpected(const char* tag, bool verbose, const char* where);

  // Copies the element whose start tag is in `item` as text into `out`:
  // "<name>" + stripped content + "</name>" (the start tag's attributes are
  // not kept; <name/> gives "<name/>"). -112 when `item` is an end tag, or
  // when the end tag does not follow within 65535 bytes or before the end of
  // input (then `out` holds only the start tag); else 0.
  int copy_element(std::string& out);

  // Internal steps of the above, exposed for callers that need them.
  int scan_comment();                    // ITEM_COMMENT, or ITEM_EOF
  int scan_cdata(char* buf, int len);    // ITEM_CDATA, ITEM_OVERFLOW or ITEM_EOF
  bool parse_str_aux(const char* name, char* buf, int len);

  XML_PARSER(const XML_PARSER&) = delete;
  XML_PARSER& operator=(const XML_PARSER&) = delete;
};

#endif  // LIB_PARSE_H_
