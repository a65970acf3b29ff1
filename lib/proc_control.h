// SPDX-License-Identifier: LGPL-3.0-or-later
// Process control: existence, signals, waiting, descendants, priorities,
// spawning a command, and the CPU time of this process.
//
// Functions that take a pid refuse pid <= 0 (which kill() and friends read
// as "a whole process group" or "every process"). Thread-safe; the
// descendant functions read the process table (lib/procinfo.h) each call.
#ifndef LIB_PROC_CONTROL_H_
#define LIB_PROC_CONTROL_H_

#include <string>
#include <vector>

// False only when no process `pid` exists (a process of another user
// counts as existing); false for pid <= 0.
bool process_exists(int pid);

// Sends SIGKILL. 0 on success or if the process is already gone, -164 on
// other failures, -178 (ERR_INVALID_PARAMETER) for pid <= 0.
int kill_program(int pid);

// Waits for the child `pid` to end and returns its raw wait status;
// -161 (ERR_NOT_FOUND) if there is no such child.
int get_exit_status(int pid);

// SIGCONT when `resume`, else SIGSTOP. -164 if the signal cannot be sent,
// -178 for pid <= 0.
int suspend_or_resume_process(int pid, bool resume);

// Replaces `out` with every descendant of `pid`, depth first (each child
// before its own children), each once. Errors of the process table.
int get_descendants(int pid, std::vector<int>& out);

// SIGCONT (`resume`) or SIGSTOP to every descendant of this process.
void suspend_or_resume_descendants(bool resume);

// Ends the descendants of this process with SIGTERM. With `child_pid` 0 all
// are signalled at once. Otherwise only `child_pid` is, and for up to 10
// seconds (checked once a second) its descendants are given time to end;
// those still alive then, and any that appeared meanwhile, get SIGTERM too.
void kill_descendants(int child_pid = 0);

// Nice value for a priority level: 1 -> 19, 2 -> 10, 3 -> 0, 4 -> -10,
// 5 -> -16, any other level -> 0.
int process_priority_value(int level);

// Splits a command line into arguments: white space separates them; one that
// begins with a double or single quote runs to the matching quote (a quote
// after a backslash does not end it) and loses the quotes. -118 if the line
// is longer than 1023 bytes; 0 otherwise.
int parse_command_line(const char* cmdline, std::vector<std::string>& args);

// Runs the command line (split as above), looking the program up on PATH,
// with the current environment; argument 0 becomes the program's last path
// component. Waits for it (also returning when it is stopped) and returns
// its raw wait status, or the error number if it cannot be started. -118 if
// the line is longer than 1023 bytes, -178 if it holds no argument.
// For fixed command lines only: text from outside belongs in the form below.
int callPosixSpawn(const char* cmdline);

// The same with the arguments given one by one (args[0] is the program), so
// that no argument can be split or quoted into others.
int callPosixSpawn(const std::vector<std::string>& args);

// User + system CPU seconds of this process; -132 if getrusage fails.
int tavri_calling_thread_cpu_time(double& t);

// True unless `x` is NaN or infinite.
bool tavri_is_finite(double x);

#endif  // LIB_PROC_CONTROL_H_
