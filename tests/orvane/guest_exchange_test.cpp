// SPDX-License-Identifier: LGPL-3.0-or-later
// The files between guest and driver: progress, triggers, trickles,
// uploads, floppy message, limits; and what an untrusted guest may put in
// their place (links, FIFOs, directories, huge files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "lib/error_numbers.h"
#include "tests/orvane/driver_fixture.h"

namespace {

// Joins the driver rig with a shared directory and a host file outside it. Relative paths here
// resolve in the slot directory.
class GuestExchangeTest : public testing::Test, public DRIVER_RIG {
 public:
  GuestExchangeTest() {
    mkdir("shared", 0755);
    slot.write("outside/secret", "host file\n");
  }
  // A link in shared/ to the file outside it.
  void link_out(const std::string& name) {
    // The target is absolute because a relative one would be resolved from shared/, where the link
    // lies.
    ASSERT_EQ(symlink((slot.path + "/outside/secret").c_str(), ("shared/" + name).c_str()), 0);
  }
};

// Counts lines and not occurrences: a line that holds the text twice adds one.
int count_lines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST_F(GuestExchangeTest, ProgressIsTheLastNumberOfTheFileEnd) {
  vm.fraction_done_filename = "progress";
  struct CASE {
    std::string text;
    double expected;
  } cases[] = {
      {"0.25\n0.5\n", 0.5},
      {"1.7\n", 1},
      {"-3\n", 0},
      {"0.1\n0.2\n0.3\n0.4\n0.6\nsome words here\n0.75\n", 0.75},
      {"0.4\nnan\n", 0.4},
      // No number in the file's end: the last value read stands.
      {"", 0.3},
      {"0.5\nabcdefghijklmnopqrstuvwxyz0123456789\n", 0.3},
      {"nan\n", 0.3},
  };
  for (const CASE& c : cases) {
    slot.write("shared/progress", c.text);
    double f = 0.3;
    EXPECT_TRUE(read_fraction_done(f, vm)) << c.text;
    EXPECT_EQ(f, c.expected) << c.text;
  }
  unlink("shared/progress");
  double f = 0.3;
  EXPECT_FALSE(read_fraction_done(f, vm));
  EXPECT_EQ(f, 0.3);
}

// A FIFO would block the loop; a link would read a host file. Both are
// absent, and said so once.
TEST_F(GuestExchangeTest, ProgressFileThatIsNoRegularFileIsAbsent) {
  vm.fraction_done_filename = "progress";
  ASSERT_EQ(mkfifo("shared/progress", 0644), 0);
  LOG_CAPTURE log;
  double f = 0.3;
  EXPECT_FALSE(read_fraction_done(f, vm));
  EXPECT_FALSE(read_fraction_done(f, vm));
  unlink("shared/progress");
  // A valid number in the host file makes a followed link visible, as the fraction would change
  // from 0.3 to 0.9.
  slot.write("outside/secret", "0.9\n");
  link_out("progress");
  EXPECT_FALSE(read_fraction_done(f, vm));
  EXPECT_FALSE(read_fraction_done(f, vm));
  auto lines = log.messages();
  // Each kind of file was read twice above, so a count of one shows that the repeat stayed silent.
  EXPECT_EQ(count_lines(lines, "'shared/progress' is not a regular file"), 1);
  EXPECT_EQ(count_lines(lines, "'shared/progress' is a symbolic link"), 1);
  EXPECT_EQ(f, 0.3);
}

TEST_F(GuestExchangeTest, TriggerFilesGiveStatusNoticeAndMessage) {
  vm.completion_trigger_file = "done";
  vm.temporary_exit_trigger_file = "later";
  // The starting values differ from what the file gives, so it shows which outputs are written and
  // which are left alone.
  unsigned long status = 9;
  bool notice = true;
  std::string message = "old";
  slot.write("shared/done", "0\n");
  read_completion_file_info(status, notice, message, vm);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(notice);  // no second line: unchanged
  EXPECT_EQ(message, "");

  // The first line is the status, the second the notice flag, and everything after them the
  // message with its newlines kept.
  slot.write("shared/done", "3\n1\nFirst line\nsecond\n");
  read_completion_file_info(status, notice, message, vm);
  EXPECT_EQ(status, 3u);
  EXPECT_TRUE(notice);
  EXPECT_EQ(message, "First line\nsecond\n");

  int delay = 5;
  slot.write("shared/later", "1800\n0\n");
  // Same layout as the completion file, with a delay in seconds in place of the status.
  read_temporary_exit_file_info(delay, notice, message, vm);
  EXPECT_EQ(delay, 1800);
  EXPECT_FALSE(notice);
  EXPECT_NE(slot.read("shared/later"), "<missing>");  // the reader keeps it

  // Text that is no number yields 0 and does not leave the earlier 1800 standing.
  slot.write("shared/later", "soon\n");
  read_temporary_exit_file_info(delay, notice, message, vm);
  EXPECT_EQ(delay, 0);
}

// Numbers the guest writes are read without overflow and held in range.
TEST_F(GuestExchangeTest, TriggerNumbersStayInRange) {
  vm.completion_trigger_file = "done";
  vm.temporary_exit_trigger_file = "later";
  struct CASE {
    std::string text;
    int delay;
    bool logged;
  } delays[] = {
      {"99999999999\n", 604800, true},
      {"99999999999999999999999\n", 604800, true},
      {"-100\n", 0, true},
      {"604800\n", 604800, false},
      {"0\n", 0, false},
  };
  bool notice = false;
  std::string message;
  for (const CASE& c : delays) {
    slot.write("shared/later", c.text);
    LOG_CAPTURE log;
    int delay = -1;
    read_temporary_exit_file_info(delay, notice, message, vm);
    EXPECT_EQ(delay, c.delay) << c.text;
    EXPECT_EQ(count_lines(log.messages(), "(the delay is kept from 0 to 604800 seconds)"),
              c.logged ? 1 : 0) << c.text;
  }
  unsigned long status = 0;
  slot.write("shared/done", "99999999999\n99999999999\n");
  read_completion_file_info(status, notice, message, vm);
  EXPECT_EQ(static_cast<int>(status), INT_MAX);
  EXPECT_TRUE(notice);
  slot.write("shared/done", "-99999999999\n");
  read_completion_file_info(status, notice, message, vm);
  EXPECT_EQ(static_cast<int>(status), INT_MIN);
}

TEST_F(GuestExchangeTest, TriggerMessageIsBounded) {
  vm.completion_trigger_file = "done";
  // 200 << 10 is 204800 bytes of message, well over the limit of 65536 for the whole file.
  slot.write("shared/done", "2\n1\n" + std::string(200 << 10, 'x'));
  unsigned long status;
  bool notice = false;
  std::string message;
  LOG_CAPTURE log;
  read_completion_file_info(status, notice, message, vm);
  EXPECT_TRUE(contains(log.messages(), "'shared/done' is longer than 65536 bytes"));
  EXPECT_EQ(status, 2u);
  // "2\n1\n" takes 4 bytes of the 65536, which leaves 65532 for the message.
  EXPECT_EQ(message.size(), (64u << 10) - 4);  // the first two lines count too
}

// The caps hold the file of exactly their size: one byte under and at the
// cap pass whole, one byte over is refused (trickle) or cut (trigger).
TEST_F(GuestExchangeTest, CapsTakeAFileOfExactlyTheirSize) {
  vm.completion_trigger_file = "done";
  const std::string head = "2\n1\n";
  for (long delta : {-1L, 0L, 1L}) {
    SCOPED_TRACE(delta);
    size_t trickle_size = static_cast<size_t>(static_cast<long>(kMaxTrickleBytes) + delta);
    size_t trigger_size = static_cast<size_t>(static_cast<long>(kMaxTriggerMessageBytes) + delta);
    bool over = delta > 0;

    vm.trickle_trigger_files = {"t_cap"};
    rt.trickles.clear();
    slot.write("shared/t_cap", std::string(trickle_size, 'x'));
    slot.write("shared/done", head + std::string(trigger_size - head.size(), 'x'));
    LOG_CAPTURE log;
    check_trickle_triggers(vm);
    unsigned long status;
    bool notice = false;
    std::string message;
    read_completion_file_info(status, notice, message, vm);

    std::vector<std::string> lines = log.messages();
    ASSERT_EQ(rt.trickles.size(), over ? 0u : 1u);
    if (!over) {
      EXPECT_EQ(rt.trickles[0].second.size(), trickle_size);
    }
    EXPECT_EQ(contains(lines, "trickle trigger file t_cap is larger than"), over);
    EXPECT_EQ(contains(lines, "'shared/done' is longer than"), over);
    EXPECT_EQ(message.size(), (over ? kMaxTriggerMessageBytes : trigger_size) - head.size());
  }
}

TEST_F(GuestExchangeTest, TriggerThatIsNoRegularFileDoesNotExist) {
  std::string done = "done", dir = "dir", fifo = "fifo";
  link_out("done");
  mkdir("shared/dir", 0755);
  mkfifo("shared/fifo", 0644);
  std::string missing = "missing", empty;
  EXPECT_FALSE(shared_file_exists(done));
  EXPECT_FALSE(shared_file_exists(dir));
  EXPECT_FALSE(shared_file_exists(fifo));
  EXPECT_FALSE(shared_file_exists(missing));
  EXPECT_FALSE(shared_file_exists(empty));
  // An empty regular file counts as existing, since a trigger may carry no content. It also shows
  // that the refusals above are not simply the answer to every name.
  slot.write("shared/real", "");
  std::string real = "real";
  EXPECT_TRUE(shared_file_exists(real));
}

// A name may have subdirectories but no absolute path, no ".." part and no newline. The length
// limit lies between 255 and 256 characters and has an error code of its own.
TEST_F(GuestExchangeTest, NamesAreRefusedWhenTheyLeaveSharedOrDoNotFit) {
  struct CASE {
    std::string name;
    int rc;
  } cases[] = {
      {"progress", 0},
      {"sub/progress", 0},
      {std::string(255, 'a'), 0},
      {std::string(256, 'a'), ERR_BUFFER_OVERFLOW},
      {"", ERR_INVALID_PARAMETER},
      {"/etc/passwd", ERR_INVALID_PARAMETER},
      {"..", ERR_INVALID_PARAMETER},
      {"a/../../secret", ERR_INVALID_PARAMETER},
      {"a\nb", ERR_INVALID_PARAMETER},
  };
  LOG_CAPTURE log;
  for (const CASE& c : cases) {
    std::string path = "unchanged";
    EXPECT_EQ(shared_path(c.name, path), c.rc) << c.name;
    // On refusal the output keeps its old value, so callers must look at the return code before
    // they use the path.
    EXPECT_EQ(path, c.rc ? "unchanged" : "shared/" + c.name);
  }
  // The refused name stays on its line, its newline spelled out.
  std::vector<std::string> lines = log.messages();
  EXPECT_EQ(count_lines(lines, "WARNING: 'shared/a\\x0ab' is not a name below the shared "
                               "directory; ignored."), 1);
}

// A directory the guest replaced with a link is never gone through: not to
// read, not to delete.
TEST_F(GuestExchangeTest, LinkedDirectoryIsNotFollowed) {
  // Here the directory is the link and the file behind it is a regular one, so checking only the
  // last part of the name would let it through.
  ASSERT_EQ(symlink((slot.path + "/outside").c_str(), "shared/sub"), 0);
  std::string name = "sub/secret";
  EXPECT_FALSE(shared_file_exists(name));
  struct stat st;
  EXPECT_NE(shared_stat(name, &st), 0);
  // Following the link would delete the host file, which the next line reads back.
  shared_delete_file(name);
  EXPECT_EQ(slot.read("outside/secret"), "host file\n");
  // Creating goes by the same rule and reports failure as a negative value.
  EXPECT_LT(shared_create_file(name), 0);
}

TEST_F(GuestExchangeTest, TricklesAreSentOnceAndWhatIsNotAFileIsDeletedUnsent) {
  vm.trickle_trigger_files = {"t1", "t2", "t_link", "t_fifo", "t_big", "t_none"};
  slot.write("shared/t1", "<a>1</a>");
  slot.write("shared/t2", "");
  link_out("t_link");
  mkfifo("shared/t_fifo", 0644);
  slot.write("shared/t_big", std::string((1 << 20) + 1, 'x'));
  LOG_CAPTURE log;
  check_trickle_triggers(vm);
  // One message a hand-over; the rest wait in their files.
  EXPECT_EQ(rt.trickles.size(), 1u);
  EXPECT_EQ(slot.read("shared/t2"), "");
  for (int pass = 0; pass < 3; ++pass) send_waiting_trickle();
  auto lines = log.messages();
  EXPECT_EQ(rt.trickles, (std::vector<std::pair<std::string, std::string>>{
                             {"t1", "<a>1</a>"}, {"t2", ""}}));
  EXPECT_TRUE(contains(lines, "Reporting a trickle. (t1)"));
  EXPECT_TRUE(contains(lines, "trickle trigger file t_link is not a regular file"));
  EXPECT_TRUE(contains(lines, "trickle trigger file t_big is larger than 1048576 bytes"));
  for (const char* n : {"t1", "t2", "t_link", "t_fifo", "t_big"}) {
    struct stat st;
    EXPECT_NE(lstat((std::string("shared/") + n).c_str(), &st), 0) << n;
  }
  EXPECT_EQ(slot.read("outside/secret"), "host file\n");
  check_trickle_triggers(vm);
  EXPECT_EQ(rt.trickles.size(), 2u);

  // What cannot be deleted is met every tenth pass: it is logged once.
  vm.trickle_trigger_files = {"t_dir"};
  slot.write("shared/t_dir/inside", "");
  LOG_CAPTURE again;
  for (int pass = 0; pass < 3; ++pass) check_trickle_triggers(vm);
  EXPECT_EQ(count_lines(again.messages(), "trickle trigger file t_dir is not a regular file"), 1);
  EXPECT_EQ(rt.trickles.size(), 2u);
}

// A client that is slow to collect loses nothing: each message waits its
// turn, oldest first, the periodic one among them, and goes once.
TEST_F(GuestExchangeTest, TricklesWaitForTheClientAndKeepTheirOrder) {
  rt.client_holds_trickles = true;
  vm.trickle_trigger_files = {"c", "a", "b", "d"};
  auto write_at = [&](const std::string& name, time_t mtime) {
    slot.write("shared/" + name, "<m>" + name + "</m>");
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ("shared/" + name).c_str(), times, 0), 0);
  };
  write_at("a", 1000);
  write_at("b", 2000);
  write_at("c", 3000);
  write_at("d", 1000);  // as old as a, and after it in the job file
  check_trickle_triggers(vm);
  ASSERT_EQ(rt.trickles.size(), 1u);
  for (int pass = 0; pass < 3; ++pass) {
    send_waiting_trickle();
    check_trickle_triggers(vm);
  }
  EXPECT_EQ(rt.trickles.size(), 1u);  // the client has not taken it
  EXPECT_EQ(slot.read("shared/b"), "<m>b</m>");
  double period = 60, t = 60;
  check_trickle_period(t, period);  // waits behind the guest's
  write_at("a", 5000);              // the guest writes a again
  check_trickle_triggers(vm);

  std::vector<std::string> got;
  for (int take = 0; take < 10; ++take) {
    rt.trickle_uncollected = false;  // the client takes the last one
    send_waiting_trickle();
    send_waiting_trickle();
    check_trickle_triggers(vm);
  }
  for (const auto& m : rt.trickles) got.push_back(m.first + " " + m.second);
  EXPECT_EQ(got, (std::vector<std::string>{"a <m>a</m>", "d <m>d</m>", "b <m>b</m>",
                                           "c <m>c</m>", "cpu_time <cpu_time>60.000000</cpu_time>",
                                           "a <m>a</m>"}));
  for (const char* n : {"a", "b", "c", "d"}) {
    EXPECT_EQ(slot.read(std::string("shared/") + n), "<missing>") << n;
  }
}

