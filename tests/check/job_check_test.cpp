// SPDX-License-Identifier: LGPL-3.0-or-later
#include "check/job_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/init_data.h"
#include "check/job_elements.h"
#include "check/vm_commands.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "tests/lib/temp_dir.h"

namespace {

// A job that uses every element, each with a value orvane takes.
const char kCleanJob[] =
    "<vbox_job>\n"
    "  <os_name>Linux26_64</os_name>\n"
    "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
    "  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>\n"
    "  <memory_size_mb>2048</memory_size_mb>\n"
    "  <job_duration>86400</job_duration>\n"
    "  <minimum_checkpoint_interval>1800</minimum_checkpoint_interval>\n"
    "  <minimum_heartbeat_interval>1200</minimum_heartbeat_interval>\n"
    "  <fraction_done_filename>progress</fraction_done_filename>\n"
    "  <heartbeat_filename>heartbeat</heartbeat_filename>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
    "  <enable_cern_dataformat>0</enable_cern_dataformat>\n"
    "  <enable_network/>\n"
    "  <network_bridged_mode>0</network_bridged_mode>\n"
    "  <enable_shared_directory/>\n"
    "  <enable_scratch_directory/>\n"
    "  <enable_floppyio/>\n"
    "  <enable_cache_disk>0</enable_cache_disk>\n"
    "  <enable_isocontextualization>0</enable_isocontextualization>\n"
    "  <enable_remotedesktop/>\n"
    "  <enable_prel>0</enable_prel>\n"
    "  <enable_screenshots_on_error/>\n"
    "  <enable_graphics_support/>\n"
    "  <enable_vm_savestate_usage/>\n"
    "  <disable_automatic_checkpoints>0</disable_automatic_checkpoints>\n"
    "  <boot_iso>0</boot_iso>\n"
    "  <pf_guest_port>80</pf_guest_port>\n"
    "  <copy_to_shared>input.dat</copy_to_shared>\n"
    "  <copy_cmdline_to_shared/>\n"
    "  <trickle_trigger_file>trickle</trickle_trigger_file>\n"
    "  <intermediate_upload_file>result_1.tgz</intermediate_upload_file>\n"
    // 1024, the first port any user may listen on, is not privileged.
    "  <port_forward>\n"
    "    <host_port>1024</host_port><guest_port>22</guest_port>\n"
    "    <nports>2</nports><is_remote>0</is_remote>\n"
    "  </port_forward>\n"
    "</vbox_job>\n";

// A small job; `extra` goes inside vbox_job.
std::string job_with(const std::string& extra) {
  return "<vbox_job><os_name>Linux26</os_name>"
         "<memory_size_mb>512</memory_size_mb>" +
         extra + "</vbox_job>";
}

// Flattens the findings to "subject: text", the form in which the tables and tests below write
// what they expect. Line and column are left out here; the test of places builds its own strings.
std::vector<std::string> lines(const JOB_CHECK_RESULT& r) {
  std::vector<std::string> out;
  for (const JOB_FINDING& f : r.findings) out.push_back(f.subject + ": " + f.text);
  return out;
}

// One indented line per entry. It serves as failure output, and as a single string to search when
// the order of the findings does not matter.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += "  " + l + "\n";
  return s;
}

// Fixture for tests that call the checker in-process. GoogleTest builds a new object for each
// test, so a test may remove the disk image or leave files behind without disturbing the next one.
class JobCheckTest : public testing::Test {
 protected:
  // Puts the files a job refers to beside the job file, so that a missing file is reported only
  // where a test arranges it: vm_image.vdi is the disk, and input.dat is what kCleanJob copies to
  // the shared directory. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(write_file(dir_ / "vm_image.vdi", "disk"));
    ASSERT_TRUE(write_file(dir_ / "input.dat", "input"));
  }

  // Writes `job` as vbox_job.xml, replacing the one from an earlier call, and returns the
  // checker's status: 0 for no findings, 1 for findings, 2 when a file can't be used. An empty
  // `init_data` means there is no host to compare with. The write is checked with EXPECT because
  // ASSERT needs a function that returns void.
  int check(const std::string& job, const std::string& init_data = "") {
    EXPECT_TRUE(write_file(dir_ / "vbox_job.xml", job));
    return check_job_file(dir_ / "vbox_job.xml", init_data, result_);
  }

  TempDir dir_;
  // Handed to the checker again on each call, so a test must look at it before its next check.
  JOB_CHECK_RESULT result_;
};

