// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vboxjob.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "tests/orvane/log_capture.h"

namespace {

using Strings = std::vector<std::string>;

// Only the pointer from c_str() is handed over, without a length, so the text ends at its first
// NUL byte. `xml` is a reference to the caller's string and therefore outlives the whole parse.
int parse_text(VBOX_JOB& job, const std::string& xml) {
  MIOFILE mf;
  mf.init_buf_read(xml.c_str());
  return job.parse(mf);
}

// Parses `body` inside the root element; the log messages go to `log`.
int parse_body(VBOX_JOB& job, const std::string& body, Strings* log) {
  // The capture exists only inside this call, so its messages have to be copied out before the
  // return. `*log` is assigned, not appended to: a test that parses twice with the same Strings
  // sees the lines of the second parse alone.
  LOG_CAPTURE capture;
  // The line breaks around the body mean that even an empty body puts white space inside the root.
  // The tests that expect an empty log thus also show that white space between elements is not
  // reported as text.
  int rc = parse_text(job, "<vbox_job>\n" + body + "\n</vbox_job>\n");
  *log = capture.messages();
  return rc;
}

// Compares flag by flag, because the result has to cover each bool that the flag table further
// down sets. A flag added to VBOX_JOB has to be added here too, or expect_defaults() will not
// notice when it is changed by mistake.
bool same_flags(const VBOX_JOB& a, const VBOX_JOB& b) {
  return a.enable_cern_dataformat == b.enable_cern_dataformat &&
         a.enable_isocontextualization == b.enable_isocontextualization &&
         a.enable_cache_disk == b.enable_cache_disk &&
         a.boot_iso == b.boot_iso && a.enable_network == b.enable_network &&
         a.network_bridged_mode == b.network_bridged_mode &&
         a.enable_shared_directory == b.enable_shared_directory &&
         a.enable_scratch_directory == b.enable_scratch_directory &&
         a.enable_floppyio == b.enable_floppyio &&
         a.enable_remotedesktop == b.enable_remotedesktop &&
         a.enable_prel == b.enable_prel &&
         a.enable_graphics_support == b.enable_graphics_support &&
         a.enable_screenshots_on_error == b.enable_screenshots_on_error &&
         a.enable_vm_savestate_usage == b.enable_vm_savestate_usage &&
         a.disable_automatic_checkpoints == b.disable_automatic_checkpoints &&
         a.copy_cmdline_to_shared == b.copy_cmdline_to_shared;
}

// Flags are compared with a newly built record, the other fields with literal values, so a changed
// default such as 600 shows up here. The checks are EXPECTs and all run; a failure is reported at
// these lines, which is why the loops that call this set a SCOPED_TRACE first.
void expect_defaults(const VBOX_JOB& job) {
  VBOX_JOB fresh;
  EXPECT_TRUE(same_flags(job, fresh));
  EXPECT_EQ(job.os_name, "");
  EXPECT_EQ(job.vm_disk_controller_type, "ide");
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(job.memory_size_mb, 0);
  EXPECT_EQ(job.job_duration, 0);
  EXPECT_EQ(job.minimum_checkpoint_interval, 600);
  EXPECT_EQ(job.minimum_heartbeat_interval, 600);
  EXPECT_EQ(job.fraction_done_filename, "");
  EXPECT_EQ(job.heartbeat_filename, "");
  EXPECT_EQ(job.completion_trigger_file, "");
  EXPECT_EQ(job.temporary_exit_trigger_file, "");
  EXPECT_EQ(job.pf_guest_port, 0);
  EXPECT_EQ(job.pf_host_port, 0);
  EXPECT_TRUE(job.port_forwards.empty());
  EXPECT_TRUE(job.copy_to_shared.empty());
  EXPECT_TRUE(job.trickle_trigger_files.empty());
  EXPECT_TRUE(job.intermediate_uploads.empty());
}

// The root with nothing in it must succeed silently and leave the record as its constructor made
// it.
TEST(VboxJob, RootAloneGivesTheDefaults) {
  VBOX_JOB job;
  Strings log;
  EXPECT_EQ(parse_body(job, "", &log), 0);
  EXPECT_TRUE(log.empty());
  expect_defaults(job);

  // clear() brings a used record back to the same state.
  job.os_name = "Linux26_64";
  // This default is 600, not zero, so a clear() that merely zeroed the numbers would fail the
  // check below. The other lines dirty one member of each further kind: a string, a list of names,
  // a list of rules and a flag.
  job.minimum_checkpoint_interval = 5;
  job.copy_to_shared.push_back("x");
  // A default-built rule is enough, since expect_defaults() only asks whether the list is empty.
  job.port_forwards.emplace_back();
  job.enable_floppyio = true;
  job.clear();
  expect_defaults(job);
}

// One body mixes the kinds of element: string, number, flag, list and nested rule, along with a
// comment and indentation between them.
TEST(VboxJob, ATypicalJob) {
  VBOX_JOB job;
  Strings log;
  ASSERT_EQ(parse_body(job,
                       "<?ignored?>"
                       "<os_name>Linux26_64</os_name>\n"
                       "  <memory_size_mb>2048</memory_size_mb>\n"
                       "  <job_duration>86400</job_duration>\n"
                       "  <enable_network/>\n"
                       "  <enable_shared_directory/>\n"
                       "  <!-- copied in at start-up -->\n"
                       "  <copy_to_shared>input.dat</copy_to_shared>\n"
                       "  <port_forward>\n"
                       "    <host_port>100</host_port>\n"
                       "    <guest_port>22</guest_port>\n"
                       "    <nports>2</nports>\n"
                       "  </port_forward>\n"
                       "  <intermediate_upload_file>result_1.tgz"
                       "</intermediate_upload_file>",
                       &log),
            0);
  // The processing instruction is reported by what stands between its angle brackets, and parsing
  // goes on after it. The XML comment and the indentation add no line, as the whole log is
  // compared.
  EXPECT_EQ(log, Strings({"VBOX_JOB::parse(): unexpected text ?ignored?"}));
  EXPECT_EQ(job.os_name, "Linux26_64");
  EXPECT_EQ(job.memory_size_mb, 2048);
  EXPECT_EQ(job.job_duration, 86400);
  EXPECT_TRUE(job.enable_network);
  EXPECT_TRUE(job.enable_shared_directory);
  EXPECT_EQ(job.copy_to_shared, Strings({"input.dat"}));
  // nports 2 expands one element into two rules, 100 to 22 and 101 to 23; both ports advance
  // together. The ASSERT stops the test before the index [1] below could run past the end.
  ASSERT_EQ(job.port_forwards.size(), 2u);
  EXPECT_EQ(job.port_forwards[1].host_port, 101);
  EXPECT_EQ(job.port_forwards[1].guest_port, 23);
  ASSERT_EQ(job.intermediate_uploads.size(), 1u);
  EXPECT_EQ(job.intermediate_uploads[0].file, "result_1.tgz");
  // A newly read upload starts with both of its state flags unset; the element supplies nothing
  // but the file name.
  EXPECT_FALSE(job.intermediate_uploads[0].reported);
  EXPECT_FALSE(job.intermediate_uploads[0].ignore);
}

// Every element of the table lands in its own field and nowhere else.
TEST(VboxJob, EachElementSetsItsOwnField) {
  // Each row pairs an element name with a pointer to member, so one loop body can read and reset
  // whichever field the row names.
  struct StringCase {
    const char* element;
    std::string VBOX_JOB::*field;
  } strings[] = {
      {"vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type},
      {"vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model},
      {"os_name", &VBOX_JOB::os_name},
      {"fraction_done_filename", &VBOX_JOB::fraction_done_filename},
      {"heartbeat_filename", &VBOX_JOB::heartbeat_filename},
      {"completion_trigger_file", &VBOX_JOB::completion_trigger_file},
      {"temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file},
  };
  // The job is built anew for each row, so nothing set by one element can hide a fault in the
  // next.
  for (const StringCase& c : strings) {
    SCOPED_TRACE(c.element);
    VBOX_JOB job;
    Strings log;
    std::string e = c.element;
    // The value has blanks at both ends and an entity in the middle: the parser must trim the
    // first and decode the second, giving "a & b". It also has to pass the file name check,
    // because several of these elements hold file names; inner blanks and an ampersand are allowed
    // there.
    ASSERT_EQ(parse_body(job, "<" + e + "> a &amp; b </" + e + ">", &log), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(job.*c.field, "a & b");
    // Resetting the one field that should have changed to the value of a new record lets
    // expect_defaults() prove that no other field moved. The same trick closes the loops below.
    job.*c.field = VBOX_JOB().*c.field;
    expect_defaults(job);
  }

  // These fields are double although they mostly hold whole numbers.
  struct RealCase {
    const char* element;
    double VBOX_JOB::*field;
  } reals[] = {
      {"memory_size_mb", &VBOX_JOB::memory_size_mb},
      {"job_duration", &VBOX_JOB::job_duration},
      {"minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval},
      {"minimum_heartbeat_interval", &VBOX_JOB::minimum_heartbeat_interval},
  };
  for (const RealCase& c : reals) {
    SCOPED_TRACE(c.element);
    VBOX_JOB job;
    Strings log;
    std::string e = c.element;
    // 1800.5 differs from both defaults in this group, 0 and 600, and its fraction would be lost
    // if the value passed through an int. It is exactly representable in binary, so the plain
    // equality below holds.
    ASSERT_EQ(parse_body(job, "<" + e + ">1800.5</" + e + ">", &log), 0);
    EXPECT_EQ(job.*c.field, 1800.5);
    job.*c.field = VBOX_JOB().*c.field;
    expect_defaults(job);
  }

  // The two pf_ ports are plain ints that stand beside the list of rules.
  struct IntCase {
    const char* element;
    int VBOX_JOB::*field;
  } ints[] = {
      {"pf_guest_port", &VBOX_JOB::pf_guest_port},
      {"pf_host_port", &VBOX_JOB::pf_host_port},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.element);
    VBOX_JOB job;
    Strings log;
    std::string e = c.element;
    // expect_defaults() below also requires port_forwards to be empty, so setting one of these
    // ports must not add a rule to the list by itself.
    ASSERT_EQ(parse_body(job, "<" + e + ">8080</" + e + ">", &log), 0);
    EXPECT_EQ(job.*c.field, 8080);
    job.*c.field = 0;
    expect_defaults(job);
  }

  // The table has the same flags as same_flags(); a new one belongs in both places.
  struct FlagCase {
    const char* element;
    bool VBOX_JOB::*field;
  } flags[] = {
      {"enable_cern_dataformat", &VBOX_JOB::enable_cern_dataformat},
      {"enable_network", &VBOX_JOB::enable_network},
      {"network_bridged_mode", &VBOX_JOB::network_bridged_mode},
      {"enable_shared_directory", &VBOX_JOB::enable_shared_directory},
      {"enable_scratch_directory", &VBOX_JOB::enable_scratch_directory},
      {"enable_floppyio", &VBOX_JOB::enable_floppyio},
      {"enable_cache_disk", &VBOX_JOB::enable_cache_disk},
      {"enable_isocontextualization", &VBOX_JOB::enable_isocontextualization},
      {"enable_remotedesktop", &VBOX_JOB::enable_remotedesktop},
      {"enable_prel", &VBOX_JOB::enable_prel},
      {"enable_screenshots_on_error", &VBOX_JOB::enable_screenshots_on_error},
      {"enable_graphics_support", &VBOX_JOB::enable_graphics_support},
      {"enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage},
      {"disable_automatic_checkpoints",
       &VBOX_JOB::disable_automatic_checkpoints},
      {"boot_iso", &VBOX_JOB::boot_iso},
      {"copy_cmdline_to_shared", &VBOX_JOB::copy_cmdline_to_shared},
  };
  for (const FlagCase& c : flags) {
    SCOPED_TRACE(c.element);
    std::string e = c.element;
    // An empty element and the text 1 both set the flag; 0 clears it again.
    for (const std::string& form :
         {"<" + e + "/>", "<" + e + ">1</" + e + ">"}) {
      VBOX_JOB job;
      Strings log;
      ASSERT_EQ(parse_body(job, form, &log), 0);
      EXPECT_TRUE(log.empty());
      EXPECT_TRUE(job.*c.field);
      // False is the reset value for every row, which relies on all of these flags being off by
      // default. A flag that started as true would make expect_defaults() fail here.
      job.*c.field = false;
      expect_defaults(job);
    }
    VBOX_JOB job;
    Strings log;
    // Both elements stand in one body because 0 alone would prove nothing: the flag is false to
    // begin with. Here the first element turns it on, so only a parser that acts on the 0 leaves
    // it false.
    ASSERT_EQ(parse_body(job, "<" + e + "/><" + e + ">0</" + e + ">", &log), 0);
    EXPECT_FALSE(job.*c.field);
  }
}

// Repeats are legal and silent. A single-valued element keeps its last value, while a list element
// appends each one.
TEST(VboxJob, RepeatedElements) {
  VBOX_JOB job;
  Strings log;
  ASSERT_EQ(parse_body(job,
                       "<copy_to_shared>b.dat</copy_to_shared>"
                       "<os_name>First</os_name>"
                       "<trickle_trigger_file>t1</trickle_trigger_file>"
                       "<copy_to_shared>a.dat</copy_to_shared>"
                       "<intermediate_upload_file>u1</intermediate_upload_file>"
                       "<os_name>Last</os_name>"
                       "<trickle_trigger_file>t2</trickle_trigger_file>"
                       "<intermediate_upload_file>u2</intermediate_upload_file>"
                       "<memory_size_mb>1</memory_size_mb>"
                       "<memory_size_mb>2</memory_size_mb>",
                       &log),
            0);
  EXPECT_TRUE(log.empty());
  // "b.dat" comes first in the file and stays first, so the list is neither sorted nor reversed.
  // Other elements stand between the two names, which shows that entries need not be adjacent.
  EXPECT_EQ(job.copy_to_shared, Strings({"b.dat", "a.dat"}));
  EXPECT_EQ(job.trickle_trigger_files, Strings({"t1", "t2"}));
  ASSERT_EQ(job.intermediate_uploads.size(), 2u);
  EXPECT_EQ(job.intermediate_uploads[0].file, "u1");
  EXPECT_EQ(job.intermediate_uploads[1].file, "u2");
  EXPECT_EQ(job.os_name, "Last");
  EXPECT_EQ(job.memory_size_mb, 2);
}

// Holds the three fields of a stored rule that the tables compare, so that expected rules can be
// written as short braces such as {100, 22, false}.
struct Rule {
  int host, guest;
  bool remote;
  // Comparing two vectors of Rule with EXPECT_EQ needs this operator.
  bool operator==(const Rule& o) const {
    return host == o.host && guest == o.guest && remote == o.remote;
  }
};

// gtest finds this operator by argument-dependent lookup and prints a failed comparison as
// "100->22 remote" instead of raw bytes. It has to stay in the namespace of Rule for that.
std::ostream& operator<<(std::ostream& os, const Rule& r) {
  return os << r.host << "->" << r.guest << (r.remote ? " remote" : "");
}

// Checks how one element becomes zero or more rules, and what is logged when it is incomplete or
// its range leaves the port numbers.
TEST(VboxJob, PortForwardRules) {
  // Without nports the element is one rule, while a negative count gives none. Children may come
  // in any order, as the range of three shows by putting nports first. A range starting at 65533
  // has room for 65533, 65534 and 65535, hence "3 of 2000000000"; the ports that do not fit are
  // dropped and the rules before them kept.
  struct Case {
    const char* name;
    std::string body;
    std::vector<Rule> rules;
    Strings log;
  } cases[] = {
      {"single rule, as read",
       "<host_port>8080</host_port><guest_port>80</guest_port><is_remote/>",
       {{8080, 80, true}},
       {}},
      {"a range of one is one rule",
       "<host_port>100</host_port><guest_port>22</guest_port>"
       "<nports>1</nports>",
       {{100, 22, false}},
       {}},
      {"a range of three",
       "<nports>3</nports><host_port>100</host_port><guest_port>22</guest_port>"
       "<is_remote>1</is_remote>",
       {{100, 22, true}, {101, 23, true}, {102, 24, true}},
       {}},
      {"a negative range adds nothing",
       "<host_port>100</host_port><guest_port>22</guest_port>"
       "<nports>-4</nports>",
       {},
       {}},
      {"a range stops at the last port",
       "<host_port>65533</host_port><guest_port>22</guest_port>"
       "<nports>2000000000</nports>",
       {{65533, 22, false}, {65534, 23, false}, {65535, 24, false}},
       {"VBOX_JOB::parse(): port_forward range cut at port 65535 (3 of "
        "2000000000 rules)"}},
      {"a range cannot start below the first port",
       "<host_port>-2147483648</host_port><guest_port>-2147483648</guest_port>"
       "<nports>2000000000</nports>",
       {},
       {"VBOX_JOB::parse(): port_forward range cut at port 0 (0 of "
        "2000000000 rules)"}},
      {"a missing guest port is logged, the rule kept",
       "<host_port>100</host_port>",
       {{100, 0, false}},
       {"VBOX_PORT_FORWARD::parse(): unspecified guest port"}},
      {"a missing host port is logged, the rule kept",
       "<guest_port>22</guest_port>",
       {{0, 22, false}},
       {"VBOX_PORT_FORWARD::parse(): unspecified host port"}},
      {"unknown children and text are logged and skipped",
       "<host_port>1</host_port>stray<colour>red</colour>"
       "<guest_port>x</guest_port><guest_port>2</guest_port>",
       {{1, 2, false}},
       {"VBOX_PORT_FORWARD::parse(): unexpected text stray",
        "VBOX_PORT_FORWARD::parse(): unexpected text colour",
        "VBOX_PORT_FORWARD::parse(): unexpected text red",
        "VBOX_PORT_FORWARD::parse(): unexpected text /colour",
        "VBOX_PORT_FORWARD::parse(): unexpected text guest_port",
        "VBOX_PORT_FORWARD::parse(): unexpected text /guest_port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_JOB job;
    Strings log;
    // The body goes inside a single port_forward element, so each expected log and rule list
    // belongs to that one element.
    ASSERT_EQ(parse_body(job, "<port_forward>" + c.body + "</port_forward>",
                         &log),
              0);
    std::vector<Rule> got;
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
      // Every stored rule stands for a single port pair: the count is back at 0 in those made from
      // a range too. Code that reads the list need not expand anything again.
      EXPECT_EQ(pf.nports, 0);
      got.push_back({pf.host_port, pf.guest_port, pf.is_remote});
    }
    // The vectors are compared whole, so a missing, extra or misplaced rule fails as well as a
    // wrong port.
    EXPECT_EQ(got, c.rules);
    EXPECT_EQ(log, c.log);
  }

  // Rules of several elements add up in file order.
  VBOX_JOB job;
  Strings log;
  ASSERT_EQ(parse_body(job,
                       "<port_forward><host_port>1</host_port>"
                       "<guest_port>2</guest_port></port_forward>"
                       "<port_forward><host_port>5</host_port>"
                       "<guest_port>6</guest_port><nports>2</nports>"
                       "</port_forward>",
                       &log),
            0);
  // The first element gives one rule and the second gives two, 5 to 6 and 6 to 7. That makes three
  // in all, with host port 6 in the last.
  ASSERT_EQ(job.port_forwards.size(), 3u);
  EXPECT_EQ(job.port_forwards[0].host_port, 1);
  EXPECT_EQ(job.port_forwards[2].host_port, 6);
}

// The nports child is written even when it is 0, and 0 then means one single rule, just as when
// the child is absent. The cap test counts on that for its port 80 rule.
std::string port_forward(int host, int guest, int nports) {
  return "<port_forward><host_port>" + std::to_string(host) +
         "</host_port><guest_port>" + std::to_string(guest) +
         "</guest_port><nports>" + std::to_string(nports) +
         "</nports></port_forward>";
}

// The cap counts the rules of all elements together, not those of each element. Reaching it is no
// error: parse() still returns 0.
TEST(VboxJob, AJobForwardsAtMost1024PortsInAll) {
  const std::string cut =
      "VBOX_JOB::parse(): port forwarding cut at 1024 ports; the rules after "
      "it are dropped";
  // 1023 rules from a range plus one single rule make exactly 1024 and log nothing; a 1025th
  // brings the message. In the last row the first range is cut at 65535 after 536 rules, so 488 of
  // the next 600 still fit before the cap.
  struct Case {
    const char* name;
    std::string body;
    size_t rules;
    Strings log;
  } cases[] = {
      {"exactly the cap, a range and a single rule",
       port_forward(1000, 2000, 1023) + port_forward(80, 8080, 0), 1024, {}},
      {"one single rule past the cap", port_forward(1000, 2000, 1024) +
                                           port_forward(80, 8080, 0),
       1024, {cut}},
      {"a hundred ranges of 70000 ports, logged once",
       [] {
         std::string body;
         // Each of these ranges would also run past port 65535, but the total reaches 1024 long
         // before that. The expected log therefore has the cap message and no range message.
         for (int i = 0; i < 100; i++) body += port_forward(1, 1, 70000);
         return body + port_forward(80, 8080, 0);
       }(),
       1024, {cut}},
      {"a range cut at the last port still counts",
       port_forward(65000, 1, 70000) + port_forward(1, 1, 600), 1024,
       {"VBOX_JOB::parse(): port_forward range cut at port 65535 (536 of "
        "70000 rules)",
        cut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_JOB job;
    Strings log;
    ASSERT_EQ(parse_body(job, c.body, &log), 0);
    EXPECT_EQ(job.port_forwards.size(), c.rules);
    // Comparing the full log is what proves that the cap message appears once, however many
    // elements follow it.
    EXPECT_EQ(log, c.log);
  }

  // The rules kept are the first ones, in file order.
  VBOX_JOB job;
  Strings log;
  ASSERT_EQ(parse_body(job, port_forward(1, 1, 70000), &log), 0);
  ASSERT_EQ(job.port_forwards.size(), 1024u);
  // Host and guest both start at 1 and rise together, so the 1024th rule has port 1024 on both
  // sides. Had the last rules been kept instead, the numbers would be higher.
  EXPECT_EQ(job.port_forwards.back().host_port, 1024);
  EXPECT_EQ(job.port_forwards.back().guest_port, 1024);
}

// A bad value is never an error for the whole file: parse() returns 0, logs what it skipped and
// leaves the field as it was.
TEST(VboxJob, UnknownElementsAndBadValuesAreLoggedAndSkipped) {
  // Text that cannot be read as a number or flag leaves its end tag behind to be reported, so it
  // gives two lines; a number that is read but refused, such as nan or 1e30, gives one. Literals
  // such as "\x9b" "2J" are split because a hex escape takes every hex digit that follows, and the
  // 2 would become part of it.
  struct Case {
    const char* name;
    std::string body;
    Strings log;
  } cases[] = {
      {"unknown element with text: start tag, text and end tag",
       "<favourite_colour>blue</favourite_colour>",
       {"VBOX_JOB::parse(): unexpected text favourite_colour",
        "VBOX_JOB::parse(): unexpected text blue",
        "VBOX_JOB::parse(): unexpected text /favourite_colour"}},
      {"a number that is not one",
       "<minimum_checkpoint_interval>soon</minimum_checkpoint_interval>",
       {"VBOX_JOB::parse(): unexpected text minimum_checkpoint_interval",
        "VBOX_JOB::parse(): unexpected text /minimum_checkpoint_interval"}},
      {"a flag that is not 0 or 1",
       "<enable_network>true</enable_network>",
       {"VBOX_JOB::parse(): unexpected text enable_network",
        "VBOX_JOB::parse(): unexpected text /enable_network"}},
      {"numbers that are not finite",
       "<memory_size_mb>nan</memory_size_mb><job_duration>inf</job_duration>"
       "<minimum_checkpoint_interval>-INF</minimum_checkpoint_interval>",
       {"VBOX_JOB::parse(): unexpected text memory_size_mb",
        "VBOX_JOB::parse(): unexpected text job_duration",
        "VBOX_JOB::parse(): unexpected text minimum_checkpoint_interval"}},
      {"numbers beyond an int",
       "<memory_size_mb>1e30</memory_size_mb>"
       "<job_duration>-2147483649</job_duration>"
       "<minimum_heartbeat_interval>2147483648</minimum_heartbeat_interval>",
       {"VBOX_JOB::parse(): unexpected text memory_size_mb",
        "VBOX_JOB::parse(): unexpected text job_duration",
        "VBOX_JOB::parse(): unexpected text minimum_heartbeat_interval"}},
      {"the empty-element form of a number",
       "<job_duration/>",
       {"VBOX_JOB::parse(): unexpected text job_duration/"}},
      {"stray text", "loose words", {"VBOX_JOB::parse(): unexpected text loose words"}},
      {"an empty port_forward element", "<port_forward/>",
       {"VBOX_JOB::parse(): unexpected text port_forward/"}},
      // Control characters, C0 and C1 (U+009B), written as \x escapes.
      {"control characters in text and names",
       "<x>\x1b]0;title\x07\x1b[31m</x><n\xc2\x9b" "2J>&#10;</n\xc2\x9b" "2J>",
       {"VBOX_JOB::parse(): unexpected text x",
        "VBOX_JOB::parse(): unexpected text \\x1b]0;title\\x07\\x1b[31m",
        "VBOX_JOB::parse(): unexpected text /x",
        "VBOX_JOB::parse(): unexpected text n\\xc2\\x9b" "2J",
        "VBOX_JOB::parse(): unexpected text &#10;",
        "VBOX_JOB::parse(): unexpected text /n\\xc2\\x9b" "2J"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_JOB job;
    Strings log;
    EXPECT_EQ(parse_body(job, c.body, &log), 0);
    EXPECT_EQ(log, c.log);
    // A refused number must leave the default in place, so minimum_checkpoint_interval is still
    // 600 after "soon" or "-INF", not 0.
    expect_defaults(job);
  }

  // The job goes on after them.
  VBOX_JOB job;
  Strings log;
  EXPECT_EQ(parse_body(job,
                       "<x>1</x><minimum_checkpoint_interval>1800"
                       "</minimum_checkpoint_interval>",
                       &log),
            0);
  // The unknown element before it does not disturb the reading of this one.
  EXPECT_EQ(job.minimum_checkpoint_interval, 1800);

  // The ends of int's range are still numbers.
  EXPECT_EQ(parse_body(job,
                       "<memory_size_mb>2147483647</memory_size_mb>"
                       "<job_duration>-2147483648</job_duration>",
                       &log),
            0);
  // The second parse replaced the contents of `log`, so the lines about the unknown element of the
  // first are gone and any line here would come from the two limits.
  EXPECT_TRUE(log.empty());
  // A double holds every 32-bit integer exactly, so comparing for equality is sound. One step
  // further out, 2147483648 and -2147483649 are refused in the table above.
  EXPECT_EQ(job.memory_size_mb, 2147483647.0);
  EXPECT_EQ(job.job_duration, -2147483648.0);
}

// A file of many unknown elements makes a hundred lines of each kind and
// one that counts the rest; the next file counts afresh.
TEST(VboxJob, LinesOfAKindAreBoundedPerFile) {
  // Each pass of the loop adds one unknown element and one refused name, so the body would give
  // 150 lines of each of two kinds, in turn. The valid number comes last, where it is reached only
  // if parsing outlasts the suppressed lines.
  std::string body;
  for (int i = 0; i < 150; ++i) body += "<u/><copy_to_shared>/abs</copy_to_shared>";
  body += "<minimum_checkpoint_interval>1800</minimum_checkpoint_interval>";
  // The second round parses the same body again. Counters that survived the first parse would
  // leave it with fewer than 202 lines.
  for (int round = 0; round < 2; ++round) {
    VBOX_JOB job;
    Strings log;
    ASSERT_EQ(parse_body(job, body, &log), 0);
    // 100 lines of each kind make 200, and one closing line for each kind makes 202. The two kinds
    // alternate, so index 199 is the hundredth refusal.
    ASSERT_EQ(log.size(), 202u);
    EXPECT_EQ(log[0], "VBOX_JOB::parse(): unexpected text u/");
    EXPECT_EQ(log[199], "VBOX_JOB::parse(): refused copy_to_shared \"/abs\": the name is absolute");
    // 150 lines less the 100 written leaves 50. The closing lines come after all the others.
    EXPECT_EQ(log[200], "VBOX_JOB::parse(): 50 more lines like \"VBOX_JOB::parse(): refused\" left out");
    EXPECT_EQ(log[201], "VBOX_JOB::parse(): 50 more lines like \"VBOX_JOB::parse(): unexpected text\" left out");
    EXPECT_EQ(job.minimum_checkpoint_interval, 1800);  // read on to the end
  }
}

// The function returns nullptr for a name that passes and otherwise a phrase that completes "the
// name ...", as the refusal messages use it.
TEST(VboxJobFileNames, OnlyNamesThatStayInsideTheirDirectoryPass) {
  // Only a whole component of two dots is refused, so "..hidden" and "a..b/c.." pass while "a/.."
  // does not. 255 bytes pass and 256 do not. The NUL case gives its length, 9, because the string
  // would otherwise end at the NUL. U+0080 is refused as a C1 control; U+00A0, just past that
  // range, passes, as does a letter whose second byte is 0x9b.
  const std::pair<std::string, const char*> cases[] = {
      {"result.tgz", nullptr},
      {"out/sub/result_1.tgz", nullptr},
      {"./progress", nullptr},
      {"..hidden", nullptr},
      {"a..b/c..", nullptr},
      {"with blank & \"quotes\"", nullptr},
      {"gr\xc3\xbc\xc3\x9f" "e", nullptr},
      {std::string(255, 'n'), nullptr},
      {"", "is empty"},
      {std::string(256, 'n'), "is longer than 255 bytes"},
      {"/home/u/.ssh/id_rsa", "is absolute"},
      {"//x", "is absolute"},
      {"..", "has a \"..\" component"},
      {"../../../home/u/.ssh/id_rsa", "has a \"..\" component"},
      {"a/../../b", "has a \"..\" component"},
      {"a/..", "has a \"..\" component"},
      {"a//../b", "has a \"..\" component"},
      {"line\nbreak", "holds a control character"},
      {"cr\r", "holds a control character"},
      {std::string("nul\0after", 9), "holds a control character"},
      {"\x1f", "holds a control character"},
      {"del\x7f", "holds a control character"},
      {"csi\xc2\x9b" "2J", "holds a control character"},
      {"\xc2\x80", "holds a control character"},
      {"nbsp\xc2\xa0\xc5\x9b", nullptr},
  };
  for (const auto& c : cases) {
    // Shortened so that the names of 255 and 256 bytes do not fill the trace.
    SCOPED_TRACE(c.first.substr(0, 40));
    const char* got = job_file_name_problem(c.first);
    // EXPECT_STREQ treats two null pointers as equal and a null and a string as different, so one
    // check serves both the accepted and the refused names.
    EXPECT_STREQ(got, c.second);
  }
}

TEST(VboxJobFileNames, EveryNameElementRefusesAndLogsABadName) {
  // The elements store their names in different shapes: a string, a list of strings or a list of
  // records. The function pointer turns each into a list of strings; a lambda without captures
  // converts to it.
  struct Element {
    const char* name;
    // The names the element gave, in order.
    Strings (*names)(const VBOX_JOB&);
  } elements[] = {
      {"fraction_done_filename",
       [](const VBOX_JOB& j) { return Strings{j.fraction_done_filename}; }},
      {"heartbeat_filename",
       [](const VBOX_JOB& j) { return Strings{j.heartbeat_filename}; }},
      {"completion_trigger_file",
       [](const VBOX_JOB& j) { return Strings{j.completion_trigger_file}; }},
      {"temporary_exit_trigger_file",
       [](const VBOX_JOB& j) {
         return Strings{j.temporary_exit_trigger_file};
       }},
      {"copy_to_shared", [](const VBOX_JOB& j) { return j.copy_to_shared; }},
      {"trickle_trigger_file",
       [](const VBOX_JOB& j) { return j.trickle_trigger_files; }},
      {"intermediate_upload_file",
       [](const VBOX_JOB& j) {
         Strings s;
         // Uploads are records, so their file names are gathered here to match the shape of the
         // other rows.
         for (const auto& u : j.intermediate_uploads) s.push_back(u.file);
         return s;
       }},
  };
  for (const Element& e : elements) {
    SCOPED_TRACE(e.name);
    const std::string open = std::string("<") + e.name + ">";
    const std::string close = std::string("</") + e.name + ">";
    VBOX_JOB job;
    Strings log;
    // A good name, then bad ones (the last one has a line break that must
    // not reach the log as one), each refused on its own: a single-valued
    // element keeps the good name, a list holds only it.
    ASSERT_EQ(parse_body(job,
                         open + "good" + close + open + "../../../etc/passwd" +
                             close + "<" + e.name + "/>" + open +
                             "/etc/passwd" + close + open + "x&#13;&#10;y" +
                             close,
                         &log),
              0);
    const std::string refused = std::string("VBOX_JOB::parse(): refused ") +
                                e.name + " \"";
    // The empty-element form counts as an empty name. Character references are decoded before the
    // check, so &#13;&#10; is seen as a real line break and is then logged as \x0d\x0a. Each
    // refusal stays on one line of the log.
    EXPECT_EQ(log, Strings({refused + "../../../etc/passwd\": the name has a "
                                      "\"..\" component",
                            refused + "\": the name is empty",
                            refused + "/etc/passwd\": the name is absolute",
                            refused + "x\\x0d\\x0ay\": the name holds a "
                                      "control character"}));
    // This holds for both kinds of element: a refused name neither overwrites an earlier good one
    // nor enters a list.
    EXPECT_EQ(e.names(job), Strings({"good"}));
  }

  // An overlong name is logged by its start only.
  VBOX_JOB job;
  Strings log;
  ASSERT_EQ(parse_body(job,
                       "<trickle_trigger_file>" + std::string(300, 'n') +
                           "</trickle_trigger_file>",
                       &log),
            0);
  // Of the 300 bytes the log quotes the first 64 and adds "...", while the reason still names the
  // true limit of 255.
  EXPECT_EQ(log, Strings({"VBOX_JOB::parse(): refused trickle_trigger_file \"" +
                          std::string(64, 'n') +
                          "...\": the name is longer than 255 bytes"}));
  EXPECT_TRUE(job.trickle_trigger_files.empty());
}

// When the first thing in the input is not the expected root tag, parse() fails before it changes
// any field.
TEST(VboxJob, FilesThatAreNotAJobDescription) {
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"empty", ""},
      {"another root", "<vbox_checkpoint></vbox_checkpoint>"},
      {"text first", "vbox_job"},
      {"binary", std::string("\x01\xff<\x80>", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_JOB job;
    LOG_CAPTURE capture;
    EXPECT_EQ(parse_text(job, c.xml), ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
    // The error code is the only report in this case; the log stays empty, so a caller that wants
    // a message has to write one.
    EXPECT_TRUE(capture.messages().empty());
    expect_defaults(job);
  }
}

// Unlike a wrong root, a break after the root leaves a partly filled record together with the
// error. A caller must go by the return value, not by whether fields are set.
TEST(VboxJob, CutShortOrOverlongKeepsWhatWasRead) {
  // Every row has a complete os_name before the place where it breaks, so that there is something
  // to keep. The last row does have its end tag, but the item of 5000 characters before it ends
  // the parse.
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"no end tag", "<vbox_job><os_name>Linux</os_name>"},
      {"cut inside an element", "<vbox_job><os_name>Linux</os_name><job_dur"},
      {"cut inside a rule",
       "<vbox_job><os_name>Linux</os_name><port_forward><host_port>1"},
      {"ends in text", "<vbox_job><os_name>Linux</os_name>trailing"},
      {"an item too long for the parser",
       "<vbox_job><os_name>Linux</os_name><" + std::string(5000, 'a') +
           "></vbox_job>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_JOB job;
    // Takes up whatever these parses log; the messages are not compared here.
    LOG_CAPTURE capture;
    EXPECT_EQ(parse_text(job, c.xml), ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
    EXPECT_EQ(job.os_name, "Linux");
  }
}

// The parse() without arguments opens vbox_job.xml by a relative name, so each test runs with a
// new temporary directory as its working directory.
class VboxJobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vboxjob_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Has to be read before the change of directory, since TearDown() returns to it.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The working directory belongs to the whole process. Going back first keeps the later tests
    // from running in a directory that the next line deletes.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(VboxJobFileTest, ReadsTheSlotsJobFile) {
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before parse() opens it. The XML declaration before the root must be accepted.
  std::ofstream("vbox_job.xml")
      << "<?xml version=\"1.0\"?>\n<vbox_job>\n  <os_name>Ubuntu_64</os_name>\n"
         "  <enable_floppyio/>\n</vbox_job>\n";
  VBOX_JOB job;
  EXPECT_EQ(job.parse(), 0);
  EXPECT_EQ(job.os_name, "Ubuntu_64");
  EXPECT_TRUE(job.enable_floppyio);
}

TEST_F(VboxJobFileTest, FollowsASoftLinkFile) {
  // Makes both levels, since opening an output file does not create missing directories.
  std::filesystem::create_directories("projects/proj");
  std::ofstream("projects/proj/job_1.xml")
      << "<vbox_job><os_name>Linked</os_name></vbox_job>";
  // The job file holds no root here, only a link element with a path relative to the working
  // directory. parse() has to read the target in its place.
  std::ofstream("vbox_job.xml")
      << "<soft_link>projects/proj/job_1.xml</soft_link>\n";
  VBOX_JOB job;
  EXPECT_EQ(job.parse(), 0);
  EXPECT_EQ(job.os_name, "Linked");

  // A link to a file that is not there names that file in the log.
  std::filesystem::remove("projects/proj/job_1.xml");
  // Begun only now, so that it holds the messages of the second parse alone.
  LOG_CAPTURE capture;
  EXPECT_EQ(job.parse(), ERR_FOPEN);
  // The link file itself still exists. The message has to name the target, as that is the file
  // that could not be opened.
  EXPECT_EQ(capture.messages(),
            Strings({"VBOX_JOB::parse(): can't open job file "
                     "projects/proj/job_1.xml"}));
}

TEST_F(VboxJobFileTest, AMissingJobFileIsLogged) {
  VBOX_JOB job;
  LOG_CAPTURE capture;
  // The directory is new and empty, so the open fails on the plain name, with no link involved.
  EXPECT_EQ(job.parse(), ERR_FOPEN);
  EXPECT_EQ(capture.messages(),
            Strings({"VBOX_JOB::parse(): can't open job file vbox_job.xml"}));
}

}  // namespace
