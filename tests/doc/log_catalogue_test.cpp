// SPDX-License-Identifier: LGPL-3.0-or-later
// doc/log_lines.md lists every line orvane logs. The formats are read from
// the sources, so a line added, changed or removed in the code without the
// catalogue fails here. What it says of a line's cause is held against
// healthy jobs, run whole under the doubles: each line they log must be one
// the catalogue calls normal, and each line it calls plainly normal must be
// in each of them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/temp_dir.h"
#include "tests/orvane/job_e2e_fixture.h"

namespace {

// The format strings of every call of `writer` in the .cpp files of
// `folder`, adjacent literals joined, \" and \\ decoded and a final \n
// dropped (other \n are kept as written, as the catalogue shows them).
void add_formats(const char* folder, const char* writer,
                 std::set<std::string>& formats) {
  const std::string dir = std::string(ORVANE_SOURCE_DIR) + "/" + folder;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const std::regex call(std::string("\\b") + writer +
                        R"re(\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
  const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cpp") != 0) {
      continue;
    }
    std::string source = read_all(dir + "/" + name);
    for (std::sregex_iterator it(source.begin(), source.end(), call), end;
         it != end; ++it) {
      std::string literals = (*it)[1];
      std::string format;
      for (std::sregex_iterator l(literals.begin(), literals.end(), literal);
           l != std::sregex_iterator(); ++l) {
        format += (*l)[1];
      }
      std::string decoded;
      for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '\\' && i + 1 < format.size() &&
            (format[i + 1] == '"' || format[i + 1] == '\\')) {
          ++i;
        }
        decoded += format[i];
      }
      if (decoded.size() >= 2 && decoded.compare(decoded.size() - 2, 2, "\\n") == 0) {
        decoded.resize(decoded.size() - 2);
      }
      formats.insert(decoded);
    }
  }
  closedir(d);
}

std::set<std::string> formats_in_sources() {
  std::set<std::string> formats;
  add_formats("orvane", "vboxlog_msg", formats);  // the driver's log
  add_formats("orvane", "job_log", formats);      // the job file's, bounded
  add_formats("api", "log_msg", formats);         // the worker runtime's
  return formats;
}

// The first code span of each table row of the catalogue.
std::set<std::string> formats_in_catalogue(const std::string& doc) {
  std::set<std::string> formats;
  size_t pos = 0;
  while ((pos = doc.find("\n| `", pos)) != std::string::npos) {
    size_t start = pos + 4;
    size_t end = doc.find("` |", start);
    if (end == std::string::npos) break;
    formats.insert(doc.substr(start, end - start));
    pos = end;
  }
  return formats;
}

TEST(LogCatalogueTest, ListsEveryLogLineOfTheSourcesAndNoOther) {
  const std::string doc = read_all(ORVANE_SOURCE_DIR "/doc/log_lines.md");
  ASSERT_FALSE(doc.empty());
  const std::set<std::string> in_sources = formats_in_sources();
  ASSERT_FALSE(in_sources.empty());
  const std::set<std::string> in_catalogue = formats_in_catalogue(doc);
  for (const std::string& f : in_sources) {
    EXPECT_TRUE(in_catalogue.count(f)) << "not in doc/log_lines.md: " << f;
  }
  for (const std::string& f : in_catalogue) {
    EXPECT_TRUE(in_sources.count(f)) << "no longer logged: " << f;
  }
}

// One row of the catalogue: its section, format and stated cause.
struct ROW {
  std::string section, format, cause;
  std::regex line;  // what the format's first line matches
};

// The part of `format` before its first "\n", as a regular expression
// matching the text printf makes of it.
std::regex format_regex(const std::string& format) {
  const std::string first = format.substr(0, format.find("\\n"));
  static const std::regex conversion(R"(^%[-+ #0-9.]*(hh|h|ll|l|z)?([sdiufgxc%]))");
  std::string out;
  for (size_t i = 0; i < first.size();) {
    std::smatch m;
    std::string rest = first.substr(i);
    if (first[i] == '%' && std::regex_search(rest, m, conversion)) {
      char c = m[2].str()[0];
      out += c == 's'   ? "(?:.*)"
             : c == 'c' ? "(?:.)"
             : c == '%' ? "%"
             : c == 'd' || c == 'i' ? "(?:-?[0-9]+)"
             : c == 'u' ? "(?:[0-9]+)"
             : c == 'x' ? "(?:[0-9a-f]+)"
                        : "(?:[-+0-9.e]+|-?nan|-?inf)";
      i += m[0].length();
      continue;
    }
    if (strchr("\\^$.|?*+()[]{}", first[i])) out += '\\';
    out += first[i++];
  }
  return std::regex(out);
}

