// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vboxcheckpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "tests/orvane/log_capture.h"

namespace {

using Strings = std::vector<std::string>;

// Gives each test an empty directory of its own and makes it the current one, because the
// checkpoint and port files are opened by bare name. The directory, the durable fault and the
// replaced durable calls belong to the whole process, so whatever a test changes there has to be
// undone before the next one runs. The helpers look at the result from outside the class under
// test: slurp reads a file's bytes and entries lists what is in the directory.
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vboxcheckpoint_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // A failed ASSERT leaves a test early, perhaps with a fault still set or with the calls
    // pointer aimed at a local object that is gone. Both are reset here before anything else.
    test_set_durable_fault(DURABLE_FAULT_NONE);
    test_set_durable_calls(nullptr);
    // Leave the directory before deleting it, or the process would be left with a current
    // directory that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  static std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in the slot directory.
  Strings entries() {
    Strings names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // The directory iterator gives names in no fixed order; expected lists must therefore be
    // written alphabetically.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::filesystem::path old_cwd_;
};

// Parses from memory, without a file. The caller's string outlives mf, so the buffer stays valid
// for the whole parse.
int parse_text(VBOX_CHECKPOINT& cp, const std::string& xml) {
  MIOFILE mf;
  mf.init_buf_read(xml.c_str());
  return cp.parse(mf);
}

TEST_F(CheckpointTest, UpdateWritesTheThreeFilesByteForByte) {
  VBOX_CHECKPOINT cp;
  EXPECT_EQ(cp.update(3600.5, 1234.25), 0);
  EXPECT_EQ(slurp("vbox_checkpoint.xml"),
            "<vbox_checkpoint>\n"
            "    <elapsed_time>3600.500000</elapsed_time>\n"
            "    <cpu_time>1234.250000</cpu_time>\n"
            "    <webapi_port>0</webapi_port>\n"
            "    <remote_desktop_port>0</remote_desktop_port>\n"
            "</vbox_checkpoint>\n");
  EXPECT_EQ(slurp("vbox_webapi.xml"),
            "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
  EXPECT_EQ(slurp("vbox_remote_desktop.xml"),
            "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
  // The complete listing also shows that no temporary file is left after a successful update.
  EXPECT_EQ(entries(), Strings({"vbox_checkpoint.xml", "vbox_remote_desktop.xml",
                                "vbox_webapi.xml"}));

  // Files get the mode a newly created file gets.
  mode_t mask = umask(0);
  // umask can be read only by setting it, so the old value is put back at once. With a mask of 022
  // the file must have mode 0644; a private mode such as 0600 would fail.
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat("vbox_webapi.xml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(CheckpointTest, PortFilesKeepTheirFirstPorts) {
  VBOX_CHECKPOINT cp;
  cp.webapi_port = 50001;
  cp.remote_desktop_port = 50002;
  ASSERT_EQ(cp.update(10, 5), 0);
  // The second update finds both port files in place and leaves them alone, while the checkpoint
  // is rewritten. After it, the port files say 50001 and 50002 and the checkpoint 60001 and 60002.
  cp.webapi_port = 60001;
  cp.remote_desktop_port = 60002;
  ASSERT_EQ(cp.update(20, 7), 0);
  EXPECT_EQ(slurp("vbox_webapi.xml"),
            "<webapi>\n  <host_port>50001</host_port>\n</webapi>\n");
  EXPECT_EQ(slurp("vbox_remote_desktop.xml"),
            "<remote_desktop>\n  <host_port>50002</host_port>\n"
            "</remote_desktop>\n");
  VBOX_CHECKPOINT back;
  ASSERT_EQ(back.parse(), 0);
  EXPECT_EQ(back.elapsed_time, 20);
  EXPECT_EQ(back.cpu_time, 7);
  EXPECT_EQ(back.webapi_port, 60001);
  EXPECT_EQ(back.remote_desktop_port, 60002);
}

// The snapshot's name is one more line at the end; a file without it is
// read as it always was.
TEST_F(CheckpointTest, TheSnapshotIsNamedOnALineOfItsOwn) {
  VBOX_CHECKPOINT cp;
  cp.snapshot = "tavri_34";
  ASSERT_EQ(cp.update(34.25, 3), 0);
  EXPECT_EQ(slurp("vbox_checkpoint.xml"),
            "<vbox_checkpoint>\n"
            "    <elapsed_time>34.250000</elapsed_time>\n"
            "    <cpu_time>3.000000</cpu_time>\n"
            "    <webapi_port>0</webapi_port>\n"
            "    <remote_desktop_port>0</remote_desktop_port>\n"
            "    <snapshot>tavri_34</snapshot>\n"
            "</vbox_checkpoint>\n");
  VBOX_CHECKPOINT back;
  // Set beforehand so that the check proves parse replaces an old name and does not merely fill an
  // empty one.
  back.snapshot = "stale";
  ASSERT_EQ(back.parse(), 0);
  EXPECT_EQ(back.snapshot, "tavri_34");
  EXPECT_EQ(back.elapsed_time, 34.25);

  // clear() drops the snapshot name as well, and an empty name leaves out the whole element
  // instead of writing an empty one.
  cp.clear();
  ASSERT_EQ(cp.update(1, 1), 0);
  EXPECT_EQ(slurp("vbox_checkpoint.xml").find("snapshot"), std::string::npos);
  VBOX_CHECKPOINT older;
  ASSERT_EQ(older.parse(), 0);
  EXPECT_EQ(older.snapshot, "");
}

TEST_F(CheckpointTest, RoundTrips) {
  struct Case {
    double elapsed, cpu;
    int webapi, rdp;
  } cases[] = {
      {0, 0, 0, 0},
      {86399.999999, 0.000001, 65535, 1},
      {1e9, 123456.5, 8080, 5900},
      {0.0000004, 7.25, -1, 0},  // below the written precision: reads as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    VBOX_CHECKPOINT cp;
    cp.webapi_port = c.webapi;
    cp.remote_desktop_port = c.rdp;
    ASSERT_EQ(cp.update(c.elapsed, c.cpu), 0);
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    // Times are written with six decimals, so rounding can move them by at most half of the last
    // digit, 5e-7. The smallest case, 0.0000004, is written as 0.000000 and comes back 4e-7 off,
    // just inside the limit.
    EXPECT_NEAR(back.elapsed_time, c.elapsed, 5e-7);
    EXPECT_NEAR(back.cpu_time, c.cpu, 5e-7);
    EXPECT_EQ(back.webapi_port, c.webapi);
    EXPECT_EQ(back.remote_desktop_port, c.rdp);
  }
}

TEST_F(CheckpointTest, AMissingFileIsAFirstRun) {
  VBOX_CHECKPOINT cp;
  LOG_CAPTURE capture;
  // The distinct code is how a caller tells a first run from a damaged file; nothing is logged and
  // the fields stay at zero.
  EXPECT_EQ(cp.parse(), ERR_FOPEN);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(cp.elapsed_time, 0);
  EXPECT_EQ(cp.cpu_time, 0);
  EXPECT_EQ(cp.webapi_port, 0);
  EXPECT_EQ(cp.remote_desktop_port, 0);
}

// The return code reflects only the frame: the right root element and its end tag. Unknown
// elements and bad values are logged piece by piece, and parsing goes on. Fields read before an
// error keep their values, so the file cut short returns an error yet leaves elapsed_time at
// 3600.5; callers must check the code before using the fields.
TEST(Checkpoint, ParseCases) {
  struct Case {
    const char* name;
    std::string xml;
    int rc;
    double elapsed, cpu;
    int webapi;
    Strings log;
  } cases[] = {
      {"root only", "<vbox_checkpoint></vbox_checkpoint>", 0, 0, 0, 0, {}},
      {"declaration first",
       "<?xml version=\"1.0\"?>\n<vbox_checkpoint><cpu_time>2</cpu_time>"
       "</vbox_checkpoint>",
       0, 0, 2, 0, {}},
      {"unknown element and stray text",
       "<vbox_checkpoint>junk<elapsed_time>5</elapsed_time>"
       "<disk>s1</disk></vbox_checkpoint>",
       0, 5, 0, 0,
       {"VBOX_CHECKPOINT::parse(): unexpected text junk",
        "VBOX_CHECKPOINT::parse(): unexpected text disk",
        "VBOX_CHECKPOINT::parse(): unexpected text s1",
        "VBOX_CHECKPOINT::parse(): unexpected text /disk"}},
      {"a bad value keeps the field",
       "<vbox_checkpoint><webapi_port>99999999999</webapi_port>"
       "<cpu_time>1.5x</cpu_time></vbox_checkpoint>",
       0, 0, 0, 0,
       {"VBOX_CHECKPOINT::parse(): unexpected text webapi_port",
        "VBOX_CHECKPOINT::parse(): unexpected text /webapi_port",
        "VBOX_CHECKPOINT::parse(): unexpected text cpu_time",
        "VBOX_CHECKPOINT::parse(): unexpected text /cpu_time"}},
      {"times that are not finite",
       "<vbox_checkpoint><elapsed_time>nan</elapsed_time>"
       "<cpu_time>inf</cpu_time></vbox_checkpoint>",
       0, 0, 0, 0,
       {"VBOX_CHECKPOINT::parse(): unexpected text elapsed_time",
        "VBOX_CHECKPOINT::parse(): unexpected text cpu_time"}},
      {"cut short after the elapsed time",
       "<vbox_checkpoint>\n    <elapsed_time>3600.500000</elapsed_time>\n"
       "    <cpu_time>12",
       ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 3600.5, 0, 0,
       {"VBOX_CHECKPOINT::parse(): unexpected text cpu_time"}},
      {"no end tag", "<vbox_checkpoint><webapi_port>8</webapi_port>",
       ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 0, 0, 8, {}},
      {"another root", "<vbox_job></vbox_job>",
       ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 0, 0, 0, {}},
      {"empty", "", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 0, 0, 0, {}},
      {"overlong tag",
       "<vbox_checkpoint><" + std::string(6000, 'e') + ">",
       ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_CHECKPOINT cp;
    LOG_CAPTURE capture;
    EXPECT_EQ(parse_text(cp, c.xml), c.rc);
    EXPECT_EQ(capture.messages(), c.log);
    // Exact comparison works because values such as 3600.5 have an exact binary form.
    EXPECT_EQ(cp.elapsed_time, c.elapsed);
    EXPECT_EQ(cp.cpu_time, c.cpu);
    EXPECT_EQ(cp.webapi_port, c.webapi);
    // No case sets this port, so it must keep its initial zero throughout.
    EXPECT_EQ(cp.remote_desktop_port, 0);
  }
}

// Whatever step of the replacement fails, the previous checkpoint stays in
// place whole, and nothing half-written is left beside it.
TEST_F(CheckpointTest, AFailedWriteLeavesTheOldCheckpointIntact) {
  struct Case {
    DURABLE_FAULT fault;
    int rc;
  } cases[] = {
      {DURABLE_FAULT_CREATE, ERR_FOPEN},
      {DURABLE_FAULT_WRITE, ERR_WRITE},
      {DURABLE_FAULT_SYNC, ERR_FSYNC},
      {DURABLE_FAULT_RENAME, ERR_RENAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8080;
    ASSERT_EQ(cp.update(3600, 1800), 0);
    std::string before = slurp("vbox_checkpoint.xml");
    // Makes the second update write a port file too. With all port files present only the
    // checkpoint would be written, and the fault would not be tried on a port file.
    std::filesystem::remove("vbox_remote_desktop.xml");

    // Set only after the first update, which has to succeed to provide the old checkpoint.
    test_set_durable_fault(c.fault);
    LOG_CAPTURE capture;
    EXPECT_EQ(cp.update(7200, 3600), c.rc);
    Strings log = capture.messages();
    test_set_durable_fault(DURABLE_FAULT_NONE);

    EXPECT_EQ(slurp("vbox_checkpoint.xml"), before);
    VBOX_CHECKPOINT back;
    EXPECT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 3600);
    EXPECT_EQ(back.cpu_time, 1800);
    EXPECT_EQ(back.webapi_port, 8080);
    // The missing port file could not be written either: it is still
    // missing, not empty or cut short.
    EXPECT_EQ(entries(), Strings({"vbox_checkpoint.xml", "vbox_webapi.xml"}));
    // One message for the checkpoint, which comes first, and one for the missing remote desktop
    // file. The webapi file exists, so no write is tried and no third message appears.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], std::string("VBOX_CHECKPOINT::write(): can't write "
                                  "vbox_checkpoint.xml: ") +
                          tavrierror(c.rc));
  }
}

// Replacing one named file fails; every other file is written as usual.
class FAILING_RENAME : public DURABLE_CALLS {
 public:
  explicit FAILING_RENAME(std::string name) : name_(std::move(name)) {}
  int rename_file(const char* from, const char* to) override {
    // Compares the text, not the pointers, and matches only if the target is passed as the same
    // bare file name. The -1 reports failure with nothing renamed.
    if (name_ == to) return -1;
    return DURABLE_CALLS::rename_file(from, to);
  }

 private:
  std::string name_;
};

// A port file that cannot be written does not hide behind a checkpoint that
// could: its error is the result, and the other files are still written.
TEST_F(CheckpointTest, APortFileThatFailsIsReportedThoughTheCheckpointIsWritten) {
  for (const char* failing : {WEBAPI_FILENAME, REMOTEDESKTOP_FILENAME}) {
    SCOPED_TRACE(failing);
    // Port files from the previous round would be kept and not rewritten, so the failing rename
    // would not be reached. entries() returns a finished list, so deleting during the loop does
    // not disturb it.
    for (const std::string& name : entries()) std::filesystem::remove(name);
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8080;
    cp.remote_desktop_port = 3390;
    FAILING_RENAME calls(failing);
    // Only a pointer to the local object is handed over, so it is taken back below before calls
    // goes out of scope.
    test_set_durable_calls(&calls);
    LOG_CAPTURE capture;
    EXPECT_EQ(cp.update(7200, 3600), ERR_RENAME);
    Strings log = capture.messages();
    test_set_durable_calls(nullptr);

    VBOX_CHECKPOINT back;
    EXPECT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 7200);
    const char* other = std::string(failing) == WEBAPI_FILENAME ? REMOTEDESKTOP_FILENAME
                                                                : WEBAPI_FILENAME;
    // The failing file is absent and no temporary file stands in for it. The checkpoint's name
    // sorts before either port file, so this order holds in both rounds.
    EXPECT_EQ(entries(), Strings({"vbox_checkpoint.xml", other}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string("VBOX_CHECKPOINT::write(): can't write ") + failing +
                          ": " + tavrierror(ERR_RENAME));
  }
}

}  // namespace
