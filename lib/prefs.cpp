// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/prefs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/record_fields.h"
#include "lib/time_util.h"
#include "lib/xml_util.h"

namespace {

// The booleans that a fresh parse starts from, whatever their defaults.
void reset_booleans(GLOBAL_PREFS& p) {
  // A full parse treats a missing boolean as off, so run_if_user_active and
  // confirm_before_connecting end up false here although defaults() makes them true.
  p.run_on_batteries = false;
  p.run_if_user_active = false;
  p.leave_apps_in_memory = false;
  p.confirm_before_connecting = false;
  p.hangup_if_dialed = false;
  p.dont_verify_images = false;
  // The exception: without its element this ends up true after a parse, while defaults() alone
  // leaves it false.
  p.network_wifi_only = true;
}

// Elements read as they are, without clamping.
struct PLAIN_DOUBLE {
  const char* name;
  // Member pointers rather than addresses, so that one constant table serves whichever prefs and
  // mask objects the parser is working on.
  double GLOBAL_PREFS::*field;
  bool GLOBAL_PREFS_MASK::*flag;
};
// Names are compared whole, so the order of rows is free. Both tables are searched for each tag
// not handled earlier in the loop.
const PLAIN_DOUBLE kPlainDoubles[] = {
    {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct,
     &GLOBAL_PREFS_MASK::battery_charge_min_pct},
    {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature,
     &GLOBAL_PREFS_MASK::battery_max_temperature},
    {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run,
     &GLOBAL_PREFS_MASK::idle_time_to_run},
    {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
     &GLOBAL_PREFS_MASK::suspend_if_no_recent_input},
    {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage,
     &GLOBAL_PREFS_MASK::suspend_cpu_usage},
    {"start_hour", &GLOBAL_PREFS::start_hour, &GLOBAL_PREFS_MASK::start_hour},
    {"end_hour", &GLOBAL_PREFS::end_hour, &GLOBAL_PREFS_MASK::end_hour},
    {"net_start_hour", &GLOBAL_PREFS::net_start_hour,
     &GLOBAL_PREFS_MASK::net_start_hour},
    {"net_end_hour", &GLOBAL_PREFS::net_end_hour,
     &GLOBAL_PREFS_MASK::net_end_hour},
    {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb,
     &GLOBAL_PREFS_MASK::disk_max_used_gb},
    {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct,
     &GLOBAL_PREFS_MASK::disk_max_used_pct},
    {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb,
     &GLOBAL_PREFS_MASK::disk_min_free_gb},
};

// Elements whose negative values mean "none" and become 0.
const PLAIN_DOUBLE kNonNegativeDoubles[] = {
    {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days,
     &GLOBAL_PREFS_MASK::work_buf_min_days},
    {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days,
     &GLOBAL_PREFS_MASK::work_buf_additional_days},
    {"disk_interval", &GLOBAL_PREFS::disk_interval,
     &GLOBAL_PREFS_MASK::disk_interval},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up,
     &GLOBAL_PREFS_MASK::max_bytes_sec_up},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down,
     &GLOBAL_PREFS_MASK::max_bytes_sec_down},
};

struct PLAIN_BOOL {
  const char* name;
  bool GLOBAL_PREFS::*field;
  bool GLOBAL_PREFS_MASK::*flag;  // null: the element sets no flag
};
// A boolean with a null flag still changes its field, but the mask gives callers no sign that the
// element was present.
const PLAIN_BOOL kBools[] = {
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries,
     &GLOBAL_PREFS_MASK::run_on_batteries},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
     &GLOBAL_PREFS_MASK::run_if_user_active},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
     &GLOBAL_PREFS_MASK::run_gpu_if_user_active},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
     &GLOBAL_PREFS_MASK::leave_apps_in_memory},
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
     &GLOBAL_PREFS_MASK::confirm_before_connecting},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed,
     &GLOBAL_PREFS_MASK::hangup_if_dialed},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
     &GLOBAL_PREFS_MASK::dont_verify_images},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, nullptr},
    {"host_specific", &GLOBAL_PREFS::host_specific, nullptr},
};

