// SPDX-License-Identifier: LGPL-3.0-or-later
// The strict check of a trickle body, over arbitrary bytes: it must end,
// name its finding within the text, and, on text it accepts, hold that no
// control character and no unbalanced tag got through (an envelope around
// accepted text still ends where its writer ends it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/xml_content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  XML_CONTENT_PROBLEM p = xml_content_problem(text);
  if (p.what != nullptr) {
    if (p.offset > text.size()) abort();
    return 0;
  }
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) abort();
  }
  // Accepted text closed inside an element of ours stays closed: the end
  // tag is not taken by the text.
  if (xml_content_problem("<m>" + text + "</m>").what != nullptr) abort();
  if (xml_content_problem(text + "</m>").what == nullptr) abort();
  return 0;
}
