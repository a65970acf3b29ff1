// SPDX-License-Identifier: LGPL-3.0-or-later
#include "api/init_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/error_numbers.h"

namespace {

// A temporary stream holding `text`, positioned at its start.
FILE* file_with(const std::string& text) {
  FILE* f = tmpfile();
  // The size is passed explicitly, so NUL bytes inside the text reach the stream as well.
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return f;
}

// Couples the return code with the log, because a parse can succeed and still report something.
struct PARSE_RESULT {
  int retval;
  std::string log;  // what the parse wrote to standard error
};

// Parses into the caller's record without resetting it first, so the tests can check that the
// parser itself clears old values. Standard error is captured only around the call, which keeps
// other output out of the log.
PARSE_RESULT parse(const std::string& doc, APP_INIT_DATA& aid) {
  FILE* f = file_with(doc);
  testing::internal::CaptureStderr();
  int retval = parse_init_data_file(f, aid);
  std::string log = testing::internal::GetCapturedStderr();
  fclose(f);
  return {retval, log};
}

// Returns the whole output of the writer as a string, so a test can search it, change it or parse
// it again.
std::string written(APP_INIT_DATA& aid) {
  FILE* f = tmpfile();
  EXPECT_EQ(write_init_data_file(f, aid), 0);
  std::string s;
  // A stream must be repositioned between writing and reading; this also goes back to the first
  // byte.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// The body supplies its own final newline: doc("<slot>1</slot>\n") puts the end tag on a line of
// its own.
std::string doc(const std::string& body) {
  return "<app_init_data>\n" + body + "</app_init_data>\n";
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(InitData, StartAndEndTagAloneGiveTheDefaults) {
  for (const char* text : {"<app_init_data>\n</app_init_data>\n",
                           "<?xml version=\"1.0\"?>\n<app_init_data></app_init_data>"}) {
    SCOPED_TRACE(text);
    APP_INIT_DATA aid;
    // A leftover value that the parse has to clear, since the document has no slot element.
    aid.slot = 9;
    PARSE_RESULT r = parse(text, aid);
    EXPECT_EQ(r.retval, 0);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.fraction_done_start, 0);
    // Not every default is zero: this one is 1, both GPU indexes are -1 and the CPU limit is 100,
    // so zeroing the record would not be enough.
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.user_name, "");
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 100);
    EXPECT_STREQ(aid.host_info.p_features, "");
  }
}

