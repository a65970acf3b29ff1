// SPDX-License-Identifier: LGPL-3.0-or-later
#include "api/resolve_filename.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/xml_util.h"

namespace {

// The first line of `path` (at most size - 1 bytes); false if the file
// cannot be opened or is empty.
bool read_first_line(const char* path, char* line, int size) {
  FILE* f = tavri_fopen(path, "r");
  if (f == nullptr) return false;
  char* got = fgets(line, size, f);
  fclose(f);
  return got != nullptr;
}

void copy_cut(const char* src, char* dst, int len) {
  snprintf(dst, static_cast<size_t>(len), "%s", src);
}

// The link text of the soft-link file `path`: the <soft_link> element of
// its first line, stripped and unescaped, at most 1023 characters. False
// when the file cannot be read or its first line holds no link. The line
// is read with room for the tags and blanks around the longest link text,
// so a long path is never lost to the name of the link file itself.
bool read_link_text(const char* path, std::string& target) {
  char line[2048];
  if (!read_first_line(path, line, sizeof line)) return false;
  if (std::strstr(line, "<soft_link>") == nullptr) return false;
  char text[sizeof line];
  if (!parse_str(line, "<soft_link>", text, sizeof text)) return false;
  target.assign(text, strnlen(text, 1023));
  return true;
}

}  // namespace

int tavri_resolve_filename(const char* virtual_name, char* physical_name,
                           int len) {
  if (virtual_name == nullptr || physical_name == nullptr) {
    return ERR_UNEXPECTED_NULL_POINTER;
  }
  if (len < 1) return ERR_INVALID_PARAMETER;
  copy_cut(virtual_name, physical_name, len);
  // A symbolic link already points at the file; use it as it is.
  if (is_symlink(virtual_name)) return 0;
  std::string target;
  if (read_link_text(virtual_name, target)) {
    copy_cut(target.c_str(), physical_name, len);
  }
  return 0;
}

int tavri_resolve_filename_s(const char* virtual_name,
                             std::string& physical_name) {
  if (virtual_name == nullptr) return ERR_UNEXPECTED_NULL_POINTER;
  physical_name = virtual_name;
  if (is_symlink(virtual_name)) return 0;
  std::string target;
  if (read_link_text(virtual_name, target)) physical_name.swap(target);
  return 0;
}

std::string resolve_soft_link(const char* project_dir, const char* file) {
  if (project_dir == nullptr || file == nullptr) return "";
  std::string target;
  if (!read_link_text(file, target)) return "";
  const std::string prefix = std::string("../../") + project_dir + "/";
  if (target.compare(0, prefix.size(), prefix) != 0) return "";
  return target.substr(prefix.size());
}

void escape_project_url(const char* url, char* out, int len) {
  if (len < 1) return;
  out[0] = '\0';
  if (url == nullptr) return;
  const char* scheme_end = std::strstr(url, "://");
  const char* p = scheme_end ? scheme_end + 3 : url;
  int n = 0;
  for (; *p && n < len - 1; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool keep = std::isalnum(c) || c == '.' || c == '-' || c == '_';
    out[n++] = keep ? static_cast<char>(c) : '_';
  }
  out[n] = '\0';
  if (n > 0 && out[n - 1] == '_') out[--n] = '\0';
  if (out[0] == '.') out[0] = '_';
}

void url_to_project_dir(const char* url, char* dir, int dirsize) {
  if (dirsize < 1) return;
  char escaped[1024];
  escape_project_url(url, escaped, sizeof escaped);
  snprintf(dir, static_cast<size_t>(dirsize), "%s/%s", "projects", escaped);
}
