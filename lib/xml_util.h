// SPDX-License-Identifier: LGPL-3.0-or-later
// XML text helpers: escaping text for XML and back, and shallow helpers
// that look for a tag in a character buffer (messages from the client,
// soft-link files, single lines) or copy an element's text from a stream.
//
// The character-buffer helpers search for the first occurrence of a tag
// anywhere in the string and do not check nesting; they report only found
// or not found (or the error codes listed). Every output buffer of `len`
// bytes receives at most len - 1 bytes and a NUL. Reentrant.
#ifndef LIB_XML_UTIL_H_
#define LIB_XML_UTIL_H_

#include <cstdio>
#include <string>

class MIOFILE;

// ---- Escaping

// Escapes `in` for use as XML text: "&" -> "&amp;", "<" -> "&lt;", bytes
// 0x80-0xFF and tab, newline, carriage return -> "&#N;" (decimal); other
// bytes below 0x20 are dropped, the rest copied. Escaping stops once the
// output has passed len - 8 bytes, and never writes more than len - 1
// bytes and the NUL.
void xml_escape(const char* in, char* out, int len);

// Decodes one level of entities in place: &lt; &gt; &quot; &apos; &amp;
// and "&#N" with decimal N (taken modulo 256; a ';' right after the digits
// is consumed). Any other "&" stays as it is.
void xml_unescape(char* s);
void xml_unescape(std::string& s);

// Copies `in`, writing every byte >= 0x80 as "&#N;"; stops once the output
// has passed len - 8 bytes.
void non_ascii_escape(const char* in, char* out, int len);

// ---- Looking for a tag in a character buffer

// `tag` is a full start tag like "<soft_link>". Copies the text between
// the ">" that ends it and the next "<" into `out` (cut to len - 1 bytes),
// stripped of white space and unescaped. False if the tag, the ">" or the
// "<" is missing.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same through a 1024-byte buffer (at most 1023 bytes).
bool parse_str(const char* buf, const char* tag, std::string& out);

// `name` is a bare element name. False (b unchanged) if `name` does not
// occur at all. True with b = true for "<name/>" or "<name />". Else the
// integer after "<name>" (base 0, trailing text ignored) gives b = value
// != 0; false if "<name>" is missing or the value is out of range.
bool parse_bool(const char* buf, const char* name, bool& b);

// `out` becomes the text between the first two double quotes after the
// first occurrence of `attr` (cut to len - 1 bytes), or empty.
void parse_attr(const char* buf, const char* attr, char* out, int len);

// Replaces what lies between the first `start_tag` and the next `end_tag`
// by `text`. REQUIRES: `buf` has room for the result.
void replace_element_contents(char* buf, const char* start_tag,
                              const char* end_tag, const char* text);
// Removes the first `start_tag` through the next `end_tag`; false if
// either is missing.
bool remove_element(char* buf, const char* start_tag, const char* end_tag);
// Replaces the first occurrence of `old_text` by `new_text`; false if
// absent. REQUIRES: `buf` has room for the result.
bool str_replace(char* buf, const char* old_text, const char* new_text);

// When `in` holds <venue name="VENUE">, `out` gets the text after that
// start tag up to the next "</venue"; otherwise `in` with every section
// from "<venue" through "</venue>" removed (a "<venue" without its end
// ends the copy). At most len - 1 bytes.
void extract_venue(const char* in, const char* venue, char* out, int len);

// The next line of the memory string `in`, without its newline and cut to
// len - 1 bytes; `in` moves past the newline. Null when no newline is left.
char* sgets(char* out, int len, char*& in);

// Appends `s` to the heap string `p` (null is the empty string), growing
// it with realloc. -101 (ERR_MALLOC) if that fails, `p` unchanged; else 0.
int strcatdup(char*& p, const char* s);

// ---- Copying an element's text from a stream
//
// These read on from just after a start tag. The end tag may sit anywhere
// on a line, also after content, and lines of any length are handled.

// `*out` becomes a new heap string (the caller frees it with free()):
// "<name>\n", the raw text up to the end tag "</name>", then "</name>\n".
// Reading stops right after the end tag. -112 at end of file, -101 when
// memory runs out (nothing is returned then); else 0.
int dup_element(FILE* f, const char* name, char** out);
int dup_element(MIOFILE& in, const char* name, char** out);

// Line by line up to the line holding `end_tag`; copies the lines and the
// text before `end_tag` (not the tag and the rest of its line) into `p`.
// A line that does not fit (length >= room left - 1) is dropped, the
// result becomes -112 and reading goes on. End of file: -112. Else 0.
int copy_element_contents(FILE* in, const char* end_tag, char* p, int len);
// As above from a MIOFILE, but the first line that does not fit ends the
// copy with -112.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* p, int len);
// Reads characters into `str` until it ends with `end_tag`, which is
// removed. 0, or -112 at end of file.
int copy_element_contents(FILE* in, const char* end_tag, std::string& str);
// Line by line, as the char-buffer form without a size limit. At end of
// input writes "copy_element_contents(): no end tag" to standard error and
// returns -112.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& str);
// As copy_element_contents into a new heap block (freed with free()).
// -112 at end of file or when memory runs out; else 0.
int dup_element_contents(FILE* in, const char* end_tag, char** out);

// Copies `in` to `out` in 1024-byte blocks. -105 on a short write, -104 on
// a read error, else 0.
int copy_stream(FILE* in, FILE* out);

// `line` holds a start tag that was not recognised. -112 without "<" and
// a later ">"; 0 if the element ends on the same line (a second "<", or
// "/>"); otherwise reads whole lines until one contains "</name>" and
// returns 0, or -112 at end of input.
int skip_unrecognized(char* line, MIOFILE& in);

#endif  // LIB_XML_UTIL_H_
