// SPDX-License-Identifier: LGPL-3.0-or-later
#ifndef TESTBED_CLIENT_REPORT_H_
#define TESTBED_CLIENT_REPORT_H_

// What the double saw and did, written as it happens: one JSON object per
// line for tests, and a timeline for a person.

#include <cstdio>
#include <string>
#include <vector>

namespace client_double {

// One JSON object, built field by field: {"t":1.234,"event":"sent",...}.
class JSON_LINE {
 public:
  JSON_LINE(double t, const std::string& event);
  JSON_LINE& str(const std::string& key, const std::string& value);
  JSON_LINE& str_or_null(const std::string& key, bool present, const std::string& value);
  JSON_LINE& num(const std::string& key, double value);
  JSON_LINE& integer(const std::string& key, long value);
  JSON_LINE& boolean(const std::string& key, bool value);
  JSON_LINE& null(const std::string& key);
  JSON_LINE& strings(const std::string& key, const std::vector<std::string>& values);
  std::string text() const { return body_ + "}"; }

 private:
  void key(const std::string& k);
  std::string body_;
};

std::string json_quote(const std::string& s);

// Text on one line: newlines shown as \n, other control bytes as \xHH.
std::string one_line(const std::string& s);

// The output name that stands for standard error.
constexpr const char* kStandardError = "<stderr>";

class REPORT {
 public:
  REPORT() = default;
  ~REPORT();
  REPORT(const REPORT&) = delete;
  REPORT& operator=(const REPORT&) = delete;

  // "-" is standard output, kStandardError standard error; an empty path
  // writes nothing of that kind.
  int open(const std::string& json_path, const std::string& timeline_path,
           std::string& error);
  // Writes the JSON line, and the timeline entry unless `what` is empty.
  void emit(const JSON_LINE& line, double t, const std::string& what,
            const std::string& detail);
  // A timeline line without a time (the summary's continuation lines).
  void note(const std::string& what, const std::string& detail);

 private:
  FILE* json_ = nullptr;
  FILE* timeline_ = nullptr;
  bool close_json_ = false;
  bool close_timeline_ = false;
};

}  // namespace client_double

#endif  // TESTBED_CLIENT_REPORT_H_
