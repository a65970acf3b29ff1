// SPDX-License-Identifier: LGPL-3.0-or-later
#ifndef TESTBED_CLIENT_SCENARIO_H_
#define TESTBED_CLIENT_SCENARIO_H_

// A scenario: how to prepare the slot, what to run, and what the client
// does at which second. One directive per line; see testbed/README.md
// ("Client double") for the format.

#include <string>
#include <utility>
#include <vector>

namespace client_double {

enum class SHM_MODE { FILE_MAP, SYSV, NONE };
enum class CLIENT_PID_MODE { SELF, NONE, STAND_IN, GIVEN };

// One step the client takes, before the start (`at` < 0) or at `at`
// seconds after it. `args` are checked and decoded already: escapes
// resolved, paths made absolute.
struct ACTION {
  double at = -1;
  std::string verb;
  std::vector<std::string> args;
  std::string origin;  // "file:line", for messages
  // With `when_file` set: due at `at`, but carried out only once that slot
  // file holds `when_text`; the steps after it wait with it.
  std::string when_file;
  std::string when_text;
};

struct SCENARIO {
  std::string slot_dir;
  std::vector<std::string> command;
  double time_limit = 60;
  double poll_interval = 0.1;
  SHM_MODE shm_mode = SHM_MODE::FILE_MAP;
  int shm_key = 0;  // System V: 0 = pick a free key
  CLIENT_PID_MODE client_pid_mode = CLIENT_PID_MODE::SELF;
  int client_pid = 0;  // for GIVEN
  bool write_init_data = true;
  // Environment changes for the task: value, or unset when `second` is false.
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> env;
  std::vector<ACTION> actions;  // in the order given
};

// Parses one line. Relative paths are taken against `base_dir`. Blank
// lines and lines starting with '#' are ignored. 0, or -1 with `error`.
int parse_scenario_line(const std::string& line, const std::string& origin,
                        const std::string& base_dir, SCENARIO& s,
                        std::string& error);

// Parses a whole file; relative paths are taken against its directory.
int parse_scenario_file(const std::string& path, SCENARIO& s, std::string& error);

// Checks what single lines cannot: a command is given, kill_client has a
// process to kill.
int check_scenario(const SCENARIO& s, std::string& error);

// Backslash escapes of scenario texts: \n \t \r \\ \xHH. 0, or -1.
int decode_escapes(const std::string& in, std::string& out);

// Signal number for "TERM", "SIGTERM" or "15"; 0 when unknown.
int signal_by_name(const std::string& name);

}  // namespace client_double

#endif  // TESTBED_CLIENT_SCENARIO_H_
