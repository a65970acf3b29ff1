// Running management command lines.
//
// COMMAND_RUNNER is the VM record's only door to the outside: it runs one
// command line and hands back what it printed. SHELL_RUNNER is the real one;
// tests install a recording runner instead. Thread-compatible.
#ifndef ORVANE_COMMAND_RUNNER_H_
#define ORVANE_COMMAND_RUNNER_H_

#include <string>
#include <vector>

// Runs one command line through the shell, standard error joined to
// standard output. Returns 0 when the command ran (whatever it printed),
// ERR_FOPEN (errno set) when it could not be started, ERR_TIMEOUT when it
// was killed after `timeout` seconds (0: no limit). `output` holds what it
// printed.
class COMMAND_RUNNER {
 public:
  virtual ~COMMAND_RUNNER() = default;
  virtual int run(const std::string& command_line, std::string& output,
                  unsigned int timeout) = 0;
};

// Runs the line with /bin/sh in a process group of its own, so that a
// command that outlives its timeout is killed together with its children.
// Standard input is /dev/null: nothing may wait for an answer from us.
// The command sees the messages locale "C" (its texts are matched in
// English) but keeps the character-type locale it would have had, so that
// non-ASCII paths still reach it intact.
class SHELL_RUNNER : public COMMAND_RUNNER {
 public:
  int run(const std::string& command_line, std::string& output,
          unsigned int timeout) override;
};

// The environment `env` (NAME=value entries) with the messages locale set
// to "C": LC_ALL, which would override it, is moved to LC_CTYPE when that
// is not set; LANGUAGE is dropped; LC_MESSAGES becomes "C".
std::vector<std::string> environment_for_english_messages(
    const std::vector<std::string>& env);

#endif  // ORVANE_COMMAND_RUNNER_H_