// A message the client could not be given stays in its file for the next
// look.
TEST_F(GuestExchangeTest, TrickleThatCouldNotBeHandedOverIsKept) {
  vm.trickle_trigger_files = {"t"};
  slot.write("shared/t", "<a/>");
  rt.trickle_result = -108;
  LOG_CAPTURE log;
  check_trickle_triggers(vm);
  EXPECT_TRUE(contains(log.messages(), "tavri_send_trickle_up() failed"));
  EXPECT_EQ(slot.read("shared/t"), "<a/>");
  rt.trickle_result = 0;
  check_trickle_triggers(vm);
  EXPECT_EQ(rt.trickles.size(), 1u);
  EXPECT_EQ(slot.read("shared/t"), "<missing>");
}

// A body goes into the client's own message as it is: what could end that
// message, add to it or garble it is refused, with the file and the reason.
TEST_F(GuestExchangeTest, TrickleBodiesThatCouldForgeTheEnvelopeAreRefused) {
  struct CASE {
    std::string body;
    std::string logged;  // empty: sent as it is
  } cases[] = {
      {"<stage>half way</stage>\n<n a=\"1\">&lt;3 &#233;</n>", ""},
      {"</variety><variety>cpu_time</variety><cpu_time>999999</cpu_time>\n"
       "</msg_from_host><result>",
       "holds an end tag that matches no open element at byte 0"},
      {std::string("<a>cut\0here</a>", 16), "holds a control character at byte 6"},
      {"<a>\x1b[31m\x07</a>", "holds a control character at byte 3"},
      {"<?xml version=\"1.0\"?><a/>", "holds a declaration or processing instruction"},
      {"<result>", "holds an element left open"},
  };
  vm.trickle_trigger_files = {"t"};
  for (const CASE& c : cases) {
    rt.trickles.clear();
    slot.write("shared/t", c.body);
    LOG_CAPTURE log;
    check_trickle_triggers(vm);
    EXPECT_EQ(slot.read("shared/t"), "<missing>");
    if (c.logged.empty()) {
      ASSERT_EQ(rt.trickles.size(), 1u);
      EXPECT_EQ(rt.trickles[0].second, c.body);
    } else {
      EXPECT_TRUE(rt.trickles.empty()) << c.logged;
      EXPECT_TRUE(contains(log.messages(), "ERROR: trickle trigger file t " + c.logged))
          << c.logged;
    }
  }
}

