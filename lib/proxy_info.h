// SPDX-License-Identifier: LGPL-3.0-or-later
// PROXY_INFO: the client's proxy settings as they reach the task inside the
// init data. Nothing in this program uses them, so the record only keeps
// the client's elements, in their order, to write them back.
//
// Elements that carry a password (their name contains "passwd" or
// "password") are read but not kept: the task has no use for them, and
// keeping them would copy a secret into every file it writes the record to.
// Plain record; not thread-safe.
#ifndef LIB_PROXY_INFO_H_
#define LIB_PROXY_INFO_H_

#include <string>
#include <vector>

class MIOFILE;
class XML_PARSER;

struct PROXY_ITEM {
  std::string name;    // element name
  std::string value;   // decoded text; empty for an empty element
  bool empty_element;  // written as <name/> (a flag such as use_http_proxy)
};

struct PROXY_INFO {
  std::vector<PROXY_ITEM> items;  // the kept elements, in input order

  void clear() { items.clear(); }

  // Reads the children of a <proxy_info> element whose start tag was just
  // read, up to </proxy_info> (0) or the end of the input (-112). Children
  // that hold further elements instead of text are skipped.
  int parse(XML_PARSER& xp);

  // Writes the kept elements as a <proxy_info> element.
  void write(MIOFILE& out) const;

  // The value of element `name`, or null when it was not kept.
  const PROXY_ITEM* find(const char* name) const;
};

#endif  // LIB_PROXY_INFO_H_
