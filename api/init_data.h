// SPDX-License-Identifier: LGPL-3.0-or-later
// APP_INIT_DATA: what the client tells a task in init_data.xml (who it
// runs for, what it is, how far it got, how to reach the client, and the
// user's preferences, host description and proxy settings), with the
// functions that read and write that file.
//
// Plain record with value semantics: copies duplicate the project
// preferences text, so each record owns its own. Not thread-safe.
#ifndef API_INIT_DATA_H_
#define API_INIT_DATA_H_

#include <cstdio>
#include <string>
#include <vector>

#include "lib/hostinfo.h"
#include "lib/prefs.h"
#include "lib/proxy_info.h"

struct APP_INIT_DATA {
  int major_version;               // client version
  int minor_version;
  int release;
  int app_version;                 // version number of the application
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The whole <project_preferences> element as text, start and end tag
  // included; heap (malloc), owned; null when there is none.
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];           // the project's directory
  char tavri_dir[1024];            // the client's data directory
  char wu_name[256];               // work unit name
  char result_name[256];
  char authenticator[256];         // the user's account key for the project
  int slot;                        // slot number
  int client_pid;                  // process id of the client
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_prefs;       // element <global_preferences>
  double starting_elapsed_time;    // elapsed seconds of earlier runs
  bool using_sandbox;
  bool vm_extensions_disabled;     // the client saw virtualisation disabled
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;         // bytes
  double rsc_disk_bound;           // bytes
  double computation_deadline;     // Unix time
  double fraction_done_start;      // reported progress maps into
  double fraction_done_end;        //   [start, end]; end is 1 after a parse
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;                    // CPUs the task may use
  bool vbox_window;                // show the VM console window
  std::vector<std::string> app_files;  // the application's files; written, not read
  double checkpoint_period;        // seconds between checkpoints, at least
  int shm_key;                     // System V key; -1: the mapped file
  double wu_cpu_time;              // CPU seconds of earlier runs

  APP_INIT_DATA();
  ~APP_INIT_DATA();
  APP_INIT_DATA(const APP_INIT_DATA& other);
  APP_INIT_DATA& operator=(const APP_INIT_DATA& other);

  // Every field to its default (gpu_device_num and gpu_opencl_dev_index -1,
  // everything else empty or 0; host and proxy records cleared, preferences
  // at their defaults). Neither frees project_preferences (it only becomes
  // null) nor empties app_files.
  void clear();
};

// Reads init data from `f`, from its current position: the record is
// cleared first (fraction_done_end becomes 1), then every element found is
// taken. Unknown elements are skipped; a value of the wrong type leaves its
// field as it was and reading goes on. Returns 0, or -112 when the
// <app_init_data> start tag or its end tag is missing (a message naming the
// fault goes to standard error); an error from the project or global
// preferences is returned as it is. Values read before an error stay.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Writes the whole record to `f` in the format parse_init_data_file reads,
// so that a record written and read back compares equal (doubles with six
// decimals). Always 0; write errors are not checked.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

#endif  // API_INIT_DATA_H_