// The flags set to 0 matter: isocontextualization switched on would ask for an ISO image, which
// the fixture does not write. The single port_forward with nports 2 becomes two entries in
// port_forwards, and pf_guest_port adds none to that list.
TEST_F(JobCheckTest, JobUsingEveryElementWellIsClean) {
  EXPECT_EQ(check(kCleanJob), 0) << joined(lines(result_));
  EXPECT_TRUE(result_.findings.empty());
  EXPECT_EQ(result_.job.port_forwards.size(), 2u);
}

// A row of the table below: a fragment for job_with and the finding it must lead to.
struct BROKEN_JOB {
  // Names the row in a failure message; it has no part in the check.
  const char* what;
  const char* elements;  // inside vbox_job, after os_name and memory
  const char* finding;   // "subject: " and a part of the text
};

// Rows about ports or shared files also carry enable_network or enable_shared_directory, since
// without them the job gets a finding about the missing switch as well. Numbers sit at the limits:
// from host port 65534 a range of 5 has room for 65534 and 65535, hence 2 rules; 1000 and 100
// ports make 1100, above the cap of 1024; 1023 is the last privileged port. A row that repeats
// os_name or memory_size_mb overrides job_with's own value, because the last value is kept.
const BROKEN_JOB kBrokenJobs[] = {
    {"misspelt element", "<job_duraton>3600</job_duraton>",
     "job_duraton: unknown element, ignored by orvane; did you mean "
     "job_duration?"},
    {"unknown element nothing like a known one",
     "<colour>blue</colour>", "colour: unknown element, ignored by orvane"},
    {"real that is not a number",
     "<minimum_checkpoint_interval>often</minimum_checkpoint_interval>",
     "minimum_checkpoint_interval: 'often' is not a number; orvane ignores "
     "it and keeps 600"},
    {"nan", "<job_duration>nan</job_duration>",
     "job_duration: 'nan' is not a finite number"},
    {"real out of range", "<job_duration>1e30</job_duration>",
     "job_duration: '1e30' is out of range"},
    {"empty real reads as 0", "<job_duration></job_duration>",
     "job_duration: is empty and reads as 0"},
    {"negative duration", "<job_duration>-5</job_duration>",
     "job_duration: -5 is negative"},
    {"flag written as true", "<enable_graphics_support>true</enable_graphics_support>",
     "enable_graphics_support: 'true' is not a flag"},
    {"integer beyond int", "<enable_network/><pf_guest_port>99999999999</pf_guest_port>",
     "pf_guest_port: '99999999999' is not an integer in range"},
    {"port beyond 65535", "<enable_network/><pf_guest_port>70000</pf_guest_port>",
     "pf_guest_port: port 70000 is not a TCP port"},
    {"host port in the job file", "<pf_host_port>8080</pf_host_port>",
     "pf_host_port: has no effect"},
    {"repeated single value", "<os_name>Windows</os_name>",
     "os_name: given more than once; orvane keeps the last value"},
    {"stray text", "loose words", "vbox_job: stray text 'loose words'"},
    {"range cut at the last port",
     "<enable_network/><port_forward><host_port>65534</host_port>"
     "<guest_port>22</guest_port><nports>5</nports></port_forward>",
     "port_forward: the range of 5 ports from host port 65534 to guest port "
     "22 is cut after 2 rules"},
    {"range past the job's cap",
     "<enable_network/><port_forward><host_port>2000</host_port>"
     "<guest_port>2000</guest_port><nports>5000</nports></port_forward>",
     "port_forward: the range of 5000 ports is cut after 1024 rules: orvane "
     "forwards at most 1024 ports in a job"},
    {"ranges past the job's cap together",
     "<enable_network/><port_forward><host_port>2000</host_port>"
     "<guest_port>2000</guest_port><nports>1000</nports></port_forward>"
     "<port_forward><host_port>5000</host_port><guest_port>5000</guest_port>"
     "<nports>100</nports></port_forward>",
     "port_forward: the job asks for 1100 forwarded ports; orvane forwards at "
     "most 1024"},
    {"negative range", "<enable_network/><port_forward><host_port>8000</host_port>"
     "<guest_port>22</guest_port><nports>-3</nports></port_forward>",
     "port_forward: nports -3 is negative; orvane adds no rule"},
    {"rule without guest port",
     "<enable_network/><port_forward><host_port>8000</host_port></port_forward>",
     "port_forward: has no guest_port"},
    {"misspelt rule child",
     "<enable_network/><port_forward><host_prot>8000</host_prot>"
     "<guest_port>22</guest_port></port_forward>",
     "host_prot: unknown element in port_forward, ignored by orvane; did you "
     "mean host_port?"},
    {"rule port not a number",
     "<enable_network/><port_forward><host_port>web</host_port>"
     "<guest_port>22</guest_port></port_forward>",
     "port_forward: host_port 'web' is not an integer in range"},
    {"privileged host port",
     "<enable_network/><port_forward><host_port>80</host_port>"
     "<guest_port>80</guest_port></port_forward>",
     "port_forward: host port 80 is below 1024"},
    {"last privileged host port",
     "<enable_network/><port_forward><host_port>1023</host_port>"
     "<guest_port>80</guest_port></port_forward>",
     "port_forward: host port 1023 is below 1024"},
    {"host port twice",
     "<enable_network/><port_forward><host_port>8000</host_port>"
     "<guest_port>22</guest_port></port_forward><port_forward><host_port>"
     "8000</host_port><guest_port>23</guest_port></port_forward>",
     "port_forward: host port 8000 is forwarded more than once"},
    {"absolute name", "<enable_shared_directory/>"
     "<copy_to_shared>/etc/passwd</copy_to_shared>",
     "copy_to_shared: '/etc/passwd' is absolute; orvane refuses it"},
    {"name leaving the shared directory",
     "<enable_shared_directory/><heartbeat_filename>../hb</heartbeat_filename>",
     "heartbeat_filename: '../hb' has a \"..\" component"},
    {"overlong name", "<enable_shared_directory/><intermediate_upload_file>"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "</intermediate_upload_file>",
     "intermediate_upload_file: 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' "
     "is longer than 255 bytes"},
    {"copied file missing", "<enable_shared_directory/>"
     "<copy_to_shared>missing.dat</copy_to_shared>",
     "copy_to_shared: 'missing.dat' is not beside the job file"},
    {"ISO missing", "<enable_isocontextualization/>",
     "enable_isocontextualization: the ISO image vm_isocontext.iso is not "
     "beside the job file"},
    {"attribute on a value element", "<job_duration unit=\"h\">2</job_duration>",
     "job_duration: the attribute 'unit=\"h\"' is ignored: orvane reads only "
     "the element's value"},
    {"attribute with a slash", "<job_duration unit=\"s/h\">2</job_duration>",
     "job_duration: the attribute 'unit=\"s/h\"' has a \"/\" in its value"},
    {"range of no ports", "<enable_network/><port_forward><host_port>8000</host_port>"
     "<guest_port>22</guest_port><nports>0</nports></port_forward>",
     "port_forward: nports 0 still forwards one port"},
    {"OS type VirtualBox does not know", "<os_name>Linux26_46</os_name>",
     "os_name: 'Linux26_46' is not a guest OS type VirtualBox knows (VBoxManage "
     "list ostypes): VirtualBox 5 refuses to create the VM, later ones make it "
     "an unknown OS; did you mean Linux26_64?"},
    {"no memory", "<memory_size_mb>0</memory_size_mb>",
     "memory_size_mb: 0 MB: a VM needs memory; the job fails before the VM starts"},
    {"CPUs in the job file", "<vm_cpus>4</vm_cpus>",
     "vm_cpus: unknown element, ignored by orvane; the job file does not set the "
     "VM's CPUs: orvane gives the VM the CPUs the client gives the task"},
    {"port forwards with networking off",
     "<port_forward><host_port>8000</host_port><guest_port>22</guest_port>"
     "</port_forward>",
     "port_forward: forwards nothing: orvane sets up port forwards only with "
     "enable_network"},
    {"web port with networking off", "<pf_guest_port>80</pf_guest_port>",
     "pf_guest_port: forwards nothing"},
    {"heartbeat without shared directory",
     "<heartbeat_filename>hb</heartbeat_filename>",
     "heartbeat_filename: needs enable_shared_directory"},
    {"scratch without shared directory", "<enable_scratch_directory/>",
     "enable_scratch_directory: needs enable_shared_directory"},
    {"cache disk without ISO", "<enable_cache_disk/>",
     "enable_cache_disk: has no effect without enable_isocontextualization"},
    {"bridged without network", "<network_bridged_mode/>",
     "network_bridged_mode: has no effect without enable_network"},
    {"unknown storage bus",
     "<vm_disk_controller_type>floppydisk</vm_disk_controller_type>",
     "vm_disk_controller_type: 'floppydisk' is not a VirtualBox storage bus"},
    {"element nested in an unknown one still counts",
     "<settings><enable_network>yes</enable_network></settings>",
     "enable_network: 'yes' is not a flag"},
};

