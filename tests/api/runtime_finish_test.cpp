// SPDX-License-Identifier: LGPL-3.0-or-later
// Finishing, temporary exit, status reports, trickle-up and upload request
// files, and critical sections. Calls that end the process run in a forked
// child with the virtual clock, so the 2 s finish grace costs nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "tests/api/runtime_fixture.h"

namespace {

using namespace tavri_runtime;

TEST_F(RuntimeTest, FinishAndTemporaryExitFiles) {
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* file;       // the marker file written
    const char* content;    // its content
    int exit_status;
  };
  const Case cases[] = {
      {"finish 0", [] { tavri_finish(0); }, "tavri_finish_called", "0\n", 0},
      {"finish with notice", [] { tavri_finish_message(1, "Job done.", true); },
       "tavri_finish_called", "1\nJob done.\nnotice\n", 1},
      {"finish with message only", [] { tavri_finish_message(1, "Job done.", false); },
       "tavri_finish_called", "1\nJob done.\n\n", 1},
      {"finish 194", [] { tavri_finish(194); }, "tavri_finish_called", "194\n", 194},
      // A guest's message keeps the notice flag on its own line.
      {"finish with a message of several lines",
       [] { tavri_finish_message(3, "Well done.\r\nBye.\n", true); },
       "tavri_finish_called", "3\nWell done.  Bye.\nnotice\n", 3},
      // The volunteer sees the message: no control character reaches it raw.
      {"finish with control characters in the message",
       [] { tavri_finish_message(2, "\x1b]0;title\x07\x1b[31mred\tnow\x7f \xc2\x9b" "2J\n", true); },
       "tavri_finish_called", "2\n\\x1b]0;title\\x07\\x1b[31mred now\\x7f \\xc2\\x9b2J\nnotice\n", 2},
      {"temporary exit with a reason of several lines",
       [] { tavri_temporary_exit(60, "Back\nlater.\n\n", true); },
       "tavri_temporary_exit", "60\nBack later.\nnotice\n", 0},
      {"temporary exit with reason",
       [] { tavri_temporary_exit(86400, "Incompatible configuration detected.", false); },
       "tavri_temporary_exit", "86400\nIncompatible configuration detected.\n", 0},
      {"temporary exit notice without reason",
       [] { tavri_temporary_exit(600, nullptr, true); }, "tavri_temporary_exit",
       "600\n", 0},
      {"temporary exit notice", [] { tavri_temporary_exit(60, "Later.", true); },
       "tavri_temporary_exit", "60\nLater.\nnotice\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("tavri_finish_called");
    unlink("tavri_temporary_exit");
    int status = run_in_child([&] {
      TAVRI_OPTIONS o = driver_options();
      if (tavri_init_options_general(o) != 0) _exit(251);
      if (!exists("tavri_lockfile")) _exit(252);
      c.end();
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    EXPECT_EQ(read_file(c.file), c.content);
    EXPECT_FALSE(exists("tavri_lockfile"));  // released on the way out
  }
  EXPECT_NE(log().find(" called tavri_finish(194)\n"), std::string::npos);
}

TEST_F(RuntimeTest, OnlyThePrimaryProcessWritesTheFinishFile) {
  int status = run_in_child([] {
    TAVRI_OPTIONS o = TAVRI_OPTIONS();
    tavri_init_options_general(o);
    tavri_finish(3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(exists("tavri_finish_called"));
}

TEST_F(RuntimeTest, TemporaryExitReturnsWhenTheFileCannotBeCreated) {
  TAVRI_OPTIONS o = TAVRI_OPTIONS();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  ASSERT_EQ(mkdir("tavri_temporary_exit", 0700), 0);  // in the file's way
  EXPECT_EQ(tavri_temporary_exit(600, "r", false), ERR_FOPEN);
  rmdir("tavri_temporary_exit");
}

TEST_F(RuntimeTest, StatusReportTextAndFullChannel) {
  start_with_client(driver_options());
  struct Case {
    double cpu, checkpoint_cpu, fraction;
    int other_pid;
    double sent, received;
    const char* expected;
  };
  const Case cases[] = {
      {12.5, 10, 0.25, 0, 0, 0,
       "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
       "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
       "<fraction_done>2.500000e-01</fraction_done>\n"},
      {1, 0, -1, 4321, 1024, 2048.5,
       "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
       "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
       "<fraction_done>-1.000000e+00</fraction_done>\n"
       "<other_pid>4321</other_pid>\n"
       "<bytes_sent>1024.000000</bytes_sent>\n"
       "<bytes_received>2048.500000</bytes_received>\n"},
      {1, 0, 0, 0, 0, 7,
       "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
       "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
       "<fraction_done>0.000000e+00</fraction_done>\n"
       "<bytes_received>7.000000</bytes_received>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ASSERT_EQ(tavri_report_app_status_aux(c.cpu, c.checkpoint_cpu, c.fraction,
                                          c.other_pid, c.sent, c.received),
              0);
    // The client has not taken it yet: the next one is dropped.
    EXPECT_EQ(tavri_report_app_status(99, 99, 0.99), ERR_WRITE);
    EXPECT_EQ(take(client_->status_channel), c.expected);
  }
}

TEST_F(RuntimeTest, TrickleUpFile) {
  TAVRI_OPTIONS o = TAVRI_OPTIONS();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  ASSERT_EQ(tavri_send_trickle_up("progress", "<a>1</a>"), 0);
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>progress</variety>\n<a>1</a>");
  EXPECT_TRUE(have_new_trickle_up);
  have_new_trickle_up = false;
  ASSERT_EQ(tavri_send_trickle_up("empty", ""), 0);
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>empty</variety>\n");
  EXPECT_TRUE(have_new_trickle_up);
}

TEST_F(RuntimeTest, TrickleUpReportsAFileThatCannotBeWritten) {
  TAVRI_OPTIONS o = TAVRI_OPTIONS();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  ASSERT_EQ(mkdir("trickle_up.xml", 0700), 0);
  EXPECT_EQ(tavri_send_trickle_up("v", "t"), ERR_FOPEN);
  rmdir("trickle_up.xml");
  if (exists("/dev/full")) {
    ASSERT_EQ(symlink("/dev/full", "trickle_up.xml.part"), 0);
    // The disk is full: the text never reaches the file, and no half of it
    // is left for the client.
    EXPECT_EQ(tavri_send_trickle_up("v", "text"), ERR_WRITE);
    EXPECT_FALSE(have_new_trickle_up);
    EXPECT_FALSE(exists("trickle_up.xml"));
    EXPECT_FALSE(exists("trickle_up.xml.part"));
  }
}

// The message waits in the slot until the client takes it; a new run of
// the task tells the client again about one the last run left there.
TEST_F(RuntimeTest, TrickleUpPendingUntilTheClientTakesIt) {
  start_with_client(driver_options());
  EXPECT_FALSE(tavri_trickle_up_pending());
  ASSERT_EQ(tavri_send_trickle_up("v", "<a/>"), 0);
  EXPECT_TRUE(tavri_trickle_up_pending());
  unlink("trickle_up.xml");  // what the client does when it takes it
  EXPECT_FALSE(tavri_trickle_up_pending());

  ASSERT_EQ(tavri_send_trickle_up("v", "<b/>"), 0);
  // A new run of the task; the notice went before the last one ended.
  tavri_runtime::test_reset_runtime();
  have_new_trickle_up = false;
  start_with_client(driver_options());
  EXPECT_TRUE(have_new_trickle_up);
}

TEST_F(RuntimeTest, UploadRequestFile) {
  TAVRI_OPTIONS o = TAVRI_OPTIONS();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  std::string name = "result_1.zip";
  ASSERT_EQ(tavri_upload_file(name), 0);
  EXPECT_TRUE(exists("tavri_ufr_result_1.zip"));
  EXPECT_EQ(read_file("tavri_ufr_result_1.zip"), "");
  EXPECT_TRUE(have_new_upload_file);
  EXPECT_TRUE(handle_trickle_downs);
  // "tavri_ufr_" and 245 characters fill the 256-byte name; one more does not.
  std::string fits(245, 'n');
  EXPECT_EQ(tavri_upload_file(fits), 0);
  std::string too_long(246, 'n');
  EXPECT_EQ(tavri_upload_file(too_long), ERR_BUFFER_OVERFLOW);
}

TEST_F(RuntimeTest, CriticalSectionsNestAndNeverGoNegative) {
  TAVRI_OPTIONS o = driver_options();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  tavri_begin_critical_section();
  tavri_begin_critical_section();
  tavri_end_critical_section();
  EXPECT_EQ(in_critical_section, 1);
  tavri_end_critical_section();
  tavri_end_critical_section();
  EXPECT_EQ(in_critical_section, 0);
  // Without act_on_control a pending quit does not end the process here.
  tavri_status.quit_request = 1;
  tavri_begin_critical_section();
  tavri_end_critical_section();
  SUCCEED();
}

// With act_on_control the runtime acts itself: a quit or abort outside a
// critical section ends the process from the timer thread's tick; inside
// one it waits for the section's end.
TEST_F(RuntimeTest, ActingOnQuitAndAbort) {
  struct Case {
    const char* msg;
    bool in_section;
    int exit_status;
  };
  const Case cases[] = {
      {"<quit/>", false, 0},
      {"<abort/>", false, 194},
      {"<quit/>", true, 0},
      {"<abort/>", true, 194},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.msg) + (c.in_section ? " in section" : ""));
    int status = run_in_child([&] {
      TAVRI_OPTIONS o = driver_options();
      o.act_on_control = 1;
      start_with_client(o);
      if (c.in_section) tavri_begin_critical_section();
      client_->control_channel.send_msg(c.msg);
      tick();
      if (!c.in_section) _exit(253);  // should have ended in the tick
      if (tavri_status.quit_request + tavri_status.abort_request != 1) _exit(254);
      tavri_end_critical_section();
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    EXPECT_FALSE(exists("tavri_lockfile"));
  }
}

TEST_F(RuntimeTest, SuspendInsideACriticalSectionWaitsForItsEnd) {
  TAVRI_OPTIONS o = driver_options();
  o.act_on_control = 1;
  start_with_client(o);
  tavri_begin_critical_section();
  ASSERT_TRUE(client_->control_channel.send_msg("<suspend/>"));
  tick();
  EXPECT_TRUE(suspend_request);
  EXPECT_EQ(tavri_status.suspended, 0);
  // A resume before the section ends cancels the pending suspend.
  ASSERT_TRUE(client_->control_channel.send_msg("<resume/>"));
  tick();
  EXPECT_FALSE(suspend_request);
  tavri_end_critical_section();
  EXPECT_EQ(tavri_status.suspended, 0);
  // Outside a section a suspend takes effect at once.
  ASSERT_TRUE(client_->control_channel.send_msg("<suspend/>"));
  tick();
  EXPECT_EQ(tavri_status.suspended, 1);
}

}  // namespace
