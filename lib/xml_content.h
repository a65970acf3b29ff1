// SPDX-License-Identifier: LGPL-3.0-or-later
// A strict check of a piece of XML that another party will embed in a
// document of its own (a trickle message inside the client's envelope).
//
// The pull parser (lib/parse.h) is lenient on purpose: it reads the files
// this program owns and forgives what it can. Text that goes on to a peer
// must instead stand on its own: whatever it holds, the envelope it is put
// in still ends where its writer ends it.
#ifndef LIB_XML_CONTENT_H_
#define LIB_XML_CONTENT_H_

#include <cstddef>
#include <string>

struct XML_CONTENT_PROBLEM {
  const char* what = nullptr;  // null: none
  size_t offset = 0;           // the byte where it was found
};

// Checks that `text` is well-formed element content: character data,
// elements that are closed in the order they were opened (attributes
// quoted, each named once, no '<' in a value), comments and CDATA
// sections, and the five predefined entities or numeric character
// references. Refused: a declaration, processing instruction or document
// type; an end tag with no open element; an element left open; a NUL or
// any other control character but tab, CR and LF (C0, DEL and, UTF-8
// encoded, C1), raw or as a character reference.
XML_CONTENT_PROBLEM xml_content_problem(const std::string& text);

#endif  // LIB_XML_CONTENT_H_