// Asks that the wanted finding is among those reported, not that it is the sole one. The row with
// 0 MB, for instance, also gives memory_size_mb a second time, after the 512 of job_with.
TEST_F(JobCheckTest, EachBrokenJobIsCaught) {
  for (const BROKEN_JOB& c : kBrokenJobs) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
    EXPECT_EQ(check(job_with(c.elements)), 1);
    std::vector<std::string> found = lines(result_);
    bool caught = false;
    for (const std::string& l : found) {
      // The wanted text must start the line, which ties it to its subject; the message may go on
      // after it. "pf_host_port: has no effect" is matched this way, without the table repeating
      // the full explanation.
      if (l.find(c.finding) == 0) caught = true;
    }
    EXPECT_TRUE(caught) << "wanted: " << c.finding << "\nfound:\n"
                        << joined(found);
  }
}

// Each finding tells where, in the order of the file; the file-level ones
// come last, with no place.
TEST_F(JobCheckTest, FindingsGiveTheirLineAndColumn) {
  // SetUp wrote the image; taking it away produces a finding about a file, which has no place in
  // the job's text.
  ASSERT_EQ(remove((dir_ / "vm_image.vdi").c_str()), 0);
  EXPECT_EQ(check("<vbox_job>\n"
                  "  <os_name>Linux26</os_name>\n"
                  "  <memory_size_mb unit=\"a/b\">2</memory_size_mb>\n"
                  "\t<job_duraton>5</job_duraton> <enable_network/>\n"
                  "  <port_forward><guest_port>22</guest_port>"
                  "<host_port>8000</host_port></port_forward>\n"
                  "</vbox_job>\n"),
            1);
  // Comparing the whole list checks the order and the absence of further findings along with the
  // places.
  std::vector<std::string> found;
  for (const JOB_FINDING& f : result_.findings) {
    found.push_back(std::to_string(f.line) + ":" + std::to_string(f.column) +
                    " " + f.subject);
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "3:3 memory_size_mb", "3:3 memory_size_mb",
                       "4:2 job_duraton", "0:0 vm_image.vdi"}))
      << joined(lines(result_));
  // The "/" made orvane lose the element: the job has no memory, which is
  // the second finding.
  EXPECT_EQ(result_.job.memory_size_mb, 0);
  // The prefix is exactly 26 characters long: "j.xml:3:3:" is 10, then a space, the 14 of
  // memory_size_mb and a colon. The name printed is the one passed in, not the path that was
  // checked.
  EXPECT_EQ(finding_line("j.xml", result_.findings[0]).substr(0, 26),
            "j.xml:3:3: memory_size_mb:");
}