std::vector<ROW> catalogue_rows(const std::string& doc) {
  std::vector<ROW> rows;
  std::stringstream in(doc);
  std::string section;
  for (std::string l; std::getline(in, l);) {
    if (l.compare(0, 3, "## ") == 0) section = l.substr(3);
    if (l.compare(0, 3, "| `") != 0) continue;
    size_t end = l.find("` |", 3);
    size_t last = l.rfind(" |");
    size_t before = l.rfind("| ", last - 1);
    if (end == std::string::npos || last == std::string::npos || before <= end) continue;
    ROW r;
    r.section = section;
    r.format = l.substr(3, end - 3);
    r.cause = l.substr(before + 2, last - before - 2);
    r.line = format_regex(r.format);
    rows.push_back(r);
  }
  return rows;
}

bool is_normal(const std::string& cause) { return cause.compare(0, 6, "normal") == 0; }

// Checks the log of a healthy job against the catalogue's causes.
void check_healthy_log(const std::vector<ROW>& rows, const std::string& log) {
  // The driver's lines and the worker runtime's, each after its time stamp
  // and process id; VirtualBox's copied logs have neither.
  static const std::regex stamped(
      R"(^(?:[0-9]{4}-[0-9]{2}-[0-9]{2} )?[0-9]{2}:[0-9]{2}:[0-9]{2} \([0-9]+\): (.*)$)");
  std::set<std::string> seen;
  std::stringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, stamped)) continue;
    const std::string text = m[1];
    std::vector<std::string> causes;
    bool normal = false;
    for (const ROW& r : rows) {
      if (!std::regex_match(text, r.line)) continue;
      seen.insert(r.format);
      if (r.format == "%s" || r.format == "\\n%s") continue;  // any text
      causes.push_back(r.cause);
      normal = normal || is_normal(r.cause);
    }
    std::string stated;
    for (const std::string& c : causes) stated += " \"" + c + "\"";
    EXPECT_TRUE(normal) << "a healthy job logs \"" << text
                        << "\", for which doc/log_lines.md gives the cause" << stated;
  }
  for (const ROW& r : rows) {
    // The QEMU backend's lines are not in a VirtualBox job.
    if (r.cause != "normal" || r.section.find("QEMU") != std::string::npos) continue;
    EXPECT_TRUE(seen.count(r.format))
        << "doc/log_lines.md calls \"" << r.format
        << "\" normal, in every healthy run, but this one did not log it";
  }
}

class LogCausesTest : public testing::Test, public job_e2e::JOB_RIG {};

// A job that runs to its duration, and one whose guest reports it done.
TEST_F(LogCausesTest, HealthyJobsLogOnlyLinesTheCatalogueCallsNormal) {
  const std::vector<ROW> rows =
      catalogue_rows(read_all(ORVANE_SOURCE_DIR "/doc/log_lines.md"));
  ASSERT_GT(rows.size(), 100u);
  job("<job_duration>3</job_duration>");
  job_e2e::RUN r = run({});
  EXPECT_EQ(r.finish_file, "0\n");
  check_healthy_log(rows, log());
}

TEST_F(LogCausesTest, AJobTheGuestEndsLogsOnlyLinesTheCatalogueCallsNormal) {
  const std::vector<ROW> rows =
      catalogue_rows(read_all(ORVANE_SOURCE_DIR "/doc/log_lines.md"));
  job("<enable_network/>");
  job_e2e::RUN r = run({"at 0 when stderr.txt Preference\\x20change\\x20detected "
                        "file shared/done 0\\n"});
  EXPECT_EQ(r.finish_file, "0\n");
  check_healthy_log(rows, log());
}

}  // namespace
