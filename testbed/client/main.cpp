// SPDX-License-Identifier: LGPL-3.0-or-later
// tavri_client_double: plays the TAVRI client for one slot. See
// testbed/README.md, "Client double".

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/client/client_run.h"
#include "testbed/client/report.h"
#include "testbed/client/scenario.h"

using namespace client_double;

namespace {

const char* const kUsage =
    "usage: tavri_client_double [options] [SCENARIO] [-- PROGRAM [ARGS...]]\n"
    "  --slot DIR        slot directory (created if missing; default: a new temporary one)\n"
    "  --json FILE       JSON lines report to FILE ('-': standard output)\n"
    "  --timeline FILE   readable timeline to FILE ('-': standard output; default:\n"
    "                    standard output, or standard error when the JSON goes there)\n"
    "  --time-limit S    kill the task's process group after S seconds (default 60)\n"
    "  -e LINE           one more scenario line, after those of SCENARIO\n"
    "Exit status: 0 the task ended by itself, 1 it was killed (time limit or\n"
    "interrupted), 2 bad usage or scenario, 3 setup failed or the program did not start.\n";

// A signal handler may do very little, so this one just sets the flag; killing the task and
// reporting happen in the run's normal flow.
void on_stop(int) { g_stop_requested = 1; }

// Gives "." when getcwd fails, for example on a path that does not fit the buffer; paths built on
// it are then relative.
std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Returns the exit code, so that main can report and leave in one statement.
int usage_error(const std::string& why) {
  fprintf(stderr, "tavri_client_double: %s\n%s", why.c_str(), kUsage);
  return kBadScenario;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path, json_path, timeline_path, slot, time_limit;
  bool timeline_given = false;
  std::vector<std::string> lines, command;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument whatever it looks like and moves i past it. That is how "--json -"
    // gets its "-" without the dash being read as an option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--") {
      // Everything after "--" belongs to the program, even words that look like options of the
      // double.
      for (int k = i + 1; k < argc; k++) command.push_back(argv[k]);
      break;
    } else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--slot") {
      if (!value(slot)) return usage_error("--slot needs a directory");
    } else if (a == "--json") {
      if (!value(json_path)) return usage_error("--json needs a file");
    } else if (a == "--timeline") {
      if (!value(timeline_path)) return usage_error("--timeline needs a file");
      timeline_given = true;
    } else if (a == "--time-limit") {
      if (!value(time_limit)) return usage_error("--time-limit needs seconds");
    } else if (a == "-e") {
      std::string l;
      if (!value(l)) return usage_error("-e needs a scenario line");
      // Kept for later, because these lines must come after the scenario file wherever -e stands
      // on the command line.
      lines.push_back(l);
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (scenario_path.empty()) {
      scenario_path = a;
    } else {
      return usage_error("more than one scenario file (the program goes after --)");
    }
  }

  // Settings are applied from weakest to strongest: scenario file, -e lines, --slot and
  // --time-limit, then the program after "--". A later slot, time limit or command replaces an
  // earlier one.
  SCENARIO s;
  std::string error;
  if (!scenario_path.empty() && parse_scenario_file(scenario_path, s, error) != 0) {
    fprintf(stderr, "tavri_client_double: %s\n", error.c_str());
    return kBadScenario;
  }
  std::string cwd = current_dir();
  for (size_t k = 0; k < lines.size(); k++) {
    if (parse_scenario_line(lines[k], "-e #" + std::to_string(k + 1), cwd, s, error) != 0) {
      fprintf(stderr, "tavri_client_double: %s\n", error.c_str());
      return kBadScenario;
    }
  }
  // The option is rewritten as a scenario line, so it gets the same checks and the same handling
  // of relative paths as a 'slot' line.
  if (!slot.empty() && parse_scenario_line("slot " + slot, "--slot", cwd, s, error) != 0) {
    return usage_error(error);
  }
  if (!time_limit.empty() &&
      parse_scenario_line("time_limit " + time_limit, "--time-limit", cwd, s, error) != 0) {
    return usage_error(error);
  }
  if (!command.empty()) {
    // The task starts in the slot, where a relative path would point elsewhere. From /work,
    // bin/task becomes /work/bin/task; a bare name without a slash is left alone.
    if (command[0].find('/') != std::string::npos && command[0][0] != '/') {
      command[0] = cwd + "/" + command[0];
    }
    s.command = command;
  }
  // Has to wait until all sources are merged, since the command may come from any of them.
  if (check_scenario(s, error) != 0) {
    fprintf(stderr, "tavri_client_double: %s\n", error.c_str());
    return kBadScenario;
  }

  // By default the timeline goes to standard output, or to standard error
  // (next to the task's own output) when the JSON lines take standard output.
  if (!timeline_given) timeline_path = json_path == "-" ? kStandardError : "-";
  REPORT report;
  if (report.open(json_path, timeline_path, error) != 0) {
    fprintf(stderr, "tavri_client_double: %s\n", error.c_str());
    return kSetupFailed;
  }

#ifdef __linux__
  // Orphans of the task come to us, so that none outlives the run unseen.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  // Installed before the run begins, so an early signal is noted too. The zeroed sa_flags leave
  // out SA_RESTART, so a blocking call that a signal interrupts can return with EINTR.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Writing to a closed pipe then fails with an error instead of ending the double in mid-run.
  signal(SIGPIPE, SIG_IGN);

  // The run keeps references to s and report. Both are declared earlier, so they outlive it, and
  // the report's files are closed after the run is destroyed.
  CLIENT_RUN run(s, report);
  return run.run();
}