// A "/" in an attribute of the root tag hides the root from orvane's reader:
// the error says so instead of "not a job description".
TEST_F(JobCheckTest, NamespaceOnTheRootIsTheStatedCause) {
  EXPECT_EQ(check("<?xml version=\"1.0\"?>\n<!-- a <job> -->\n"
                  "<vbox_job xmlns=\"http://example.org/job\">\n"
                  "<os_name>Linux26</os_name></vbox_job>\n"),
            2);
  // The search starts at the file name, so the temporary directory in front of it does not matter.
  EXPECT_NE(result_.error.find("vbox_job.xml:3:1: the root tag <vbox_job> has the "
                               "attribute 'xmlns=\"http://example.org/job\"' with "
                               "a \"/\" in its value"),
            std::string::npos)
      << result_.error;
  // The message has to give the remedy as well as the cause.
  EXPECT_NE(result_.error.find("remove the attribute"), std::string::npos);
}

// Uses a bare root instead of job_with, which would supply the very elements that have to be
// missing.
TEST_F(JobCheckTest, MissingDiskImageAndOsType) {
  ASSERT_EQ(remove((dir_ / "vm_image.vdi").c_str()), 0);
  EXPECT_EQ(check("<vbox_job></vbox_job>"), 1);
  // One string for all findings, as their order is not the point here.
  std::string found = joined(lines(result_));
  EXPECT_NE(found.find("vm_image.vdi: the disk image is not beside the job file"),
            std::string::npos)
      << found;
  EXPECT_NE(found.find("os_name: missing"), std::string::npos) << found;
  EXPECT_NE(found.find("memory_size_mb: missing or below 1"), std::string::npos)
      << found;
}

