// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/proxy_info.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/record_fields.h"

namespace {

bool is_secret(const std::string& name) {
  return name.find("passwd") != std::string::npos ||
         name.find("password") != std::string::npos;
}

// Only plain element names are kept, so that what is written back is
// well-formed whatever the input held.
bool is_plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int PROXY_INFO::parse(XML_PARSER& xp) {
  clear();
  while (!xp.get_tag()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/proxy_info")) return 0;
    if (xp.item[0] == '/') continue;  // a stray end tag
    std::string name = xp.item;
    size_t len = name.size();
    // The first slash must also be the last character: "use_http_proxy/" becomes use_http_proxy,
    // while "a/b/" fails here and is dropped by the slash test below.
    if (len > 1 && name[len - 1] == '/' &&
        name.find('/') == len - 1) {  // <name/>
      name.pop_back();
      if (is_plain_name(name) && !is_secret(name)) {
        items.push_back({name, "", true});
      }
      continue;
    }
    if (name.find('/') != std::string::npos) continue;
    std::string value;
    // The value is read before the name is judged, so a rejected element's text is consumed along
    // with it.
    if (xp.parse_string(name.c_str(), value)) {
      if (is_plain_name(name) && !is_secret(name)) {
        items.push_back({name, value, false});
      }
      continue;
    }
    xp.skip_unexpected(xp.item, false, "PROXY_INFO::parse");
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

void PROXY_INFO::write(MIOFILE& out) const {
  out.printf("<proxy_info>\n");
  for (const PROXY_ITEM& it : items) {
    if (it.empty_element) {
      out.printf("    <%s/>\n", it.name.c_str());
    } else {
      write_text_element(out, "    ", it.name.c_str(), it.value.c_str());
    }
  }
  out.printf("</proxy_info>\n");
}

// With duplicate names the first one wins. The pointer refers into `items`, so a later parse() or
// clear() invalidates it.
const PROXY_ITEM* PROXY_INFO::find(const char* name) const {
  for (const PROXY_ITEM& it : items) {
    if (it.name == name) return &it;
  }
  return nullptr;
}
