// SPDX-License-Identifier: LGPL-3.0-or-later
// GLOBAL_PREFS: the user's computing preferences as the client hands them
// to the task inside the init data, parsed with the client's own clamping
// rules so that the values mean what they mean to the client.
//
// Percent preferences stored as fractions (vm_max_used_frac and the two
// ram_max_used_*_frac) are exchanged as percentages. Plain records, no
// shared state; not thread-safe.
#ifndef LIB_PREFS_H_
#define LIB_PREFS_H_

class MIOFILE;
class XML_PARSER;

// Which elements a parse has seen; the client uses it to merge overrides.
struct GLOBAL_PREFS_MASK {
  bool mod_time;
  bool battery_charge_min_pct;
  bool battery_max_temperature;
  bool run_on_batteries;
  bool run_if_user_active;
  bool run_gpu_if_user_active;
  bool idle_time_to_run;
  bool suspend_if_no_recent_input;
  bool suspend_cpu_usage;
  bool start_hour;
  bool end_hour;
  bool net_start_hour;
  bool net_end_hour;
  bool leave_apps_in_memory;
  bool confirm_before_connecting;
  bool hangup_if_dialed;
  bool dont_verify_images;
  bool work_buf_min_days;
  bool work_buf_additional_days;
  bool max_ncpus_pct;
  bool max_cpus;
  bool disk_interval;
  bool cpu_scheduling_period_minutes;
  bool disk_max_used_gb;
  bool disk_max_used_pct;
  bool disk_min_free_gb;
  bool vm_max_used_pct;
  bool ram_max_used_busy_pct;
  bool ram_max_used_idle_pct;
  bool max_bytes_sec_up;
  bool max_bytes_sec_down;
  bool cpu_usage_limit;
  bool daily_xfer_limit_mb;
  bool daily_xfer_period_days;

  GLOBAL_PREFS_MASK() { clear(); }
  void clear();          // no element seen
  void set_all();        // every element seen
  bool are_prefs_set() const;  // any flag set
};

// A daily window of hours; "present" only when start != end.
struct TIME_SPAN {
  bool present = false;
  double start_hour = 0;
  double end_hour = 0;
};

// The CPU and network windows of one weekday (day_of_week 0-6).
struct DAY_PREFS {
  TIME_SPAN cpu;
  TIME_SPAN net;
};

struct GLOBAL_PREFS {
  double mod_time;                     // Unix time of the last change
  char source_project[256];
  char source_scheduler[256];
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool run_on_batteries;
  bool run_if_user_active;
  bool run_gpu_if_user_active;
  double idle_time_to_run;             // minutes
  double suspend_if_no_recent_input;
  double suspend_cpu_usage;
  double start_hour;                   // CPU window, hours
  double end_hour;
  double net_start_hour;               // network window, hours
  double net_end_hour;
  DAY_PREFS day_prefs[7];              // per-weekday windows, Sunday first
  bool leave_apps_in_memory;
  bool confirm_before_connecting;
  bool hangup_if_dialed;
  bool dont_verify_images;
  double work_buf_min_days;
  double work_buf_additional_days;
  double max_ncpus_pct;
  int max_cpus;
  double disk_interval;                // seconds
  double cpu_scheduling_period_minutes;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  double vm_max_used_frac;             // element vm_max_used_pct
  double ram_max_used_busy_frac;       // element ram_max_used_busy_pct
  double ram_max_used_idle_frac;       // element ram_max_used_idle_pct
  double max_bytes_sec_up;             // bytes/s, 0 = no limit
  double max_bytes_sec_down;           // bytes/s, 0 = no limit
  double cpu_usage_limit;              // percent
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  bool network_wifi_only;
  bool host_specific;
  bool override_file_present;

  GLOBAL_PREFS();  // init()

  // Every preference to its default; the weekday windows cleared.
  void defaults();
  // defaults(), empty source project and scheduler, mod_time 0,
  // host_specific false.
  void init();

  // Reads a <global_preferences> element from `xp`; the start tag may or
  // may not have been read already. Elements of the venue named
  // `host_venue` replace everything given before them (`found_venue` is
  // then set); other venues are skipped. Unknown elements are skipped.
  // Returns 0 at </global_preferences> (or at the end of the host's venue),
  // -112 when the input ends first or a <day_prefs> is invalid. Values read
  // before an error stay in the record.
  int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
            GLOBAL_PREFS_MASK& mask);
  // The same without resetting the record first.
  int parse_override(XML_PARSER& xp, const char* host_venue,
                     bool& found_venue, GLOBAL_PREFS_MASK& mask);
  // Opens the file at `path` and parses it; -108 if it cannot be opened.
  int parse_file(const char* path, const char* host_venue, bool& found_venue);

  // Writes the record as a <global_preferences> element that parse() reads
  // back to the same values (doubles with six decimals).
  void write(MIOFILE& out) const;
};

#endif  // LIB_PREFS_H_