// The limit comes from the init data: 512 MB fits a host of 1024 MB, 4096 MB does not, and the
// same 4096 MB job passes when no init data is given.
TEST_F(JobCheckTest, MemoryLargerThanTheHostsInInitData) {
  APP_INIT_DATA aid;
  aid.host_info.m_nbytes = 1024.0 * 1024 * 1024;  // 1024 MB
  FILE* f = fopen((dir_ / "init_data.xml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The runtime's own writer produces the file, so the test follows its format. The file must be
  // closed before the check, or the buffered text might not be on disk when the checker reads it.
  write_init_data_file(f, aid);
  fclose(f);

  EXPECT_EQ(check(job_with(""), dir_ / "init_data.xml"), 0)
      << joined(lines(result_));
  // Written out in full because job_with already sets 512: a second memory_size_mb would add a
  // "given more than once" finding and break the count of one below.
  std::string big = "<vbox_job><os_name>Linux26</os_name>"
                    "<memory_size_mb>4096</memory_size_mb></vbox_job>";
  EXPECT_EQ(check(big, dir_ / "init_data.xml"), 1);
  // ASSERT, since taking element 0 of an empty list would be undefined.
  ASSERT_EQ(result_.findings.size(), 1u) << joined(lines(result_));
  EXPECT_EQ(lines(result_)[0],
            "memory_size_mb: 4096 MB is more than the host's memory (1024 MB "
            "in the init data)");
  // Without init data there is no host to compare with.
  EXPECT_EQ(check(big), 0);
}

// Status 2 is for input that can't be judged, as opposed to 1 for a job that was read and found
// wanting. It covers the job file and the init data alike.
TEST_F(JobCheckTest, UnreadableFilesGiveStatusTwo) {
  const struct {
    const char* what;
    const char* job;  // null: no job file at all
  } cases[] = {
      {"missing file", nullptr},
      {"not a job description", "<job><os_name>x</os_name></job>"},
      {"no end tag", "<vbox_job><os_name>Linux26</os_name>"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears away the previous row's file, so that a row with a null job really has none. On the
    // first row there is nothing to remove, and the result is ignored.
    remove((dir_ / "vbox_job.xml").c_str());
    if (c.job) {
      ASSERT_TRUE(write_file(dir_ / "vbox_job.xml", c.job));
    }
    // Calls the checker directly because check() would write a job file first, and the first row
    // needs it absent.
    EXPECT_EQ(check_job_file(dir_ / "vbox_job.xml", "", result_), 2);
    EXPECT_FALSE(result_.error.empty());
  }
  // A directory given in place of a job file.
  EXPECT_EQ(check_job_file(dir_.path(), "", result_), 2);
  // The job itself is good here; init data that was named but does not exist is enough for status
  // 2.
  EXPECT_EQ(check(job_with(""), dir_ / "no_init_data.xml"), 2);
}

// The table of elements must follow the parser: every element name the
// parser's source tries, and no other.
TEST(JobElementsTest, TableMatchesTheParser) {
  // Compares names taken from the parser's source text with the checker's table. An element added
  // to one and not the other fails the test, in either direction.
  std::string source = read_all(ORVANE_SOURCE_DIR "/orvane/vboxjob.cpp");
  // The search is for the exact start of the definition. If the signature changes, the ASSERT
  // below stops the test, and this string has to follow.
  size_t start = source.find("int VBOX_JOB::parse(MIOFILE&");
  ASSERT_NE(start, std::string::npos);
  // The first closing brace at the start of a line ends the function. This relies on the source's
  // layout, with inner braces indented.
  size_t end = source.find("\n}\n", start);
  std::string body = source.substr(start, end - start);
  // Matches three ways of naming an element: a parse_ function given xp and the name, a parse_
  // method of xp given the name, and match_tag. The name may stand on the next line, since \s*
  // also takes line breaks. Names are lower-case letters and underscores; a parser that uses
  // another form of call or a digit in a name needs this pattern widened.
  std::regex name_use(
      R"re((?:parse_\w+\(\s*xp,\s*|xp\.parse_\w+\(|match_tag\()\s*"([a-z_]+)")re");
  // A set, so a name the parser tries in several places counts once and the order of the source
  // does not matter.
  std::set<std::string> in_parser;
  // The iterators point into `body` and at `name_use`, so both must be named variables that
  // outlive the loop.
  for (std::sregex_iterator it(body.begin(), body.end(), name_use), stop;
       it != stop; ++it) {
    in_parser.insert((*it)[1]);
  }
  in_parser.erase("vbox_job");  // the root, from parse_start
  std::set<std::string> in_table;
  for (const JOB_ELEMENT& e : job_elements()) in_table.insert(e.name);
  EXPECT_EQ(in_table, in_parser);
}

// The limit allows more than a single slip: heartbeat_file is four letters short of
// heartbeat_filename and is still matched. An empty string means that nothing is near enough to
// suggest.
TEST(NearestNameTest, SuggestsOnlyLikelyMisspellings) {
  std::vector<std::string> known = {"job_duration", "heartbeat_filename",
                                    "host_port"};
  EXPECT_EQ(nearest_name("job_duraton", known), "job_duration");
  EXPECT_EQ(nearest_name("heartbeat_file", known), "heartbeat_filename");
  EXPECT_EQ(nearest_name("hostport", known), "host_port");
  EXPECT_EQ(nearest_name("colour", known), "");
}

// The command: its output lines and exit statuses.
TEST(OrvaneCheckCommandTest, PrintsOneLinePerFindingAndExitsByResult) {
  // Runs the built program through the shell, so argument handling, output and exit status are
  // tested together, which the in-process tests can't do.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string bin = std::string(ORVANE_BINARY_DIR) + "/check/orvane-check";
  // Returns the exit status and leaves standard output in `out`; error output is discarded. If
  // popen fails or the program dies from a signal, the result is -1, which matches none of the
  // expected statuses.
  auto run = [&](const std::string& args, std::string& out) {
    // The program's path is quoted here; callers quote the file names in `args` themselves.
    std::string cmd = "'" + bin + "' " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    out.clear();
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    // pclose waits for the program and yields a wait status, not the exit code, hence the macros
    // on the next line.
    int status = p ? pclose(p) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  const std::string job = dir / "vbox_job.xml";
  ASSERT_TRUE(write_file(dir / "vm_image.vdi", "disk"));

  ASSERT_TRUE(write_file(job, job_with("")));
  EXPECT_EQ(run("'" + job + "'", out), 0);
  EXPECT_EQ(out, job + ": no problems found\n");

  const std::string bad = dir / "bad.xml";
  ASSERT_TRUE(write_file(bad, job_with("<job_duraton>1</job_duraton>")));
  EXPECT_EQ(run("'" + bad + "'", out), 1);
  // Column 73 follows the 72 characters that job_with puts before the fragment.
  EXPECT_EQ(out, bad + ":1:73: job_duraton: unknown element, ignored by orvane; "
                       "did you mean job_duration?\n");
  // Several files: each speaks for itself, the worst status counts.
  EXPECT_EQ(run("'" + job + "' '" + bad + "'", out), 1);
  // Position 0 means the output begins with the good file's line and goes straight on to the bad
  // one's, in the order of the arguments.
  EXPECT_EQ(out.find(job + ": no problems found\n" + bad + ":1:73: job_duraton"), 0u)
      << out;
  // Status 2 wins over the good file's 0, yet that file's line is still printed. The complaint
  // about none.xml does not appear on standard output. The / binds tighter than +, so the path is
  // put together before the quotes are added.
  EXPECT_EQ(run("'" + job + "' '" + dir / "none.xml" + "'", out), 2);
  EXPECT_EQ(out, job + ": no problems found\n");

  EXPECT_EQ(run("'" + dir / "none.xml" + "'", out), 2);
  // Wrong usage counts as 2 as well: no file at all, and below it an option without its value.
  EXPECT_EQ(run("", out), 2);
  EXPECT_EQ(run("--init-data", out), 2);
}

// Every job shipped in examples/ passes the checker.
TEST(ExampleJobsTest, AreClean) {
  // Finds the jobs at run time, so a new example is covered without touching this test.
  const std::string root = ORVANE_SOURCE_DIR "/examples";
  std::string cmd = "find '" + root + "' -name vbox_job.xml 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> jobs;
  char buf[1024];
  while (fgets(buf, sizeof(buf), p)) {
    std::string path = buf;
    // fgets keeps the line break, which would otherwise become part of the file name.
    if (!path.empty() && path.back() == '\n') path.pop_back();
    jobs.push_back(path);
  }
  pclose(p);
  // With no jobs the loop below would pass without checking anything; a skip makes that visible.
  if (jobs.empty()) GTEST_SKIP() << "no examples/ jobs";
  for (const std::string& job : jobs) {
    SCOPED_TRACE(job);
    JOB_CHECK_RESULT result;
    // No init data is given, so an example is not measured against the memory of some host.
    EXPECT_EQ(check_job_file(job, "", result), 0) << joined(lines(result));
  }
}

}  // namespace

namespace {

// The reference describes every element the parser reads.
TEST(JobElementsTest, EveryElementIsInTheReference) {
  // Together with the comparison of table and parser above, this ties the document to the parser:
  // a new element needs a line in the table and one in the reference.
  std::string doc = read_all(ORVANE_SOURCE_DIR "/doc/job_description.md");
  // Stops early when the text is empty, instead of failing once for every element.
  ASSERT_FALSE(doc.empty());
  for (const JOB_ELEMENT& e : job_elements()) {
    // Looks for the name in backquotes as a full table cell, so a mention in running text, or a
    // longer name that contains this one, does not count.
    EXPECT_NE(doc.find("| `" + std::string(e.name) + "` |"), std::string::npos)
        << e.name;
  }
  // The children of port_forward are kept in a list of their own and need the same check.
  for (const std::string& child : port_forward_children()) {
    EXPECT_NE(doc.find("| `" + child + "` |"), std::string::npos) << child;
  }
}

}  // namespace

namespace {

// The dry run goes through orvane's own VM-building code: the lines are
// those it runs, with the slot written as $SLOT, and nothing stays behind.
TEST(VmCommandsTest, DryRunPrintsTheLinesOfOrvanesOwnBuild) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // No disk image is written beside this job: the dry run still has to succeed and print the line
  // that attaches one. The shared directory and floppy are switched on to get their lines into the
  // output.
  ASSERT_TRUE(write_file(dir / "vbox_job.xml",
                         "<vbox_job><os_name>Linux26</os_name>"
                         "<memory_size_mb>512</memory_size_mb>"
                         "<enable_shared_directory/><enable_floppyio/></vbox_job>"));
  // These values come back in the lines checked below: ncpus 2 as "--cpus 2", and result_name,
  // hashed, as the VM's name. The memory of 512 comes from the job file instead.
  APP_INIT_DATA aid;
  aid.major_version = 7;
  aid.minor_version = 20;
  aid.ncpus = 2;
  snprintf(aid.result_name, sizeof(aid.result_name), "%s", "result_7");
  // vmx is the processor flag for Intel's hardware virtualization; with it present, the test
  // expects no line that turns hwvirtex off.
  snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", "fpu vmx");
  FILE* f = fopen((dir / "init_data.xml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  write_init_data_file(f, aid);
  fclose(f);
  // An empty directory of its own for temporary files, so the last check can tell whether the dry
  // run left something there.
  const std::string scratch = dir / "tmp";
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  const char* old_tmpdir = getenv("TMPDIR");
  // Copied to a string because the pointer from getenv may no longer be valid after setenv.
  // Afterwards old_tmpdir serves just to tell whether the variable was set.
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  const char* old_path = getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  setenv("TMPDIR", scratch.c_str(), 1);
  setenv("PATH", "/nonexistent", 1);  // no VirtualBox to ask

  VM_COMMANDS commands;
  std::string error;
  int rc = dry_run_vm_commands(dir / "vbox_job.xml", dir / "init_data.xml",
                               commands, error);
  // The environment belongs to the whole test process, so it is put back before the first ASSERT
  // on the result: an early return would leave later tests without a usable PATH.
  setenv("PATH", saved_path.c_str(), 1);
  if (old_tmpdir) setenv("TMPDIR", saved_tmpdir.c_str(), 1); else unsetenv("TMPDIR");
  // Two results are checked: `rc` with `error` for the dry run as a whole, and commands.status
  // with stop_reason for the build it went through.
  ASSERT_EQ(rc, 0) << error;
  EXPECT_EQ(commands.status, 0) << commands.stop_reason;
  // With PATH pointing nowhere there is no VBoxManage to give its version, so one has to be
  // assumed and the result must say so.
  EXPECT_TRUE(commands.version_assumed);
  // Each line gets a line break, which lets the wanted texts below end in one and so check that
  // nothing follows on that line.
  std::string all;
  for (const std::string& l : commands.lines) all += l + "\n";
  // The VM's name is "tavri_" and the first 16 hex digits of the MD5 of result_name, inside the
  // quotes it has on the command line.
  const std::string vm = "\"tavri_" + md5_string(std::string("result_7")).substr(0, 16) + "\"";
  // The wanted texts must match to the character, including the space before the line break after
  // 512 and after 2. Each is searched for on its own, so their order is not tested.
  for (const std::string& want : std::vector<std::string>{
           "VBoxManage -q createvm --name " + vm + " --basefolder \"$SLOT\" --ostype \"Linux26\" --register\n",
           "VBoxManage -q modifyvm " + vm + " --memory 512 \n",
           "VBoxManage -q modifyvm " + vm + " --cpus 2 \n",
           "--medium \"$SLOT/vm_image.vdi\"",
           "--medium \"$SLOT/vm_floppy_0.img\"",
           "VBoxManage -q sharedfolder add " + vm + " --name \"shared\" --hostpath \"$SLOT/shared\"\n"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\nin:\n" << all;
  }
  // Asking for the version is not part of building the VM and must not show up among the lines.
  EXPECT_EQ(all.find("--version"), std::string::npos);
  EXPECT_EQ(all.find("--hwvirtex off"), std::string::npos);
  EXPECT_TRUE(is_dir_empty(scratch.c_str()));
}

}  // namespace
