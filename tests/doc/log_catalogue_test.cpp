// doc/log_lines.md lists every line orvane logs. The formats are read from
// the sources, so a line added, changed or removed in the code without the
// catalogue fails here.
#include <gtest/gtest.h>

#include <dirent.h>

#include <regex>
#include <set>
#include <string>

#include "tests/lib/temp_dir.h"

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

}  // namespace