// One <day_prefs> element, its start tag just read.
int parse_day(GLOBAL_PREFS& p, XML_PARSER& xp) {
  // Everything is collected in locals and stored at the end tag, because day_of_week may come
  // after the hours. The -1 makes an element without a day fail the range check.
  int day = -1;
  double start = 0, end = 0, net_start = 0, net_end = 0;
  bool have_cpu = false, have_net = false;
  while (!xp.get_tag()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/day_prefs")) {
      if (day < 0 || day > 6) return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
      // Equal hours leave the day's entry as it was. An hour that is not given counts as 0, so
      // start_hour 22 alone yields a window from 22 to 0.
      if (have_cpu && start != end) p.day_prefs[day].cpu = {true, start, end};
      if (have_net && net_start != net_end) {
        p.day_prefs[day].net = {true, net_start, net_end};
      }
      return 0;
    }
    if (xp.parse_int("day_of_week", day)) continue;
    if (parse_finite_double(xp, "start_hour", start)) { have_cpu = true; continue; }
    if (parse_finite_double(xp, "end_hour", end)) { have_cpu = true; continue; }
    if (parse_finite_double(xp, "net_start_hour", net_start)) { have_net = true; continue; }
    if (parse_finite_double(xp, "net_end_hour", net_end)) { have_net = true; continue; }
    xp.skip_unexpected(xp.item, true, "GLOBAL_PREFS::parse_day");
  }
  // Input ended before the end tag; nothing collected for this day has been stored.
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

// %f keeps six decimals: 0.1 is written as 0.100000, and anything finer is lost when the file is
// read back.
void write_double(MIOFILE& out, const char* name, double value) {
  out.printf("   <%s>%f</%s>\n", name, value, name);
}

void write_int(MIOFILE& out, const char* name, int value) {
  out.printf("   <%s>%d</%s>\n", name, value, name);
}

}  // namespace

void GLOBAL_PREFS_MASK::clear() { std::memset(this, 0, sizeof *this); }

// Walks the mask as an array of bool, as are_prefs_set() does. This holds only while each member
// of the struct is a bool; new bool flags are then covered without a change here.
void GLOBAL_PREFS_MASK::set_all() {
  const bool all = true;
  auto* b = reinterpret_cast<bool*>(this);
  for (size_t i = 0; i < sizeof *this / sizeof(bool); i++) b[i] = all;
}

bool GLOBAL_PREFS_MASK::are_prefs_set() const {
  const auto* b = reinterpret_cast<const bool*>(this);
  for (size_t i = 0; i < sizeof *this / sizeof(bool); i++) {
    if (b[i]) return true;
  }
  return false;
}

GLOBAL_PREFS::GLOBAL_PREFS() { init(); }

// Leaves mod_time, host_specific and the two source strings alone; init() resets those.
// parse_override() relies on the split when a venue starts over.
void GLOBAL_PREFS::defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  run_on_batteries = false;
  run_if_user_active = true;
  run_gpu_if_user_active = false;
  idle_time_to_run = 3;
  suspend_if_no_recent_input = 0;
  suspend_cpu_usage = 25;
  // Equal start and end hours stand for no window, so 0 and 0 mean no time limit.
  start_hour = 0;
  end_hour = 0;
  net_start_hour = 0;
  net_end_hour = 0;
  for (DAY_PREFS& d : day_prefs) d = DAY_PREFS();
  leave_apps_in_memory = false;
  confirm_before_connecting = true;
  hangup_if_dialed = false;
  dont_verify_images = false;
  work_buf_min_days = 0.1;
  work_buf_additional_days = 0.5;
  max_ncpus_pct = 0;
  max_cpus = 0;
  disk_interval = 60;
  cpu_scheduling_period_minutes = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  // The three memory limits are held as fractions but read and written as percentages: 0.75 here
  // is 75 in the file.
  vm_max_used_frac = 0.75;
  ram_max_used_busy_frac = 0.5;
  ram_max_used_idle_frac = 0.9;
  max_bytes_sec_up = 0;
  max_bytes_sec_down = 0;
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  network_wifi_only = false;
  override_file_present = false;
}

