// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary bytes to the init data reader, and to the preference and
// host readers on their own. Whatever parses must also be writable in a
// form that parses again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/init_data.h"
#include "fuzz/quiet_stderr.h"
#include "lib/hostinfo.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/prefs.h"

namespace {

std::string written(APP_INIT_DATA& aid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  write_init_data_file(f, aid);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

int parse_text(const std::string& text, APP_INIT_DATA& aid) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f == nullptr) return -1;
  int retval = parse_init_data_file(f, aid);
  fclose(f);
  return retval;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  APP_INIT_DATA aid;
  if (parse_text(text, aid) == 0) {
    const std::string out = written(aid);
    APP_INIT_DATA again;
    if (parse_text(out, again) != 0) abort();  // we wrote what we cannot read
    APP_INIT_DATA copy(again);
    copy = aid;
  }

  {
    MIOFILE mf;
    mf.init_buf_read(text.data(), text.size());
    XML_PARSER xp(&mf);
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found;
    prefs.parse(xp, "home", found, mask);
  }
  {
    MIOFILE mf;
    mf.init_buf_read(text.data(), text.size());
    XML_PARSER xp(&mf);
    HOST_INFO host;
    host.parse(xp, size % 2 == 0);
  }
  return 0;
}