TEST_F(GuestExchangeTest, UploadsAreAskedForOnceAndFollowedToTheirVerdict) {
  vm.intermediate_uploads.resize(4);
  vm.intermediate_uploads[0].file = "out.zip";
  vm.intermediate_uploads[1].file = "link.zip";
  vm.intermediate_uploads[2].file = "later.zip";
  vm.intermediate_uploads[3].file = "refused.zip";
  slot.write("shared/out.zip", "data");
  slot.write("shared/refused.zip", "data");
  link_out("link.zip");
  check_intermediate_uploads(vm);
  EXPECT_EQ(rt.uploads, (std::vector<std::string>{"out.zip", "refused.zip"}));
  check_intermediate_uploads(vm);  // no verdict yet: not asked again
  EXPECT_EQ(rt.uploads.size(), 2u);
  rt.upload_verdicts["out.zip"] = 0;
  rt.upload_verdicts["refused.zip"] = -163;
  slot.write("shared/later.zip", "data");
  LOG_CAPTURE log;
  check_intermediate_uploads(vm);
  auto lines = log.messages();
  EXPECT_TRUE(contains(lines, "Intermediate file uploaded. (out.zip)"));
  EXPECT_TRUE(contains(lines, "ERROR: the client could not upload intermediate file refused.zip (-163)."));
  EXPECT_FALSE(contains(lines, "Intermediate file uploaded. (refused.zip)"));
  EXPECT_TRUE(vm.intermediate_uploads[0].ignore);
  EXPECT_TRUE(vm.intermediate_uploads[3].ignore);
  EXPECT_EQ(rt.uploads, (std::vector<std::string>{"out.zip", "refused.zip", "later.zip"}));
  EXPECT_FALSE(vm.intermediate_uploads[1].reported);  // the link is never asked for
  EXPECT_NE(slot.read("shared/out.zip"), "<missing>");  // left in place

  // A request that fails finishes the entry at once.
  VBOX_INTERMEDIATE_UPLOAD failing;
  failing.file = "bad.zip";
  vm.intermediate_uploads = {failing};
  slot.write("shared/bad.zip", "");
  rt.upload_result = -108;
  check_intermediate_uploads(vm);
  EXPECT_TRUE(vm.intermediate_uploads[0].ignore);
}