void GLOBAL_PREFS::init() {
  defaults();
  source_project[0] = '\0';
  source_scheduler[0] = '\0';
  mod_time = 0;
  host_specific = false;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue,
                        bool& found_venue, GLOBAL_PREFS_MASK& mask) {
  // The order matters: init() sets the booleans to their defaults and reset_booleans() then
  // overrides those that must start differently. On failure the object keeps whatever had been
  // read so far.
  init();
  reset_booleans(*this);
  return parse_override(xp, host_venue, found_venue, mask);
}

// Fields whose elements are absent keep their present values, booleans included, unless a matching
// venue is met. The mask is cleared first, so it describes this document alone.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue,
                                 bool& found_venue, GLOBAL_PREFS_MASK& mask) {
  // The strcmp() against the venue name below needs a real string.
  if (host_venue == nullptr) host_venue = "";
  found_venue = false;
  mask.clear();
  bool in_venue = false;
  bool in_host_venue = false;
  // Longer attribute text is cut to 255 bytes, so a venue's name must lie within that part.
  char attrs[256];

  // Windows of equal hours are no windows: their flags must not override.
  auto finish = [&]() {
    // Compares the merged values, not just those in this document: if only start_hour is given and
    // it equals the end_hour already held, both flags are dropped. The hours themselves stay as
    // read. Error returns bypass this step.
    if (start_hour == end_hour) mask.start_hour = mask.end_hour = false;
    if (net_start_hour == net_end_hour) {
      mask.net_start_hour = mask.net_end_hour = false;
    }
    return 0;
  };

  while (!xp.get_tag(attrs, sizeof attrs)) {
    if (!xp.item_is_tag) continue;
    if (in_venue) {
      if (xp.match_tag("/venue")) {
        // The host's venue is final: parsing stops at its end tag, and the rest of the document,
        // including the closing global_preferences tag, stays unread.
        if (in_host_venue) return finish();
        in_venue = false;
        continue;
      }
      // Contents of another host's venue are passed over tag by tag until its end tag, so they
      // never reach the field handlers below.
      if (!in_host_venue) continue;
    } else if (std::strstr(xp.item, "venue")) {
      if (std::strchr(xp.item, '/')) continue;  // stray end tag or <venue/>
      char name[256];
      parse_attr(attrs, "name", name, sizeof name);
      in_venue = true;
      in_host_venue = std::strcmp(name, host_venue) == 0;
      if (in_host_venue) {
        // The venue stands on its own instead of adding to the general settings: a
        // work_buf_min_days of 2 read earlier goes back to 0.1 unless the venue repeats it. The
        // flags are cleared for the same reason. Only what defaults() leaves alone, such as
        // source_project, carries over.
        defaults();
        reset_booleans(*this);
        mask.clear();
        found_venue = true;
      }
      continue;
    }
    // Reached when no venue matched; found_venue stays false and the general settings apply.
    if (xp.match_tag("/global_preferences")) return finish();
    // Accepting the opening tag here lets a caller start the parser either before or after it.
    if (xp.match_tag("global_preferences")) continue;

    if (parse_text_field(xp, "source_project", source_project, sizeof source_project)) continue;
    if (parse_text_field(xp, "source_scheduler", source_scheduler, sizeof source_scheduler)) continue;

    double d;
    // A helper's return value says that the element was matched, ok whether its value may be used.
    // A matched element with ok false ends its turn without setting a flag.
    bool ok;
    if (parse_finite_double(xp, "mod_time", d, &ok)) {
      if (ok) {
        double now = dtime();
        // A time in the future is cut to the present, so a stamp one hour ahead is stored as now.
        mod_time = d > now ? now : d;
        mask.mod_time = true;
      }
      continue;
    }
    bool matched = false;
    for (const PLAIN_DOUBLE& e : kPlainDoubles) {
      if (parse_finite_double(xp, e.name, this->*e.field, &ok)) {
        if (ok) mask.*e.flag = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const PLAIN_DOUBLE& e : kNonNegativeDoubles) {
      if (parse_finite_double(xp, e.name, this->*e.field, &ok)) {
        // The flag is set even when the value was raised, so -1 in an override replaces an earlier
        // limit with 0.
        if (this->*e.field < 0) this->*e.field = 0;
        if (ok) mask.*e.flag = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const PLAIN_BOOL& e : kBools) {
      if (xp.parse_bool(e.name, this->*e.field)) {
        if (e.flag) mask.*e.flag = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;

    if (xp.match_tag("day_prefs")) {
      int retval = parse_day(*this, xp);
      // A bad day fails the whole parse, but fields and days stored before it keep their new
      // values.
      if (retval) return retval;
      continue;
    }
    if (parse_finite_double(xp, "max_ncpus_pct", max_ncpus_pct, &ok)) {
      // Out-of-range values are pulled to the nearest bound and still count as given: 150 becomes
      // 100 and -5 becomes 0.
      if (max_ncpus_pct < 0) max_ncpus_pct = 0;
      if (max_ncpus_pct > 100) max_ncpus_pct = 100;
      if (ok) mask.max_ncpus_pct = true;
      continue;
    }
    if (xp.parse_int("max_cpus", max_cpus)) {
      if (max_cpus < 0) max_cpus = 0;
      mask.max_cpus = true;
      continue;
    }
    if (parse_finite_double(xp, "cpu_scheduling_period_minutes",
                            cpu_scheduling_period_minutes, &ok)) {
      // Zero, negative and tiny periods fall back to 60, the same value as in defaults().
      if (cpu_scheduling_period_minutes < 0.0001) {
        cpu_scheduling_period_minutes = 60;
      }
      if (ok) mask.cpu_scheduling_period_minutes = true;
      continue;
    }
    if (parse_finite_double(xp, "vm_max_used_pct", d, &ok)) {
      if (ok) {
        // Unlike the two RAM limits below, 0 is kept as 0 here.
        vm_max_used_frac = d / 100;
        mask.vm_max_used_pct = true;
      }
      continue;
    }
    if (parse_finite_double(xp, "ram_max_used_busy_pct", d, &ok)) {
      if (ok) {
        // Zero means no limit: it is stored as the fraction 1.0, not 0.
        if (d == 0) d = 100;
        ram_max_used_busy_frac = d / 100;
        mask.ram_max_used_busy_pct = true;
      }
      continue;
    }
    if (parse_finite_double(xp, "ram_max_used_idle_pct", d, &ok)) {
      if (ok) {
        if (d == 0) d = 100;
        ram_max_used_idle_frac = d / 100;
        mask.ram_max_used_idle_pct = true;
      }
      continue;
    }
    if (parse_finite_double(xp, "cpu_usage_limit", d, &ok)) {
      // Values outside the range are ignored, not clamped: 0 or 150 leaves the earlier limit and
      // its flag untouched. The two daily transfer settings below treat negative values likewise.
      if (ok && d > 0 && d <= 100) {
        cpu_usage_limit = d;
        mask.cpu_usage_limit = true;
      }
      continue;
    }
    if (parse_finite_double(xp, "daily_xfer_limit_mb", d, &ok)) {
      if (ok && d >= 0) {
        daily_xfer_limit_mb = d;
        mask.daily_xfer_limit_mb = true;
      }
      continue;
    }
    int i;
    if (xp.parse_int("daily_xfer_period_days", i)) {
      if (i >= 0) {
        daily_xfer_period_days = i;
        mask.daily_xfer_period_days = true;
      }
      continue;
    }
    // Steps over the unknown element with all its children, so that a nested tag with a familiar
    // name is not taken for a preference.
    xp.skip_unexpected(xp.item, true, "GLOBAL_PREFS::parse_override");
  }
  // Input ended, or an item was too long, before a closing tag was reached. Fields already read
  // stay changed.
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue,
                             bool& found_venue) {
  FILE* f = tavri_fopen(path, "r");
  // Returns before parse() runs, so the preferences and found_venue are unchanged when the file
  // cannot be opened.
  if (f == nullptr) return ERR_FOPEN;
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  // Needed only to satisfy parse(); callers who want to know which elements were present must call
  // parse() themselves.
  GLOBAL_PREFS_MASK mask;
  int retval = parse(xp, host_venue, found_venue, mask);
  fclose(f);
  return retval;
}

// Writes one flat set of values in the form parse_override() reads. Venues are not reproduced:
// settings taken from one come out as the general settings.
void GLOBAL_PREFS::write(MIOFILE& out) const {
  out.printf("<global_preferences>\n");
  write_double(out, "mod_time", mod_time);
  write_text_element(out, "   ", "source_project", source_project);
  write_text_element(out, "   ", "source_scheduler", source_scheduler);
  write_double(out, "battery_charge_min_pct", battery_charge_min_pct);
  write_double(out, "battery_max_temperature", battery_max_temperature);
  // Booleans go out as 1 or 0, which parse_bool() accepts. False ones are written too, since a
  // missing network_wifi_only would read back as true.
  write_int(out, "run_on_batteries", run_on_batteries);
  write_int(out, "run_if_user_active", run_if_user_active);
  write_int(out, "run_gpu_if_user_active", run_gpu_if_user_active);
  write_double(out, "idle_time_to_run", idle_time_to_run);
  write_double(out, "suspend_if_no_recent_input", suspend_if_no_recent_input);
  write_double(out, "suspend_cpu_usage", suspend_cpu_usage);
  write_double(out, "start_hour", start_hour);
  write_double(out, "end_hour", end_hour);
  write_double(out, "net_start_hour", net_start_hour);
  write_double(out, "net_end_hour", net_end_hour);
  write_int(out, "leave_apps_in_memory", leave_apps_in_memory);
  write_int(out, "confirm_before_connecting", confirm_before_connecting);
  write_int(out, "hangup_if_dialed", hangup_if_dialed);
  write_int(out, "dont_verify_images", dont_verify_images);
  write_double(out, "work_buf_min_days", work_buf_min_days);
  write_double(out, "work_buf_additional_days", work_buf_additional_days);
  write_double(out, "max_ncpus_pct", max_ncpus_pct);
  // Left out when 0, which is what parse() starts from, so a full parse restores the same value.
  if (max_cpus) write_int(out, "max_cpus", max_cpus);
  write_double(out, "disk_interval", disk_interval);
  write_double(out, "cpu_scheduling_period_minutes",
               cpu_scheduling_period_minutes);
  write_double(out, "disk_max_used_gb", disk_max_used_gb);
  write_double(out, "disk_max_used_pct", disk_max_used_pct);
  write_double(out, "disk_min_free_gb", disk_min_free_gb);
  // Turns the stored fraction back into the percentage the element holds: 0.75 gives 75.000000.
  write_double(out, "vm_max_used_pct", vm_max_used_frac * 100);
  write_double(out, "ram_max_used_busy_pct", ram_max_used_busy_frac * 100);
  write_double(out, "ram_max_used_idle_pct", ram_max_used_idle_frac * 100);
  write_double(out, "max_bytes_sec_up", max_bytes_sec_up);
  write_double(out, "max_bytes_sec_down", max_bytes_sec_down);
  write_double(out, "cpu_usage_limit", cpu_usage_limit);
  write_double(out, "daily_xfer_limit_mb", daily_xfer_limit_mb);
  write_int(out, "daily_xfer_period_days", daily_xfer_period_days);
  write_int(out, "network_wifi_only", network_wifi_only);
  for (int day = 0; day < 7; day++) {
    const DAY_PREFS& d = day_prefs[day];
    // Days without a window need no element, as parse() starts with all days empty. The array
    // index is the day_of_week value, 0 to 6.
    if (!d.cpu.present && !d.net.present) continue;
    out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    // Each window is written only if present, so a day with network hours alone does not gain a
    // CPU window when read back.
    if (d.cpu.present) {
      out.printf("      <start_hour>%f</start_hour>\n"
                 "      <end_hour>%f</end_hour>\n",
                 d.cpu.start_hour, d.cpu.end_hour);
    }
    if (d.net.present) {
      out.printf("      <net_start_hour>%f</net_start_hour>\n"
                 "      <net_end_hour>%f</net_end_hour>\n",
                 d.net.start_hour, d.net.end_hour);
    }
    out.printf("   </day_prefs>\n");
  }
  out.printf("</global_preferences>\n");
}