// The start tag has to come first, apart from an XML declaration. Text ahead of it, another root
// element and empty input all fail alike.
TEST(InitData, MissingStartTagFails) {
  for (const char* text : {"hello <app_init_data></app_init_data>",
                           "<init_data></init_data>", ""}) {
    SCOPED_TRACE(text);
    APP_INIT_DATA aid;
    PARSE_RESULT r = parse(text, aid);
    EXPECT_EQ(r.retval, ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
    // Only this part of the line is compared, as something else is logged in front of the colon.
    EXPECT_TRUE(contains(r.log, ": no start tag in app init data\n")) << r.log;
  }
}

TEST(InitData, MissingEndTagFailsButKeepsWhatWasRead) {
  APP_INIT_DATA aid;
  PARSE_RESULT r = parse("<app_init_data>\n<slot>3</slot>\n", aid);
  EXPECT_EQ(r.retval, ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
  EXPECT_TRUE(contains(r.log, ": parse_init_data_file: no end tag\n")) << r.log;
  // The failure is found only at the end of input, after the slot had been stored, so callers can
  // see a partly filled record.
  EXPECT_EQ(aid.slot, 3);
}

// Covers a word for a number, an overlong text, a number that isn't finite, one beyond the range
// of double, and a word for a boolean. Each leaves the parse successful, and the good hostid at
// the end proves that reading went on.
TEST(InitData, BadValuesAreSkippedAndReadingGoesOn) {
  APP_INIT_DATA aid;
  const std::string long_name(300, 'n');
  PARSE_RESULT r = parse(doc("<slot>abc</slot>\n"
                             "<app_name>" + long_name + "</app_name>\n"
                             "<ncpus>nan</ncpus>\n"
                             "<checkpoint_period>1e999</checkpoint_period>\n"
                             "<using_sandbox>true</using_sandbox>\n"
                             "<hostid>7</hostid>\n"), aid);
  EXPECT_EQ(r.retval, 0);
  EXPECT_EQ(aid.slot, 0);
  // Asks only that the text ends inside its array, whether the long name was cut or dropped.
  EXPECT_LT(std::strlen(aid.app_name), sizeof aid.app_name);
  EXPECT_EQ(aid.ncpus, 0);
  EXPECT_EQ(aid.checkpoint_period, 0);
  EXPECT_FALSE(aid.using_sandbox);
  EXPECT_EQ(aid.hostid, 7);
}

TEST(InitData, StrayTextIsReportedAndUnknownElementsSkippedSilently) {
  APP_INIT_DATA aid;
  PARSE_RESULT r = parse(doc("stray words\n<slot>1</slot>\n"), aid);
  EXPECT_EQ(r.retval, 0);
  EXPECT_TRUE(contains(r.log, ": unexpected text in init_data.xml: stray words\n"))
      << r.log;
  EXPECT_EQ(aid.slot, 1);

  // The unknown element is skipped with everything nested in it, so its inner slot of 8 must not
  // reach the record. A slot of 0 also shows that the 1 from the first parse was cleared.
  r = parse(doc("<app_file>vm_image.vdi</app_file>\n"
                "<future><slot>8</slot><deeper><x/></deeper></future>\n"
                "<flag/>\n<hostid>4</hostid>\n"), aid);
  EXPECT_EQ(r.retval, 0);
  EXPECT_EQ(r.log, "");
  EXPECT_TRUE(aid.app_files.empty());
  EXPECT_EQ(aid.slot, 0);
  EXPECT_EQ(aid.hostid, 4);
}

// The first decoding turns &amp;amp; into &amp; and the second turns that into a plain ampersand.
// Only the user and team names get the second pass.
TEST(InitData, UserAndTeamNamesAreDecodedTwice) {
  APP_INIT_DATA aid;
  ASSERT_EQ(parse(doc("<user_name>Tom &amp;amp; Jerry</user_name>\n"
                      "<team_name>a&amp;lt;b</team_name>\n"
                      "<wu_name>w&amp;amp;1</wu_name>\n"), aid).retval, 0);
  EXPECT_STREQ(aid.user_name, "Tom & Jerry");
  EXPECT_STREQ(aid.team_name, "a<b");
  EXPECT_STREQ(aid.wu_name, "w&amp;1");  // other texts are decoded once
}

// A boolean written as a start tag directly followed by its end tag is not
// a boolean, but it must not take the rest of the file with it.
TEST(InitData, EmptyBooleanElementDoesNotSwallowTheRest) {
  APP_INIT_DATA aid;
  aid.using_sandbox = true;
  PARSE_RESULT r = parse(doc("<using_sandbox></using_sandbox>\n"
                             "<slot>5</slot>\n"
                             "<vbox_window/>\n"
                             "<global_preferences>\n"
                             "   <run_on_batteries></run_on_batteries>\n"
                             "   <cpu_usage_limit>50</cpu_usage_limit>\n"
                             "</global_preferences>\n"
                             "<host_info>\n"
                             "    <p_vm_extensions_disabled></p_vm_extensions_disabled>\n"
                             "    <p_features>VMX</p_features>\n"
                             "</host_info>\n"
                             "<hostid>6</hostid>\n"), aid);
  EXPECT_EQ(r.retval, 0) << r.log;
  EXPECT_FALSE(aid.using_sandbox);  // cleared by the parse, not set by the element
  EXPECT_EQ(aid.slot, 5);
  EXPECT_TRUE(aid.vbox_window);
  EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 50);
  // CPU features are stored in lower case, so VMX comes back as vmx.
  EXPECT_STREQ(aid.host_info.p_features, "vmx");
  EXPECT_EQ(aid.hostid, 6);
}

// The stored text is the whole element with a newline added after its start tag. Content that
// already begins with a newline therefore shows two in a row, and content on the same line as the
// tag is moved to the next one.
TEST(InitData, ProjectPreferencesAreKeptAsTheirElement) {
  struct Case {
    const char* body;
    const char* stored;
  };
  const Case cases[] = {
      {"<project_preferences>\n<color>blue</color>\n<n><a>1</a></n>\n"
       "</project_preferences>\n",
       "<project_preferences>\n\n<color>blue</color>\n<n><a>1</a></n>\n"
       "</project_preferences>\n"},
      // The end tag on the same line as the content keeps the content, and
      // what follows the end tag on that line is still read.
      {"<project_preferences><a>1</a></project_preferences><slot>4</slot>\n",
       "<project_preferences>\n<a>1</a></project_preferences>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    APP_INIT_DATA aid;
    ASSERT_EQ(parse(doc(c.body), aid).retval, 0);
    // Ends the test here on a null pointer, before the text is compared.
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.project_preferences, c.stored);

    // Written back and read again, the text stays the same, however often.
    for (int round = 0; round < 3; round++) {
      // A new record each round, so the text can only come from the file just written.
      APP_INIT_DATA again;
      const std::string text = written(aid);
      ASSERT_EQ(parse(text, again).retval, 0) << text;
      EXPECT_STREQ(again.project_preferences, c.stored);
      // Feeds the result into the next round. A writer or reader that added one newline per pass
      // would be caught here.
      aid = again;
    }
  }

  // Preferences that never close run to the end of input, which is an error and not a shortened
  // text.
  APP_INIT_DATA aid;
  EXPECT_EQ(parse("<app_init_data>\n<project_preferences>\n<a>1</a>\n", aid).retval,
            ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
}

TEST(InitData, BareProjectPreferencesAreWrappedWithoutLosingTheirLastLine) {
  APP_INIT_DATA aid;
  // Allocated with strdup, which matches the free() that the copy test uses on this field.
  aid.project_preferences = strdup("<color>red</color>");
  APP_INIT_DATA back;
  ASSERT_EQ(parse(written(aid), back).retval, 0);
  ASSERT_NE(back.project_preferences, nullptr);
  // Looks for the content alone, because the element wrapped around it is added on the way.
  EXPECT_TRUE(contains(back.project_preferences, "<color>red</color>"))
      << back.project_preferences;
}

// A bad value inside the nested preferences is stricter than one at the top level: day 7 is
// refused and the whole parse fails. The slot after it is never read and keeps its 0.
TEST(InitData, NestedPreferenceErrorsEndTheParse) {
  APP_INIT_DATA aid;
  PARSE_RESULT r = parse(doc("<global_preferences><day_prefs><day_of_week>7"
                             "</day_of_week></day_prefs></global_preferences>\n"
                             "<slot>2</slot>\n"), aid);
  EXPECT_EQ(r.retval, ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
  EXPECT_EQ(aid.slot, 0);
}

TEST(InitData, ProxyRecordIsKeptWithoutItsPasswords) {
  APP_INIT_DATA aid;
  ASSERT_EQ(parse(doc("<proxy_info>\n"
                      "    <use_http_proxy/>\n"
                      "    <http_server_name>proxy.lan</http_server_name>\n"
                      "    <http_server_port>8080</http_server_port>\n"
                      "    <http_user_name>me</http_user_name>\n"
                      "    <http_user_passwd>s3cret</http_user_passwd>\n"
                      "    <socks5_user_passwd>s3cret2</socks5_user_passwd>\n"
                      "    <odd><x>1</x></odd>\n"
                      "    <no_proxy>a&amp;b</no_proxy>\n"
                      "</proxy_info>\n<slot>9</slot>\n"), aid).retval, 0);
  EXPECT_EQ(aid.slot, 9);
  const PROXY_INFO& p = aid.proxy_info;
  // find gives null for a name that isn't in the record, so this check guards the dereference
  // below.
  ASSERT_NE(p.find("use_http_proxy"), nullptr);
  EXPECT_TRUE(p.find("use_http_proxy")->empty_element);
  EXPECT_EQ(p.find("http_server_name")->value, "proxy.lan");
  EXPECT_EQ(p.find("http_server_port")->value, "8080");
  EXPECT_EQ(p.find("no_proxy")->value, "a&b");
  // The password is dropped while reading, so it can't reach a file written from this record.
  EXPECT_EQ(p.find("http_user_passwd"), nullptr);
  // An element with children is not a plain value and is left out, without disturbing the no_proxy
  // entry after it.
  EXPECT_EQ(p.find("odd"), nullptr);

  const std::string text = written(aid);
  // This covers both passwords, since s3cret is also the beginning of s3cret2.
  EXPECT_FALSE(contains(text, "s3cret"));
  EXPECT_TRUE(contains(text, "    <use_http_proxy/>\n"));
  APP_INIT_DATA back;
  ASSERT_EQ(parse(text, back).retval, 0);
  // Equal counts show that the second pass neither lost an entry nor added one.
  EXPECT_EQ(back.proxy_info.items.size(), p.items.size());
  EXPECT_EQ(back.proxy_info.find("no_proxy")->value, "a&b");
}

// Builds a record with awkward values for the round-trip tests. Texts carry markup characters,
// quotes and entity look-alikes, and fractions such as 12.25 or 1800.125 are exact both in binary
// and in six decimals, so they can be compared with plain equality. A new field needs a value
// different from its default here and a line in expect_same, or its loss may go unnoticed.
APP_INIT_DATA filled() {
  APP_INIT_DATA a;
  a.major_version = 7;
  a.minor_version = 16;
  a.release = 3;
  a.app_version = 712;
  snprintf(a.app_name, sizeof a.app_name, "vbox <app> & \"co\" 'x'");
  snprintf(a.symstore, sizeof a.symstore, "http://sym.example.org/?a=1&b=<2>\"'");
  snprintf(a.acct_mgr_url, sizeof a.acct_mgr_url, "http://am.example.org/?a=1&b=<2>\"'");
  a.project_preferences = strdup("<project_preferences>\n\n<c>1</c>\n</project_preferences>\n");
  a.userid = 11;
  a.teamid = 12;
  a.hostid = 13;
  // Entity-like text must survive the reader's second decoding, blanks at
  // the ends its stripping, and a long UTF-8 name the field's size limit.
  std::string user = " Tom &amp; <x> ";
  // Adds a two-byte UTF-8 character 60 times. With the 15 bytes before it and the tab after it,
  // the name is 136 bytes long.
  for (int i = 0; i < 60; i++) user += "\xC3\xA9";
  user += "\t";
  snprintf(a.user_name, sizeof a.user_name, "%s", user.c_str());
  snprintf(a.team_name, sizeof a.team_name, "A&B &#65; <\"team\"> 't'");
  snprintf(a.project_dir, sizeof a.project_dir, "/var/lib/tavri/projects/p&q<r>\"s\"'");
  // A control byte and a trailing blank, which plain text in XML would not carry over reliably.
  snprintf(a.tavri_dir, sizeof a.tavri_dir, "/var/lib/tavri <data>&\"'\x01 ");
  snprintf(a.wu_name, sizeof a.wu_name, "wu_&lt;1<&>\"'");
  snprintf(a.result_name, sizeof a.result_name, "wu_1_0&<>\"'");
  snprintf(a.authenticator, sizeof a.authenticator, "0123&<>\"'cdef");
  a.slot = 4;
  a.client_pid = 4242;
  a.user_total_credit = 1234.5;
  a.user_expavg_credit = 12.25;
  a.host_total_credit = 99.125;
  a.host_expavg_credit = 3.5;
  a.resource_share_fraction = 0.75;
  a.host_info.p_ncpus = 8;
  // Every text of the nested records too (p_features is kept lower case).
  const char hostile[] = " & <x> \"q\" 'a'";
  // The list holds pointers to members and needs a single type, so a field can join it only if its
  // array has the same size as the others.
  for (auto field : {&HOST_INFO::domain_name, &HOST_INFO::ip_addr, &HOST_INFO::p_vendor,
                     &HOST_INFO::p_model, &HOST_INFO::os_name, &HOST_INFO::os_version,
                     &HOST_INFO::product_name, &HOST_INFO::virtualbox_version}) {
    snprintf(a.host_info.*field, sizeof(a.host_info.*field), "h%s", hostile);
  }
  snprintf(a.host_info.host_cpid, sizeof a.host_info.host_cpid, "cpid%s", hostile);
  // The fixed part is already lower case, so the reader's conversion leaves it alone and the
  // comparison holds.
  snprintf(a.host_info.p_features, sizeof a.host_info.p_features, "fpu vmx%s", hostile);
  a.proxy_info.items.push_back({"http_server_name", std::string("proxy") + hostile, false});
  snprintf(a.global_prefs.source_project, sizeof a.global_prefs.source_project, "p%s", hostile);
  snprintf(a.global_prefs.source_scheduler, sizeof a.global_prefs.source_scheduler, "s%s",
           hostile);
  a.global_prefs.cpu_usage_limit = 60;
  a.global_prefs.max_bytes_sec_down = 4096;
  // Sets one day only; the other days keep their defaults.
  a.global_prefs.day_prefs[3].cpu = {true, 8, 18};
  a.starting_elapsed_time = 3600.5;
  a.using_sandbox = true;
  a.vm_extensions_disabled = true;
  a.rsc_fpops_est = 1e13;
  a.rsc_fpops_bound = 1e15;
  // 2147483648 is 2 GiB, one more than a signed 32-bit integer holds, and the disk bound below is
  // 10 GiB. Passing them through an int would show.
  a.rsc_memory_bound = 2147483648.0;
  a.rsc_disk_bound = 10737418240.0;
  a.computation_deadline = 1700000000.25;
  // Both ends differ from the defaults of 0 and 1, so a range that was not written would be
  // noticed.
  a.fraction_done_start = 0.25;
  a.fraction_done_end = 0.75;
  snprintf(a.gpu_type, sizeof a.gpu_type, "NVIDIA & <AMD> \"x\" 'y'");
  a.gpu_device_num = 1;
  a.gpu_opencl_dev_index = 2;
  a.gpu_usage = 0.5;
  a.ncpus = 2;
  a.vbox_window = true;
  a.checkpoint_period = 600;
  // A negative key checks that the sign survives.
  a.shm_key = -1;
  a.wu_cpu_time = 1800.125;
  return a;
}

// Compares two records field by field and reports each difference instead of stopping at the
// first. The list is kept by hand and leaves some things out: app_files, the names of proxy
// entries and the hours of a day are not compared here.
void expect_same(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
  EXPECT_EQ(a.major_version, b.major_version);
  EXPECT_EQ(a.minor_version, b.minor_version);
  EXPECT_EQ(a.release, b.release);
  EXPECT_EQ(a.app_version, b.app_version);
  EXPECT_STREQ(a.app_name, b.app_name);
  EXPECT_STREQ(a.symstore, b.symstore);
  EXPECT_STREQ(a.acct_mgr_url, b.acct_mgr_url);
  // With a null on either side the pointers themselves are compared, which passes only if both are
  // null.
  if (a.project_preferences == nullptr || b.project_preferences == nullptr) {
    EXPECT_EQ(a.project_preferences, b.project_preferences);
  } else {
    EXPECT_STREQ(a.project_preferences, b.project_preferences);
  }
  EXPECT_EQ(a.userid, b.userid);
  EXPECT_EQ(a.teamid, b.teamid);
  EXPECT_EQ(a.hostid, b.hostid);
  EXPECT_STREQ(a.user_name, b.user_name);
  EXPECT_STREQ(a.team_name, b.team_name);
  EXPECT_STREQ(a.project_dir, b.project_dir);
  EXPECT_STREQ(a.tavri_dir, b.tavri_dir);
  EXPECT_STREQ(a.wu_name, b.wu_name);
  EXPECT_STREQ(a.result_name, b.result_name);
  EXPECT_STREQ(a.authenticator, b.authenticator);
  EXPECT_EQ(a.slot, b.slot);
  EXPECT_EQ(a.client_pid, b.client_pid);
  EXPECT_EQ(a.user_total_credit, b.user_total_credit);
  EXPECT_EQ(a.user_expavg_credit, b.user_expavg_credit);
  EXPECT_EQ(a.host_total_credit, b.host_total_credit);
  EXPECT_EQ(a.host_expavg_credit, b.host_expavg_credit);
  EXPECT_EQ(a.resource_share_fraction, b.resource_share_fraction);
  EXPECT_EQ(a.host_info.p_ncpus, b.host_info.p_ncpus);
  for (auto field : {&HOST_INFO::domain_name, &HOST_INFO::ip_addr, &HOST_INFO::p_vendor,
                     &HOST_INFO::p_model, &HOST_INFO::os_name, &HOST_INFO::os_version,
                     &HOST_INFO::product_name, &HOST_INFO::virtualbox_version}) {
    EXPECT_STREQ(a.host_info.*field, b.host_info.*field);
  }
  EXPECT_STREQ(a.host_info.host_cpid, b.host_info.host_cpid);
  EXPECT_STREQ(a.host_info.p_features, b.host_info.p_features);
  // The loop indexes both lists by the length of the first, so unequal lengths must stop here.
  // ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(a.proxy_info.items.size(), b.proxy_info.items.size());
  for (size_t i = 0; i < a.proxy_info.items.size(); i++) {
    EXPECT_EQ(a.proxy_info.items[i].value, b.proxy_info.items[i].value);
  }
  EXPECT_STREQ(a.global_prefs.source_project, b.global_prefs.source_project);
  EXPECT_STREQ(a.global_prefs.source_scheduler, b.global_prefs.source_scheduler);
  EXPECT_EQ(a.global_prefs.cpu_usage_limit, b.global_prefs.cpu_usage_limit);
  EXPECT_EQ(a.global_prefs.max_bytes_sec_down, b.global_prefs.max_bytes_sec_down);
  // Only the presence flag is compared; the hours are left to tests that compare the written text.
  EXPECT_EQ(a.global_prefs.day_prefs[3].cpu.present, b.global_prefs.day_prefs[3].cpu.present);
  EXPECT_EQ(a.starting_elapsed_time, b.starting_elapsed_time);
  EXPECT_EQ(a.using_sandbox, b.using_sandbox);
  EXPECT_EQ(a.vm_extensions_disabled, b.vm_extensions_disabled);
  EXPECT_EQ(a.rsc_fpops_est, b.rsc_fpops_est);
  EXPECT_EQ(a.rsc_fpops_bound, b.rsc_fpops_bound);
  EXPECT_EQ(a.rsc_memory_bound, b.rsc_memory_bound);
  EXPECT_EQ(a.rsc_disk_bound, b.rsc_disk_bound);
  EXPECT_EQ(a.computation_deadline, b.computation_deadline);
  EXPECT_EQ(a.fraction_done_start, b.fraction_done_start);
  EXPECT_EQ(a.fraction_done_end, b.fraction_done_end);
  EXPECT_STREQ(a.gpu_type, b.gpu_type);
  EXPECT_EQ(a.gpu_device_num, b.gpu_device_num);
  EXPECT_EQ(a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
  EXPECT_EQ(a.gpu_usage, b.gpu_usage);
  EXPECT_EQ(a.ncpus, b.ncpus);
  EXPECT_EQ(a.vbox_window, b.vbox_window);
  EXPECT_EQ(a.checkpoint_period, b.checkpoint_period);
  EXPECT_EQ(a.shm_key, b.shm_key);
  EXPECT_EQ(a.wu_cpu_time, b.wu_cpu_time);
}

TEST(InitData, WriteThenParseGivesBackEveryField) {
  APP_INIT_DATA a = filled();
  const std::string text = written(a);
  APP_INIT_DATA b;
  PARSE_RESULT r = parse(text, b);
  ASSERT_EQ(r.retval, 0) << r.log;
  EXPECT_EQ(r.log, "");
  expect_same(a, b);
  // Writing the parsed record again has to give the same bytes. This catches differences that
  // expect_same doesn't look at, such as the hours of day 3.
  EXPECT_EQ(written(b), text);  // nested records included
}

// A file is parsed from memory, a pipe as it comes: the same record either
// way, a NUL byte in the project preferences is their data (not the end of
// input), and the stream is left right after the end tag.
TEST(InitData, FileAndPipeReadAlikeAndStopAfterTheEndTag) {
  APP_INIT_DATA a = filled();
  std::string text = written(a);
  // Built with a count, because a string made from the literal "\0" would be empty and insert
  // nothing.
  text.insert(text.find("<c>1</c>"), std::string(1, '\0'));
  text += "after";

  APP_INIT_DATA from_file;
  FILE* f = file_with(text);
  ASSERT_EQ(parse_init_data_file(f, from_file), 0);
  char rest[16] = "";
  // Six bytes are left: the newline that the writer puts after the end tag and the five letters of
  // "after". The buffer starts zeroed and one byte is held back, so it stays terminated.
  EXPECT_EQ(fread(rest, 1, sizeof rest - 1, f), 6u);
  EXPECT_STREQ(rest, "\nafter");
  fclose(f);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_LT(text.size(), 60000u);  // fits the pipe: written before reading
  ASSERT_EQ(write(fds[1], text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  // Closes the only writing end, so that the reader meets the end of input after "after" instead
  // of waiting for more.
  close(fds[1]);
  APP_INIT_DATA from_pipe;
  // The stream takes over the descriptor, and the fclose below closes both.
  f = fdopen(fds[0], "r");
  ASSERT_EQ(parse_init_data_file(f, from_pipe), 0);
  memset(rest, 0, sizeof rest);
  EXPECT_EQ(fread(rest, 1, sizeof rest - 1, f), 6u);
  EXPECT_STREQ(rest, "\nafter");
  fclose(f);

  // The comparison stops at the inserted NUL, so just the start tag and the two newlines before it
  // are visible.
  EXPECT_STREQ(from_file.project_preferences, "<project_preferences>\n\n");
  expect_same(from_file, from_pipe);
  EXPECT_EQ(written(from_file), written(from_pipe));

  // A file too large to hold in memory is read as it comes.
  std::string big = written(a);
  // Inserts 3 << 20, or 3145728, characters into the preferences, which makes the document larger
  // than 3 MiB.
  big.insert(big.find("<c>1</c>"), std::string(3 << 20, 'p'));
  big += "after";
  APP_INIT_DATA from_big;
  f = file_with(big);
  ASSERT_EQ(parse_init_data_file(f, from_big), 0);
  memset(rest, 0, sizeof rest);
  EXPECT_EQ(fread(rest, 1, sizeof rest - 1, f), 6u);
  EXPECT_STREQ(rest, "\nafter");
  fclose(f);
  // The length must be the inserted characters plus the original text, so nothing was cut or
  // doubled where the input was read in pieces.
  EXPECT_EQ(strlen(from_big.project_preferences), (3u << 20) + strlen(a.project_preferences));
  EXPECT_EQ(from_big.slot, a.slot);
}

TEST(InitData, WriteLayout) {
  APP_INIT_DATA a;
  a.major_version = 7;
  a.app_files = {"vm.vdi", "a&b"};
  const std::string text = written(a);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // that pins the order of the first elements.
  EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>7</major_version>\n"
                       "<minor_version>0</minor_version>\n<release>0</release>\n"
                       "<app_version>0</app_version>\n<userid>0</userid>\n"
                       "<teamid>0</teamid>\n<hostid>0</hostid>\n"
                       "<shm_key>0</shm_key>\n<slot>0</slot>\n"
                       "<client_pid>0</client_pid>\n"
                       "<wu_cpu_time>0.000000</wu_cpu_time>\n", 0), 0u)
      << text;
  // These texts are empty or null in the record and are then left out of the file. An empty
  // gpu_type is still written, as the check below shows.
  for (const char* omitted : {"<app_name>", "<user_name>", "<team_name>",
                              "<project_dir>", "<result_name>",
                              "<project_preferences>"}) {
    EXPECT_FALSE(contains(text, omitted)) << omitted;
  }
  EXPECT_TRUE(contains(text, "<gpu_type></gpu_type>\n"));
  EXPECT_TRUE(contains(text, "<vbox_window>0</vbox_window>\n<host_info>\n"));
  // The file names come last, right before the end tag, in list order and with markup characters
  // escaped.
  EXPECT_TRUE(contains(text, "<app_file>vm.vdi</app_file>\n"
                             "<app_file>a&amp;b</app_file>\n</app_init_data>\n"));
}

TEST(InitData, CopiesOwnTheirProjectPreferences) {
  APP_INIT_DATA a = filled();
  APP_INIT_DATA b(a);
  ASSERT_NE(b.project_preferences, nullptr);
  // Each record must have its own buffer; with a shared one, freeing it through one record would
  // leave the other dangling.
  EXPECT_NE(b.project_preferences, a.project_preferences);
  expect_same(a, b);

  APP_INIT_DATA c;
  c = a;
  // An assignment that freed its old text before copying would lose it here, as source and target
  // are the same.
  c = c;  // self-assignment keeps the text
  ASSERT_NE(c.project_preferences, nullptr);
  EXPECT_STREQ(c.project_preferences, a.project_preferences);
  free(a.project_preferences);
  // Leaves no dangling pointer behind, and sets up the next case: assigning a record without
  // preferences has to clear the old text in c.
  a.project_preferences = nullptr;
  c = a;
  EXPECT_EQ(c.project_preferences, nullptr);
  EXPECT_EQ(c.app_files, a.app_files);
}

// Every prefix of a full document fails cleanly; only a prefix that holds
// the end tag parses.
TEST(InitData, TruncatedDocumentsFailCleanly) {
  APP_INIT_DATA full = filled();
  const std::string text = written(full);
  // The position just past the end tag. The text goes on after it with a newline, which the parse
  // doesn't need.
  const size_t end = text.find("</app_init_data>") + std::strlen("</app_init_data>");
  // Runs from the empty string to the whole text. At end - 1 the closing bracket is missing and
  // the parse fails; at end it succeeds.
  for (size_t n = 0; n <= text.size(); n++) {
    APP_INIT_DATA aid;
    PARSE_RESULT r = parse(text.substr(0, n), aid);
    // Stops at the first wrong length and prints it, rather than reporting every later prefix too.
    ASSERT_EQ(r.retval, n >= end ? 0 : ERR_UNEXPECTED_XML_TAG_OR_SYNTAX) << n;
  }
}

}  // namespace