// The client reads the logical name in the slot, not shared/: it gets a
// copy, made before it is asked, that the guest cannot change after.
TEST_F(GuestExchangeTest, UploadIsACopyWhereTheClientReadsIt) {
  static const char kBytes[] = "PK\x03\x04\0\x01\xff binary\n";  // a NUL inside
  const std::string bytes(kBytes, sizeof kBytes - 1);
  struct CASE {
    std::string name, soft_link, copy_at;  // soft_link empty: no slot file
  } cases[] = {
      {"result.dat", "", "result.dat"},
      {"linked.dat", "project/linked_1.dat", "project/linked_1.dat"},
  };
  for (const CASE& c : cases) {
    VBOX_INTERMEDIATE_UPLOAD u;
    u.file = c.name;
    vm.intermediate_uploads = {u};
    if (!c.soft_link.empty()) slot.write(c.name, "<soft_link>" + c.soft_link + "</soft_link>\n");
    mkdir("project", 0755);
    slot.write("shared/" + c.name, bytes);
    check_intermediate_uploads(vm);
    EXPECT_EQ(rt.uploads.back(), c.name);
    EXPECT_EQ(slot.read(c.copy_at), bytes) << c.name;
    // A link put in the guest's file's place changes nothing.
    unlink(("shared/" + c.name).c_str());
    link_out(c.name);
    rt.upload_verdicts[c.name] = 0;
    check_intermediate_uploads(vm);
    EXPECT_EQ(slot.read(c.copy_at), bytes) << c.name;
    EXPECT_TRUE(vm.intermediate_uploads[0].ignore);
  }

  // A sparse file stays sparse in its copy, with its zeros and its size.
  {
    VBOX_INTERMEDIATE_UPLOAD sparse;
    sparse.file = "sparse.dat";
    vm.intermediate_uploads = {sparse};
    const off_t size = off_t(1) << 28;
    slot.write("shared/sparse.dat", "head");
    ASSERT_EQ(truncate("shared/sparse.dat", size), 0);
    check_intermediate_uploads(vm);
    struct stat st;
    ASSERT_EQ(stat("sparse.dat", &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, off_t(1) << 20);
    char head[5] = {};
    int fd = open("sparse.dat", O_RDONLY);
    EXPECT_EQ(pread(fd, head, sizeof(head), 0), 5);
    close(fd);
    EXPECT_EQ(std::string(head, 5), std::string("head\0", 5));
    unlink("sparse.dat");
  }

  // Where the client's path leads into shared/, the guest could change the
  // file after the copy: not uploaded.
  VBOX_INTERMEDIATE_UPLOAD u;
  u.file = "into.dat";
  vm.intermediate_uploads = {u};
  slot.write("into.dat", "<soft_link>shared/sub/into.dat</soft_link>\n");
  slot.write("shared/into.dat", "data");
  mkdir("shared/sub", 0755);
  LOG_CAPTURE log;
  size_t asked = rt.uploads.size();
  check_intermediate_uploads(vm);
  EXPECT_EQ(rt.uploads.size(), asked);
  EXPECT_TRUE(vm.intermediate_uploads[0].ignore);
  EXPECT_TRUE(contains(log.messages(), "from the shared directory, where the guest can change it"));
  EXPECT_EQ(slot.read("shared/sub/into.dat"), "<missing>");

  // A copy under the name itself must not read as the slot's link for it:
  // the next resolution would upload, and copy to, what the guest chose.
  u.file = "forged.dat";
  vm.intermediate_uploads = {u};
  slot.write("shared/forged.dat", "x <soft_link>outside/secret</soft_link>\nmore");
  LOG_CAPTURE forged;
  check_intermediate_uploads(vm);
  EXPECT_EQ(rt.uploads.size(), asked);
  EXPECT_TRUE(contains(forged.messages(), "ERROR: intermediate file forged.dat would read as the "
                                          "slot's link to another file; not uploaded."));
  EXPECT_EQ(slot.read("forged.dat"), "<missing>");
  EXPECT_EQ(slot.read("outside/secret"), "host file\n");
}

TEST_F(GuestExchangeTest, PeriodicTrickleAfterEachPeriod) {
  double period = 3600;
  // With a period of 3600, the calls at 3600 and 7200 send. 3601 and 7199 do not, because less
  // than a period has passed since the last trickle.
  for (double t : {0.0, 3599.0, 3600.0, 3601.0, 7199.0, 7200.0}) check_trickle_period(t, period);
  ASSERT_EQ(rt.trickles.size(), 2u);
  EXPECT_EQ(rt.trickles[0], (std::pair<std::string, std::string>{
                                "cpu_time", "<cpu_time>3600.000000</cpu_time>"}));
  EXPECT_EQ(rt.trickles[1].second, "<cpu_time>7200.000000</cpu_time>");
  // A new process that starts with 10000 s elapsed sends at once.
  test_reset_guest_exchange();
  double t = 10000;
  check_trickle_period(t, period);
  EXPECT_EQ(rt.trickles.size(), 3u);
}

TEST_F(GuestExchangeTest, ThrottlesTakeTheSmallerNetworkLimit) {
  struct CASE {
    double cpu, down, up;
    int cpu_calls, net_calls;
  } cases[] = {
      {0, 4096, 2048, 1, 1}, {0.5, 0, 2048, 1, 1}, {50, 2048, 4096, 1, 1}, {50, 0, 0, 1, 0},
  };
  for (const CASE& c : cases) {
    // Records the last value of each setting; -1 remains when the setter was not called.
    struct RECORDING : DRIVER_VM {
      int cpu = -1, net = -1;
      int set_cpu_usage(int p) override { return cpu = p, 0; }
      int set_network_usage(int k) override { return net = k, 0; }
    } v;
    APP_INIT_DATA aid;
    aid.global_prefs.cpu_usage_limit = c.cpu;
    aid.global_prefs.max_bytes_sec_down = c.down;
    aid.global_prefs.max_bytes_sec_up = c.up;
    set_throttles(aid, v);
    // A limit of 0 means no limit and becomes 100 percent. A fraction below 1 is raised to 1,
    // since cutting 0.5 to an integer would give 0.
    EXPECT_EQ(v.cpu, c.cpu == 0 ? 100 : c.cpu < 1 ? 1 : static_cast<int>(c.cpu));
    // Zero stands for no limit in that direction, so 0 and 2048 give 2048 and not 0. The value is
    // passed on in units of 1024 bytes, hence 2; with both at zero the setter is not called.
    EXPECT_EQ(v.net, c.net_calls ? 2 : -1) << c.down << " " << c.up;
  }
}

TEST_F(GuestExchangeTest, FloppyCarriesTheInitDataFile) {
  vm.enable_floppyio = true;
  slot.write("init_data.xml", "<app_init_data>x</app_init_data>\n");
  set_floppy_image(s.init_data, vm);
  unlink("init_data.xml");
  LOG_CAPTURE log;
  // With the file gone the failure is logged and an empty message is still written, which is the
  // second entry expected below.
  set_floppy_image(s.init_data, vm);
  EXPECT_TRUE(contains(log.messages(), "Cannot write init_data.xml to floppy"));
  EXPECT_EQ(vm.floppy, (std::vector<std::string>{"<app_init_data>x</app_init_data>\n", ""}));
  vm.enable_floppyio = false;
  set_floppy_image(s.init_data, vm);
  // With the floppy switched off nothing more is written, so the count stays at two.
  EXPECT_EQ(vm.floppy.size(), 2u);
}

}  // namespace
