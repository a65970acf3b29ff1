// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary text to the client double's scenario reader, line by
// line as a scenario file. Whatever it accepts names files inside the slot
// only, and every step carries the arguments its verb needs.
#include <cstdint>
#include <string>

#include "fuzz/quiet_stderr.h"
#include "testbed/client/scenario.h"

using namespace client_double;

namespace {

bool inside_slot(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SCENARIO s;
  std::string error;
  size_t begin = 0;
  int n = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (parse_scenario_line(text.substr(begin, end - begin), "fuzz:" + std::to_string(++n),
                            "/tmp/scenario", s, error) != 0) {
      if (error.empty()) __builtin_trap();  // a refusal says why
      error.clear();
    }
    begin = end + 1;
  }
  check_scenario(s, error);
  for (const ACTION& a : s.actions) {
    if (a.verb.empty()) __builtin_trap();
    if ((a.verb == "file" || a.verb == "soft_link" || a.verb == "copy" || a.verb == "remove") &&
        (a.args.empty() || !inside_slot(a.args[0]))) {
      __builtin_trap();
    }
    if (!a.when_file.empty() && (!inside_slot(a.when_file) || a.when_text.empty())) {
      __builtin_trap();
    }
  }
  std::string decoded;
  decode_escapes(text, decoded);
  signal_by_name(text);
  return 0;
}
