// SPDX-License-Identifier: LGPL-3.0-or-later
// Running management command lines.
//
// COMMAND_RUNNER is the VM record's only door to the outside: it runs one
// command line and hands back what it printed. SHELL_RUNNER is the real one;
// tests install a recording runner instead. Thread-compatible.
#ifndef ORVANE_COMMAND_RUNNER_H_
#define ORVANE_COMMAND_RUNNER_H_

#include <string>
#include <vector>

// Runs one command line, standard error joined to standard output.
// Returns 0 when the command ran and exited by itself (whatever it printed
// and whatever its exit status), or:
//   ERR_FOPEN (errno set)  no pipe or no process could be made;
//   ERR_EXEC (errno set)   the program could not be started (not found,
//                          not executable);
//   ERR_CAUGHT_SIGNAL      the command died by a signal;
//   ERR_TIMEOUT            it was killed after `timeout` seconds (0: no
//                          limit);
//   ERR_INVALID_PARAMETER  the line does not read back as arguments and
//                          was not run.
// `output` holds what it printed; exit_status() then gives the command's
// exit status (0 after any other result).
class COMMAND_RUNNER {
 public:
  virtual ~COMMAND_RUNNER() = default;
  virtual int run(const std::string& command_line, std::string& output,
                  unsigned int timeout) = 0;
  int exit_status() const { return exit_status_; }

 protected:
  int exit_status_ = 0;
};

// Starts the program itself, with the arguments read back from the line by
// split_command_line: no shell reads the line, so neither a value nor the
// locale can change what runs. The program is looked up on the PATH of
// the environment it gets, as the shell would look it up. It runs
// in a process group of its own, so that a command that outlives its
// timeout is killed together with its children. Standard input is
// /dev/null: nothing may wait for an answer from us. The command sees the
// messages locale "C" (its texts are matched in English) but keeps the
// character-type locale it would have had, so that non-ASCII paths still
// reach it intact. Failures other than a refused line are logged naming
// the command.
class SHELL_RUNNER : public COMMAND_RUNNER {
 public:
  int run(const std::string& command_line, std::string& output,
          unsigned int timeout) override;

 private:
  // The command's environment, rebuilt only when `environ` has changed.
  char* const* environment();
  // Where to look for `program` on the environment's PATH, in order
  // (null-terminated).
  const std::vector<const char*>& program_paths(const std::string& program);

  std::vector<const char*> seen_environ_;
  std::vector<std::string> env_strings_;
  std::vector<char*> envp_;
  std::string paths_program_;  // "": the places below are to be found
  std::vector<std::string> paths_;
  std::vector<const char*> path_ptrs_;
  // The last line's arguments, kept for the next call of the same line
  // (argv_ is empty when none are kept).
  std::string args_line_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

// Reads the argument vector back from a command line as a POSIX shell
// would, for the lines the command templates write: words are separated
// by blanks (space, tab); a double-quoted stretch belongs to its word, and
// in it a backslash before a double quote, backslash, dollar sign or
// backquote stands for that character (any other backslash is kept).
// Bytes are taken one by one, whatever the locale. Returns false, with
// `why` saying what is wrong, for a line that does not read back: no
// word, an unterminated quote, a NUL byte, or a character that a shell
// would read otherwise (an expansion, redirection, separator or quote
// outside these rules), so that every line that runs means the same in
// the replay file.
bool split_command_line(const std::string& line,
                        std::vector<std::string>& argv, std::string& why);

// The environment `env` (NAME=value entries) with the messages locale set
// to "C": LC_ALL, which would override it, is moved to LC_CTYPE when that
// is not set; LANGUAGE is dropped; LC_MESSAGES becomes "C".
std::vector<std::string> environment_for_english_messages(
    const std::vector<std::string>& env);

#endif  // ORVANE_COMMAND_RUNNER_H_
