// SPDX-License-Identifier: LGPL-3.0-or-later
// Drives XML_PARSER the way the record parsers do, over arbitrary bytes:
// a get_tag loop that tries the typed helpers, skips or copies unknown
// elements, plus the character-buffer helpers and an escape round trip.
// The input block has no NUL terminator, so over-reads show up at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/quiet_stderr.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/xml_util.h"

namespace {

void drive_parser(XML_PARSER& xp, uint8_t mode) {
  char attr[64];
  char small[16];
  char medium[300];
  std::string s;
  int i;
  long l;
  unsigned long ul;
  unsigned long long ull;
  double d;
  bool b;
  if (mode & 1) xp.parse_start("root");
  for (int steps = 0; steps < 100000; ++steps) {
    if (xp.get_tag(attr, (mode & 2) ? sizeof(attr) : 0)) return;
    if (!xp.item_is_tag) continue;
    // Use the item's own name so the helpers actually match.
    std::string name = xp.item;
    if (!name.empty() && name.back() == '/') name.pop_back();
    switch ((name.size() + mode) % 12) {
      case 0: xp.parse_int(name.c_str(), i); break;
      case 1: xp.parse_long(name.c_str(), l); break;
      case 2: xp.parse_ulong(name.c_str(), ul); break;
      case 3: xp.parse_ulonglong(name.c_str(), ull); break;
      case 4: xp.parse_double(name.c_str(), d); break;
      case 5: xp.parse_bool(name.c_str(), b); break;
      case 6: xp.parse_str(name.c_str(), small, sizeof(small)); break;
      case 7: xp.parse_str(name.c_str(), medium, sizeof(medium)); break;
      case 8: xp.parse_string(name.c_str(), s); break;
      case 9: xp.copy_element(s); break;
      case 10: {
        std::string tag = xp.item;
        xp.skip_unexpected(tag.c_str(), false, "fuzz");
        break;
      }
      default:
        if (!xp.parse_int("other", i)) {
          std::string tag = xp.item;
          xp.skip_unexpected(tag.c_str(), false, "fuzz");
        }
    }
  }
}

void drive_line_helpers(const uint8_t* data, size_t size) {
  MIOFILE mio;
  mio.init_buf_read(reinterpret_cast<const char*>(data), size);
  char line[256];
  if (mio.fgets(line, sizeof(line))) skip_unrecognized(line, mio);
  char content[512];
  copy_element_contents(mio, "</e>", content, sizeof(content));
  std::string s;
  copy_element_contents(mio, "</f>", s);
}

void drive_buffer_helpers(const std::string& text) {
  char out[128];
  std::string s;
  bool b = false;
  parse_str(text.c_str(), "<a>", out, sizeof(out));
  parse_str(text.c_str(), "<soft_link>", s);
  parse_bool(text.c_str(), "a", b);
  parse_attr(text.c_str(), "name", out, sizeof(out));
  extract_venue(text.c_str(), "home", out, sizeof(out));
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  char* cursor = copy.data();
  while (sgets(out, sizeof(out), cursor)) {
  }
  xml_unescape(copy.data());

  // Escape then unescape gives back the text without the control bytes
  // that escaping drops.
  std::string expected;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 0) break;
    if (u >= 0x20 || c == '\t' || c == '\n' || c == '\r') expected.push_back(c);
  }
  std::vector<char> escaped(text.size() * 6 + 16);
  xml_escape(text.c_str(), escaped.data(), static_cast<int>(escaped.size()));
  std::string round = escaped.data();
  xml_unescape(round);
  if (round != expected) __builtin_trap();

  char tiny[9];
  xml_escape(text.c_str(), tiny, sizeof(tiny));
  non_ascii_escape(text.c_str(), tiny, sizeof(tiny));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  {
    MIOFILE mio;
    mio.init_buf_read(reinterpret_cast<const char*>(data), size);
    XML_PARSER xp(&mio);
    drive_parser(xp, mode);
  }
  if ((mode & 0xC0) == 0x80) {  // a file's contents read into memory
    MIOFILE mio;
    mio.init_file_contents(reinterpret_cast<const char*>(data), size);
    XML_PARSER xp(&mio);
    drive_parser(xp, mode);
  }
  if ((mode & 0xC0) == 0xC0 && size > 0) {  // the FILE* path now and then
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f) {
      MIOFILE mio;
      mio.init_file(f);
      XML_PARSER xp(&mio);
      drive_parser(xp, mode);
      fclose(f);
    }
  }
  drive_line_helpers(data, size);
  drive_buffer_helpers(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
