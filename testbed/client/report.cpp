// SPDX-License-Identifier: LGPL-3.0-or-later
#include "testbed/client/report.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace client_double {

namespace {

// A null result has two meanings: nothing wanted (empty path) or failure (error is set). The
// caller tells them apart by the path. must_close becomes true only for a file opened here, so the
// standard streams are left open.
FILE* open_output(const std::string& path, bool& must_close, std::string& error) {
  must_close = false;
  if (path.empty()) return nullptr;
  if (path == "-") return stdout;
  if (path == kStandardError) return stderr;
  FILE* f = fopen(path.c_str(), "we");  // not inherited by the task
  if (!f) {
    error = "can't create " + path + ": " + strerror(errno);
    return nullptr;
  }
  must_close = true;
  return f;
}

}  // namespace

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// For display only: a backslash in the text is not doubled, so the result can't be turned back
// reliably. A tab becomes \x09.
std::string one_line(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The object is left open and text() adds the closing brace to a copy, so fields can still be
// added afterwards. Since "t" is in place first, key() can put a comma before each later field.
JSON_LINE::JSON_LINE(double t, const std::string& event) {
  char buf[32];
  snprintf(buf, sizeof buf, "{\"t\":%.3f", t);
  body_ = buf;
  str("event", event);
}

void JSON_LINE::key(const std::string& k) { body_ += "," + json_quote(k) + ":"; }

JSON_LINE& JSON_LINE::str(const std::string& k, const std::string& value) {
  key(k);
  body_ += json_quote(value);
  return *this;
}

JSON_LINE& JSON_LINE::str_or_null(const std::string& k, bool present,
                                  const std::string& value) {
  return present ? str(k, value) : null(k);
}

JSON_LINE& JSON_LINE::num(const std::string& k, double value) {
  key(k);
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(value)) {
    body_ += "null";
    return *this;
  }
  char buf[40];
  // Six significant digits: 1234567 comes out as 1.23457e+06. Use integer() where each digit
  // counts.
  snprintf(buf, sizeof buf, "%.6g", value);
  body_ += buf;
  return *this;
}

JSON_LINE& JSON_LINE::integer(const std::string& k, long value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JSON_LINE& JSON_LINE::boolean(const std::string& k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JSON_LINE& JSON_LINE::null(const std::string& k) {
  key(k);
  body_ += "null";
  return *this;
}

JSON_LINE& JSON_LINE::strings(const std::string& k, const std::vector<std::string>& values) {
  key(k);
  body_ += "[";
  for (size_t i = 0; i < values.size(); i++) {
    if (i) body_ += ",";
    body_ += json_quote(values[i]);
  }
  body_ += "]";
  return *this;
}

// A flag is set only after a successful fopen, so neither fclose can get a null pointer.
REPORT::~REPORT() {
  if (close_json_) fclose(json_);
  if (close_timeline_) fclose(timeline_);
}

// A null stream is an error only if a path was given. If the timeline fails after the JSON file
// was opened, the destructor still closes that file.
int REPORT::open(const std::string& json_path, const std::string& timeline_path,
                 std::string& error) {
  json_ = open_output(json_path, close_json_, error);
  if (!json_ && !json_path.empty()) return -1;
  timeline_ = open_output(timeline_path, close_timeline_, error);
  if (!timeline_ && !timeline_path.empty()) return -1;
  return 0;
}

// Each line is flushed at once, so a reader can follow the run and finished lines survive if the
// double is killed.
void REPORT::emit(const JSON_LINE& line, double t, const std::string& what,
                  const std::string& detail) {
  if (json_) {
    fprintf(json_, "%s\n", line.text().c_str());
    fflush(json_);
  }
  if (timeline_ && !what.empty()) {
    fprintf(timeline_, "%9.3f  %-16s %s\n", t, what.c_str(), detail.c_str());
    fflush(timeline_);
  }
}

void REPORT::note(const std::string& what, const std::string& detail) {
  if (!timeline_) return;
  // The empty %9s fills the time column, so the text lines up with the entries from emit().
  fprintf(timeline_, "%9s  %-16s %s\n", "", what.c_str(), detail.c_str());
  fflush(timeline_);
}

}  // namespace client_double
