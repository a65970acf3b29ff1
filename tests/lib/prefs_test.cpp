// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/prefs.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/error_numbers.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/time_util.h"

namespace {

struct PARSED {
  int retval;
  bool found_venue;
  GLOBAL_PREFS_MASK mask;
};

// Parses `xml` from memory into `prefs`; the skip notices are swallowed.
PARSED parse_prefs(const std::string& xml, GLOBAL_PREFS& prefs,
                   const char* venue = "") {
  // mf is given a pointer into xml, which is fine because the whole parse finishes before this
  // function returns.
  MIOFILE mf;
  mf.init_buf_read(xml.c_str());
  XML_PARSER xp(&mf);
  // Value-initialized, so the venue flag and the mask do not hold leftover bytes if the parse
  // fails before setting them.
  PARSED r{};
  // googletest allows one stderr capture at a time, so each start must be paired with the
  // GetCapturedStderr below. Keep early returns out of the lines between.
  testing::internal::CaptureStderr();
  r.retval = prefs.parse(xp, venue, r.found_venue, r.mask);
  testing::internal::GetCapturedStderr();
  return r;
}

std::string prefs_doc(const std::string& body) {
  return "<global_preferences>\n" + body + "</global_preferences>\n";
}

// Returns the text that write produces. get_buf gives the caller a buffer to free, so the bytes
// are copied into a string first, by length and not up to a terminator.
std::string written(const GLOBAL_PREFS& prefs) {
  MFILE mfile;
  MIOFILE mf;
  mf.init_mfile(&mfile);
  prefs.write(mf);
  char* p;
  int n;
  mfile.get_buf(p, n);
  std::string s(p, static_cast<size_t>(n));
  free(p);
  return s;
}

// A parse changes some booleans even when the document names none of them: run_if_user_active and
// confirm_before_connecting go from true to false, network_wifi_only from false to true. Numbers
// keep their defaults, and the mask stays empty because nothing was given.
TEST(GlobalPrefs, DefaultsAndTheBooleansAFreshParseStartsFrom) {
  GLOBAL_PREFS p;
  EXPECT_EQ(p.cpu_usage_limit, 100);
  EXPECT_EQ(p.max_bytes_sec_up, 0);
  EXPECT_EQ(p.max_bytes_sec_down, 0);
  EXPECT_EQ(p.disk_max_used_pct, 90);
  EXPECT_DOUBLE_EQ(p.vm_max_used_frac, 0.75);
  EXPECT_DOUBLE_EQ(p.ram_max_used_busy_frac, 0.5);
  EXPECT_DOUBLE_EQ(p.ram_max_used_idle_frac, 0.9);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_TRUE(p.confirm_before_connecting);
  EXPECT_FALSE(p.network_wifi_only);

  PARSED r = parse_prefs(prefs_doc(""), p);
  EXPECT_EQ(r.retval, 0);
  EXPECT_FALSE(r.mask.are_prefs_set());
  EXPECT_FALSE(p.run_if_user_active);
  EXPECT_FALSE(p.confirm_before_connecting);
  EXPECT_TRUE(p.network_wifi_only);
  EXPECT_EQ(p.cpu_usage_limit, 100);
}

// One element with the value it should leave in the preferences and the state of its mask bit.
// field and flag select what to look at, so a single loop can check members of different types.
struct ClampCase {
  const char* xml;
  std::function<double(const GLOBAL_PREFS&)> field;
  double expected;
  bool mask_set;
  std::function<bool(const GLOBAL_PREFS_MASK&)> flag;
};

TEST(GlobalPrefs, ValuesAreClampedAsTheClientDoes) {
  auto cpu = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
  auto cpu_flag = [](const GLOBAL_PREFS_MASK& m) { return m.cpu_usage_limit; };
  auto down = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; };
  auto down_flag = [](const GLOBAL_PREFS_MASK& m) { return m.max_bytes_sec_down; };
  auto xfer = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
  auto xfer_flag = [](const GLOBAL_PREFS_MASK& m) { return m.daily_xfer_limit_mb; };
  auto days = [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); };
  auto days_flag = [](const GLOBAL_PREFS_MASK& m) { return m.daily_xfer_period_days; };
  auto busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_frac; };
  auto busy_flag = [](const GLOBAL_PREFS_MASK& m) { return m.ram_max_used_busy_pct; };
  auto ncpus = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
  auto ncpus_flag = [](const GLOBAL_PREFS_MASK& m) { return m.max_ncpus_pct; };
  // For rows that do not check the mask. It returns true whatever the mask holds, so mask_set must
  // be true in those rows and proves nothing about the real bit.
  auto no_flag = [](const GLOBAL_PREFS_MASK&) { return true; };

  // Values out of range are treated in two ways. Some are replaced and still count as given:
  // max_ncpus_pct 250 becomes 100 with its bit set. Others are ignored: cpu_usage_limit 150 leaves
  // the default 100 with the bit clear, whereas an explicit 100 sets it. nan and inf are ignored
  // as well. Percentages for memory are stored as fractions, so 40 becomes 0.4, and 0 becomes 1.0.
  const ClampCase cases[] = {
      {"<cpu_usage_limit>0</cpu_usage_limit>", cpu, 100, false, cpu_flag},
      {"<cpu_usage_limit>150</cpu_usage_limit>", cpu, 100, false, cpu_flag},
      {"<cpu_usage_limit>50</cpu_usage_limit>", cpu, 50, true, cpu_flag},
      {"<cpu_usage_limit>100</cpu_usage_limit>", cpu, 100, true, cpu_flag},
      {"<cpu_usage_limit>nan</cpu_usage_limit>", cpu, 100, false, cpu_flag},
      {"<max_bytes_sec_down>-5</max_bytes_sec_down>", down, 0, true, down_flag},
      {"<max_bytes_sec_down>2048</max_bytes_sec_down>", down, 2048, true, down_flag},
      {"<max_bytes_sec_down>inf</max_bytes_sec_down>", down, 0, false, down_flag},
      {"<max_bytes_sec_up>-1</max_bytes_sec_up>",
       [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 0, true, no_flag},
      {"<work_buf_min_days>-2</work_buf_min_days>",
       [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; }, 0, true, no_flag},
      {"<disk_interval>-9</disk_interval>",
       [](const GLOBAL_PREFS& p) { return p.disk_interval; }, 0, true, no_flag},
      {"<max_ncpus_pct>-3</max_ncpus_pct>", ncpus, 0, true, ncpus_flag},
      {"<max_ncpus_pct>250</max_ncpus_pct>", ncpus, 100, true, ncpus_flag},
      {"<max_cpus>-2</max_cpus>",
       [](const GLOBAL_PREFS& p) { return double(p.max_cpus); }, 0, true, no_flag},
      {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
       [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 60,
       true, no_flag},
      {"<vm_max_used_pct>50</vm_max_used_pct>",
       [](const GLOBAL_PREFS& p) { return p.vm_max_used_frac; }, 0.5, true, no_flag},
      {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1.0, true, busy_flag},
      {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>", busy, 0.4, true, busy_flag},
      {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>",
       [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_frac; }, 1.0, true, no_flag},
      {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", xfer, 0, false, xfer_flag},
      {"<daily_xfer_limit_mb>100</daily_xfer_limit_mb>", xfer, 100, true, xfer_flag},
      {"<daily_xfer_period_days>-1</daily_xfer_period_days>", days, 0, false, days_flag},
      {"<daily_xfer_period_days>7</daily_xfer_period_days>", days, 7, true, days_flag},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.xml);
    // A new object for each row, because the rows with ignored values expect to see the default.
    GLOBAL_PREFS p;
    PARSED r = parse_prefs(prefs_doc(c.xml), p);
    ASSERT_EQ(r.retval, 0);
    EXPECT_DOUBLE_EQ(c.field(p), c.expected);
    EXPECT_EQ(c.flag(r.mask), c.mask_set);
  }
}

TEST(GlobalPrefs, ModTimeInTheFutureBecomesNow) {
  // Pins "now" to 1700000000. The first time lies after it and is pulled back to it; the second
  // lies before it and is kept, including its half second.
  VIRTUAL_CLOCK clock(1.7e9);
  test_set_clock(&clock);
  GLOBAL_PREFS p;
  parse_prefs(prefs_doc("<mod_time>1900000000</mod_time>"), p);
  EXPECT_DOUBLE_EQ(p.mod_time, 1.7e9);
  parse_prefs(prefs_doc("<mod_time>1600000000.5</mod_time>"), p);
  EXPECT_DOUBLE_EQ(p.mod_time, 1600000000.5);
  // clock is a local variable whose address was handed out, so it must be unset before the test
  // returns. The checks above are EXPECT, which do not leave the test early.
  test_set_clock(nullptr);
}

// When the venue of the host is reached, what was read before it is discarded, both values and
// mask bits. The parse then finishes with that block, so the upload limit before it and the
// download limit after it are both lost. The "work" block, which comes first, is skipped and its
// limit of 10 has no effect.
TEST(GlobalPrefs, HostVenueReplacesEarlierValuesAndEndsTheParse) {
  const std::string doc = prefs_doc(
      "<cpu_usage_limit>30</cpu_usage_limit>\n"
      "<max_bytes_sec_up>1000</max_bytes_sec_up>\n"
      "<venue name=\"work\">\n"
      "  <cpu_usage_limit>10</cpu_usage_limit>\n"
      "</venue>\n"
      "<venue name=\"home\">\n"
      "  <cpu_usage_limit>60</cpu_usage_limit>\n"
      "  <run_on_batteries>1</run_on_batteries>\n"
      "</venue>\n"
      "<max_bytes_sec_down>5000</max_bytes_sec_down>\n");

  GLOBAL_PREFS home;
  PARSED r = parse_prefs(doc, home, "home");
  EXPECT_EQ(r.retval, 0);
  EXPECT_TRUE(r.found_venue);
  EXPECT_EQ(home.cpu_usage_limit, 60);
  EXPECT_TRUE(home.run_on_batteries);
  EXPECT_EQ(home.max_bytes_sec_up, 0);    // given before the venue: reset
  EXPECT_EQ(home.max_bytes_sec_down, 0);  // after the venue: never read
  EXPECT_TRUE(r.mask.cpu_usage_limit);
  EXPECT_FALSE(r.mask.max_bytes_sec_up);

  GLOBAL_PREFS none;
  // The same r is reused, so found_venue turning false also shows that the earlier result was
  // replaced. With no block applied, values on both sides of the blocks count.
  r = parse_prefs(doc, none, "");
  EXPECT_EQ(r.retval, 0);
  EXPECT_FALSE(r.found_venue);
  EXPECT_EQ(none.cpu_usage_limit, 30);  // neither venue applied
  EXPECT_EQ(none.max_bytes_sec_up, 1000);
  EXPECT_EQ(none.max_bytes_sec_down, 5000);
}

// Each day has separate windows for computing and for network use, and each needs two different
// hours to be present. Day 6 gives 4 and 4 for computing, so that window is absent, while its
// network window from 1 to 2 is kept. The unknown child element must not disturb the rest.
TEST(GlobalPrefs, WeekdayWindows) {
  GLOBAL_PREFS p;
  PARSED r = parse_prefs(prefs_doc(
      "<day_prefs>\n  <day_of_week>2</day_of_week>\n"
      "  <start_hour>8</start_hour>\n  <end_hour>17.5</end_hour>\n</day_prefs>\n"
      "<day_prefs>\n  <day_of_week>6</day_of_week>\n"
      "  <start_hour>4</start_hour>\n  <end_hour>4</end_hour>\n"
      "  <net_start_hour>1</net_start_hour>\n  <net_end_hour>2</net_end_hour>\n"
      "  <unknown>x</unknown>\n</day_prefs>\n"), p);
  ASSERT_EQ(r.retval, 0);
  EXPECT_TRUE(p.day_prefs[2].cpu.present);
  EXPECT_EQ(p.day_prefs[2].cpu.start_hour, 8);
  EXPECT_EQ(p.day_prefs[2].cpu.end_hour, 17.5);
  EXPECT_FALSE(p.day_prefs[2].net.present);
  EXPECT_FALSE(p.day_prefs[6].cpu.present);  // equal hours: no window
  EXPECT_TRUE(p.day_prefs[6].net.present);
  EXPECT_FALSE(p.day_prefs[0].cpu.present);

  // day_prefs is indexed from 0 to 6. A day outside that range, or one that is not a number, fails
  // the whole parse instead of being clamped like the values above.
  for (const char* day : {"7", "-1", "x"}) {
    SCOPED_TRACE(day);
    GLOBAL_PREFS bad;
    r = parse_prefs(prefs_doc(std::string("<day_prefs><day_of_week>") + day +
                              "</day_of_week></day_prefs>"), bad);
    EXPECT_EQ(r.retval, ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
  }
}

// Equal start and end hours mean no daily window, so neither bit of the pair is set, even though
// both elements were given. The network pair, 1 and 6, sets both.
TEST(GlobalPrefs, EqualDailyHoursSetNoWindowFlags) {
  GLOBAL_PREFS p;
  PARSED r = parse_prefs(prefs_doc(
      "<start_hour>5</start_hour><end_hour>5</end_hour>"
      "<net_start_hour>1</net_start_hour><net_end_hour>6</net_end_hour>"), p);
  ASSERT_EQ(r.retval, 0);
  EXPECT_FALSE(r.mask.start_hour);
  EXPECT_FALSE(r.mask.end_hour);
  EXPECT_TRUE(r.mask.net_start_hour);
  EXPECT_TRUE(r.mask.net_end_hour);
}

// The limit of 10 sits inside an unknown element and must not be taken for a top-level one. The
// empty element after it must be skipped without reading on, or the download limit would be
// swallowed.
TEST(GlobalPrefs, UnknownElementsAreSkippedWithTheirChildren) {
  GLOBAL_PREFS p;
  PARSED r = parse_prefs(prefs_doc(
      "<new_pref><cpu_usage_limit>10</cpu_usage_limit></new_pref>\n"
      "<flag/>\n"
      "<max_bytes_sec_down>100</max_bytes_sec_down>\n"), p);
  ASSERT_EQ(r.retval, 0);
  EXPECT_EQ(p.cpu_usage_limit, 100);
  EXPECT_EQ(p.max_bytes_sec_down, 100);
}

// A missing end tag is an error even when each element before it was complete, as in the first
// document. The second breaks off inside the matching venue, and the third has no start tag at
// all.
TEST(GlobalPrefs, InputEndingEarlyFails) {
  for (const char* doc :
       {"<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n",
        "<global_preferences><venue name=\"home\"><cpu_usage_limit>5",
        ""}) {
    SCOPED_TRACE(doc);
    GLOBAL_PREFS p;
    EXPECT_EQ(parse_prefs(doc, p, "home").retval,
              ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
  }
}

TEST(GlobalPrefs, WriteThenParseGivesBackEveryValue) {
  GLOBAL_PREFS a;
  // A time in the past, since parse would replace a future one with the current time. The fraction
  // .25 is exact in binary, so it does not add rounding of its own.
  a.mod_time = 1600000000.25;
  // The ampersand and the angle brackets must be escaped by write and restored by parse; otherwise
  // the document would break at this value.
  snprintf(a.source_project, sizeof a.source_project, "%s", "http://x.org/?a=1&b=<2>");
  snprintf(a.source_scheduler, sizeof a.source_scheduler, "%s", "sched \xC3\xA9");
  a.battery_charge_min_pct = 80;
  a.battery_max_temperature = 45.5;
  a.run_on_batteries = true;
  a.run_if_user_active = true;
  a.run_gpu_if_user_active = true;
  a.idle_time_to_run = 7;
  a.suspend_if_no_recent_input = 12;
  a.suspend_cpu_usage = 33;
  a.start_hour = 1;
  a.end_hour = 2;
  a.net_start_hour = 3;
  a.net_end_hour = 4;
  a.day_prefs[1].cpu = {true, 9, 10};
  // The window runs past midnight: a start hour above the end hour is valid and must come back
  // unchanged.
  a.day_prefs[5].net = {true, 22, 6};
  a.leave_apps_in_memory = true;
  a.confirm_before_connecting = true;
  a.hangup_if_dialed = true;
  a.dont_verify_images = true;
  a.work_buf_min_days = 1.5;
  a.work_buf_additional_days = 2.25;
  a.max_ncpus_pct = 75;
  a.max_cpus = 3;
  a.disk_interval = 120;
  a.cpu_scheduling_period_minutes = 30;
  a.disk_max_used_gb = 20;
  a.disk_max_used_pct = 50;
  a.disk_min_free_gb = 1;
  a.vm_max_used_frac = 0.6;
  a.ram_max_used_busy_frac = 0.3;
  a.ram_max_used_idle_frac = 0.8;
  a.max_bytes_sec_up = 10000;
  a.max_bytes_sec_down = 20000;
  a.cpu_usage_limit = 42;
  a.daily_xfer_limit_mb = 500;
  a.daily_xfer_period_days = 3;
  // A parse starts with this flag true, so it comes back as false only if write puts the false
  // value into the document.
  a.network_wifi_only = false;

  const std::string text = written(a);
  GLOBAL_PREFS b;
  ASSERT_EQ(parse_prefs(text, b).retval, 0);
  // Comparing the two texts covers everything write puts out. A member that write left out would
  // be missing from both texts alike, so several members are also compared directly below.
  EXPECT_EQ(written(b), text);
  EXPECT_STREQ(b.source_project, a.source_project);
  EXPECT_STREQ(b.source_scheduler, a.source_scheduler);
  EXPECT_DOUBLE_EQ(b.vm_max_used_frac, 0.6);
  EXPECT_EQ(b.cpu_usage_limit, 42);
  EXPECT_EQ(b.max_cpus, 3);
  EXPECT_TRUE(b.day_prefs[1].cpu.present);
  EXPECT_EQ(b.day_prefs[5].net.start_hour, 22);
  EXPECT_FALSE(b.network_wifi_only);
  EXPECT_TRUE(b.run_on_batteries);
  // rfind with position 0 can match only at the very beginning, so this checks how the text
  // starts.
  EXPECT_EQ(text.rfind("<global_preferences>\n   <mod_time>", 0), 0u);
}

TEST(GlobalPrefs, ParseFile) {
  GLOBAL_PREFS p;
  bool found;
  EXPECT_EQ(p.parse_file("/nonexistent/prefs.xml", "", found), ERR_FOPEN);

  // An array and not a pointer to a literal, because mkstemp overwrites the X characters in place
  // with the name it chose.
  char path[] = "/tmp/prefs_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string doc = prefs_doc("<cpu_usage_limit>25</cpu_usage_limit>");
  ASSERT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  // write goes straight to the descriptor without a stdio buffer, so the content is complete when
  // parse_file opens the path.
  close(fd);
  EXPECT_EQ(p.parse_file(path, "", found), 0);
  EXPECT_EQ(p.cpu_usage_limit, 25);
  unlink(path);
}

}  // namespace
