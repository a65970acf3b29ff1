// SPDX-License-Identifier: LGPL-3.0-or-later
// File-name resolution. The client does not copy a task's input files into
// the slot directory; it places small link files there whose one line
//   <soft_link>../../projects/example.org_proj/in.dat</soft_link>
// names the real file, relative to the slot directory. A task opens its
// files through tavri_resolve_filename, which follows such a link file.
// Reentrant.
#ifndef API_RESOLVE_FILENAME_H_
#define API_RESOLVE_FILENAME_H_

#include <string>

// Sets `physical_name` (`len` bytes, cut to len - 1) to the file that the
// logical name `virtual_name` stands for: the path in its link file, or the
// logical name itself when it is a symbolic link, a missing file or a file
// without a <soft_link> element on its first line. 0, or -116 when a name
// pointer is null, -178 when `len` < 1.
int tavri_resolve_filename(const char* virtual_name, char* physical_name,
                           int len);

// The same into a string (at most 1023 characters of link text).
int tavri_resolve_filename_s(const char* virtual_name,
                             std::string& physical_name);

// For a link file `file` that points into the project directory
// `project_dir` ("../../<project_dir>/<name>"), returns <name>; the empty
// string when the file cannot be read, has no link or points elsewhere.
std::string resolve_soft_link(const char* project_dir, const char* file);

// A file-system-safe name for a project URL: the part after "://", every
// character other than letters, digits, ".", "-" and "_" replaced by "_",
// one trailing "_" dropped, and a leading "." replaced by "_" (so the name
// is never "." or ".."). Cut to len - 1 bytes.
void escape_project_url(const char* url, char* out, int len);

// "projects/" followed by the escaped URL, cut to dirsize - 1 bytes.
void url_to_project_dir(const char* url, char* dir, int dirsize);

#endif  // API_RESOLVE_FILENAME_H_
