// SPDX-License-Identifier: LGPL-3.0-or-later
#ifndef TESTBED_CLIENT_INIT_DATA_WRITER_H_
#define TESTBED_CLIENT_INIT_DATA_WRITER_H_

// The client's init_data.xml, written from a list of element values. Its
// own writer (not the runtime's record) so that a reader that misplaces
// or misreads an element is caught by what the file really says.

#include <string>
#include <utility>
#include <vector>

namespace client_double {

using ELEMENTS = std::vector<std::pair<std::string, std::string>>;

struct INIT_DATA {
  ELEMENTS fields;                 // children of <app_init_data>, in order
  ELEMENTS host;                   // children of <host_info>
  ELEMENTS prefs;                  // children of <global_preferences>; none: element left out
  std::vector<std::string> raw;    // lines placed as they are before the end tag
};

// What a client writes for a fresh task: versions, names, the slot's
// shared-memory key and client pid, zero times, one CPU, a week's deadline
// and a small host description.
INIT_DATA default_init_data(int shm_key, int client_pid);

// Replaces the element `name` where it stands, or appends it.
void set_element(ELEMENTS& list, const std::string& name, const std::string& value);
void remove_element(ELEMENTS& list, const std::string& name);

// &, <, > and quotes as entities.
std::string xml_escape(const std::string& s);

// The whole file: every element on its own line, values escaped.
std::string init_data_xml(const INIT_DATA& data);

// Writes `text` to `path` through a temporary file and a rename, so that a
// task rereading the file never sees half of it.
int write_file_atomically(const std::string& path, const std::string& text,
                          std::string& error);

}  // namespace client_double

#endif  // TESTBED_CLIENT_INIT_DATA_WRITER_H_
