// The timer thread's ticks: heartbeats and a dead client, control messages,
// the checkpoint clock, notices to the client, upload verdicts, trickle
// downs and the timer thread's own status report. Ticks run on the test's
// thread, so tick numbers are exact.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "tests/api/runtime_fixture.h"

namespace {

using namespace tavri_runtime;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(RuntimeTest, HeartbeatLossWithoutClientPidIsNoticedAfter300Ticks) {
  start_with_client(driver_options());
  // The last heartbeat arrives in tick 5: the limit is tick 305, and the
  // check runs on ticks that are multiples of 10.
  tick_until(4);
  ASSERT_TRUE(client_->heartbeat_channel.send_msg("<heartbeat/>"));
  tick();
  ASSERT_EQ(heartbeat_giveup_count, 305);
  tick_until(309);
  EXPECT_EQ(tavri_status.no_heartbeat, 0);
  EXPECT_FALSE(contains(log(), "No heartbeat"));
  tick();
  EXPECT_EQ(tavri_status.no_heartbeat, 1);
  std::string err = log();
  EXPECT_TRUE(contains(err, " No heartbeat from client for 30 sec - exiting\n")) << err;
  EXPECT_TRUE(contains(err, " timer handler: client dead, exiting\n"));
  // Recorded only: without act_on_control the task goes on; a late
  // heartbeat does not take the record back.
  ASSERT_TRUE(client_->heartbeat_channel.send_msg("<heartbeat/>"));
  tick(20);
  EXPECT_EQ(tavri_status.no_heartbeat, 1);
}

TEST_F(RuntimeTest, KnownClientPidIsTestedEvery100TicksAndHeartbeatIgnored) {
  fflush(nullptr);
  pid_t client_process = fork();
  if (client_process == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(client_process, 0);
  start_with_client(driver_options(), "<client_pid>" +
                                          std::to_string(client_process) +
                                          "</client_pid>\n");
  // No heartbeat at all, far beyond 300 ticks: the live pid is what counts.
  tick_until(450);
  EXPECT_EQ(tavri_status.no_heartbeat, 0);
  kill(client_process, SIGKILL);
  waitpid(client_process, nullptr, 0);
  // Noticed at the next multiple of 100 ticks, not before.
  tick_until(499);
  EXPECT_EQ(tavri_status.no_heartbeat, 0);
  tick();
  EXPECT_EQ(tavri_status.no_heartbeat, 1);
  std::string err = log();
  EXPECT_TRUE(contains(err, " TAVRI client no longer exists - exiting\n")) << err;
  EXPECT_FALSE(contains(err, "No heartbeat"));
}

TEST_F(RuntimeTest, HeartbeatMessageValues) {
  start_with_client(driver_options());
  struct Case {
    const char* msg;
    double wss, max_wss;
    int network_suspended;
  };
  // Each row follows the one before it.
  const Case cases[] = {
      {"<heartbeat/><wss>1234.5</wss><max_wss>4096</max_wss>", 1234.5, 4096, 0},
      {"<wss>abc</wss>", 0, 4096, 0},           // no number reads as 0
      {"<wss>1e400</wss><max_wss>-1e400</max_wss>", 0, 4096, 0},  // out of range
      {"<wss>7</wss><suspend_network>1</suspend_network>", 7, 4096, 1},
      {"<heartbeat/>", 7, 4096, 0},             // every message resets it
      {"<suspend_network/>", 7, 4096, 1},
      {"<suspend_network>0</suspend_network>", 7, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_TRUE(client_->heartbeat_channel.send_msg(c.msg));
    tick();
    EXPECT_EQ(tavri_status.wss, c.wss);
    EXPECT_EQ(tavri_status.max_wss, c.max_wss);
    EXPECT_EQ(tavri_status.network_suspended, c.network_suspended);
  }
}

TEST_F(RuntimeTest, ControlMessagesAreRecordedWithoutActing) {
  start_with_client(driver_options());
  struct Case {
    const char* msg;
    int suspended, quit, abort, reread;
  };
  // Each row follows the one before it; the task is never stopped or ended.
  const Case cases[] = {
      {"<suspend/>", 1, 0, 0, 0},
      {"<resume/>", 0, 0, 0, 0},
      {"<suspend/><resume/>", 0, 0, 0, 0},  // both: ends resumed
      {"<suspend/>", 1, 0, 0, 0},
      {"<reread_app_info/>", 1, 0, 0, 1},
      {"<quit/>", 1, 1, 0, 1},
      {"<resume/>", 0, 1, 0, 1},            // quit and reread stay
      {"<abort/>", 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_TRUE(client_->control_channel.send_msg(c.msg));
    tick();
    EXPECT_FALSE(client_->control_channel.full);  // taken
    EXPECT_EQ(tavri_status.suspended, c.suspended);
    EXPECT_EQ(tavri_status.quit_request, c.quit);
    EXPECT_EQ(tavri_status.abort_request, c.abort);
    EXPECT_EQ(tavri_status.reread_init_data_file, c.reread);
  }
  EXPECT_EQ(tavri_status.no_heartbeat, 0);
  // Only the caller clears the reread flag.
  tavri_status.reread_init_data_file = 0;
  tick(20);
  EXPECT_EQ(tavri_status.reread_init_data_file, 0);
  TAVRI_STATUS copy;
  EXPECT_EQ(tavri_get_status(&copy), 0);
  EXPECT_EQ(copy.quit_request, 1);
  EXPECT_EQ(copy.abort_request, 1);
}

TEST_F(RuntimeTest, ChannelsAreNotReadWhenNotAskedFor) {
  TAVRI_OPTIONS o = driver_options();
  o.follow_process_control = 0;
  o.watch_heartbeat = 0;
  start_with_client(o);
  ASSERT_TRUE(client_->control_channel.send_msg("<quit/>"));
  ASSERT_TRUE(client_->heartbeat_channel.send_msg("<wss>5</wss>"));
  ASSERT_TRUE(client_->trickle_down_channel.send_msg("<have_trickle_down/>"));
  tick(400);
  EXPECT_TRUE(client_->control_channel.full);
  EXPECT_TRUE(client_->heartbeat_channel.full);
  EXPECT_TRUE(client_->trickle_down_channel.full);  // until trickles are used
  EXPECT_EQ(tavri_status.quit_request, 0);
  EXPECT_EQ(tavri_status.no_heartbeat, 0);
}

TEST_F(RuntimeTest, ElapsedTimeCountsOnlyUnsuspendedTicks) {
  start_with_client(driver_options());
  // A tick counts when the task is not suspended at its start: ticks 1-50
  // count, 51-80 (suspend taken in 50, resume in 80) do not.
  tick(49);
  ASSERT_TRUE(client_->control_channel.send_msg("<suspend/>"));
  tick(30);
  ASSERT_TRUE(client_->control_channel.send_msg("<resume/>"));
  tick();
  EXPECT_DOUBLE_EQ(tavri_elapsed_time(), 5.0);
  tick();
  EXPECT_DOUBLE_EQ(tavri_elapsed_time(), 5.1);
}

TEST_F(RuntimeTest, CheckpointClockCountsSecondsAndOpensACriticalSection) {
  start_with_client(driver_options(), "<checkpoint_period>3</checkpoint_period>\n");
  tick(29);
  EXPECT_FALSE(tavri_time_to_checkpoint());
  tick();
  ASSERT_TRUE(tavri_time_to_checkpoint());
  EXPECT_EQ(in_critical_section, 1);
  tick(50);  // the clock stops while the checkpoint is due
  EXPECT_EQ(time_until_checkpoint, 0);
  EXPECT_EQ(tavri_checkpoint_completed(), 0);
  EXPECT_EQ(in_critical_section, 0);
  EXPECT_FALSE(tavri_time_to_checkpoint());
  EXPECT_EQ(time_until_checkpoint, 3);
  EXPECT_GE(last_checkpoint_cpu_time, 0);
  EXPECT_EQ(last_wu_cpu_time, last_checkpoint_cpu_time);
}

TEST_F(RuntimeTest, TrickleNoticeWaitsForAFreeChannel) {
  start_with_client(driver_options());
  // (a) The client has not taken an older notice.
  ASSERT_TRUE(client_->trickle_up_channel.send_msg("older"));
  ASSERT_EQ(tavri_send_trickle_up("v", "text"), 0);
  std::string name = "out.zip";
  ASSERT_EQ(tavri_upload_file(name), 0);
  tick(20);
  EXPECT_TRUE(have_new_trickle_up);
  EXPECT_TRUE(have_new_upload_file);
  EXPECT_EQ(take(client_->trickle_up_channel), "older");
  // (b) Sent at the next second, both notices in one message, trickle first.
  tick(9);
  EXPECT_TRUE(have_new_trickle_up);
  tick();
  EXPECT_EQ(take(client_->trickle_up_channel),
            "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  EXPECT_FALSE(have_new_trickle_up);
  EXPECT_FALSE(have_new_upload_file);
  // (c) Nothing more until something new is pending.
  tick(20);
  EXPECT_EQ(take(client_->trickle_up_channel), "");
  ASSERT_EQ(tavri_upload_file(name), 0);
  tick(10);
  EXPECT_EQ(take(client_->trickle_up_channel), "<have_new_upload_file/>\n");
}

TEST_F(RuntimeTest, AnnouncementsGoOutOneAtATimeWhenTheChannelIsFree) {
  start_with_client(driver_options());
  tavri_web_graphics_url("http://localhost:8080");
  tavri_remote_desktop_addr(std::string(300, 'a').c_str());  // cut to 255
  tick(10);
  EXPECT_EQ(take(client_->display_info_channel),
            "<web_graphics_url>http://localhost:8080</web_graphics_url>");
  // The slow client took the first only after that second's tick.
  EXPECT_TRUE(send_remote_desktop_addr);
  tick(10);
  EXPECT_EQ(take(client_->display_info_channel),
            "<remote_desktop_addr>" + std::string(255, 'a') +
                "</remote_desktop_addr>");
  EXPECT_FALSE(send_remote_desktop_addr);
  tick(10);
  EXPECT_EQ(take(client_->display_info_channel), "");
}

TEST_F(RuntimeTest, AnnouncementsAreDroppedWhenStandalone) {
  TAVRI_OPTIONS o = driver_options();
  ASSERT_EQ(tavri_init_options_general(o), 0);
  ASSERT_TRUE(tavri_is_standalone());
  tavri_web_graphics_url("http://localhost:1");
  ASSERT_EQ(tavri_send_trickle_up("v", "t"), 0);
  tick(10);
  EXPECT_FALSE(send_web_graphics_url);
  EXPECT_TRUE(have_new_trickle_up);  // kept; there is nobody to tell
}

TEST_F(RuntimeTest, UploadVerdictsAreReadWhenTheClientAnnouncesThem) {
  start_with_client(driver_options());
  std::string zip = "result.zip";
  std::string other = "other.dat";
  ASSERT_EQ(tavri_upload_file(zip), 0);  // also starts trickle-down reading
  EXPECT_EQ(read_file("tavri_ufr_result.zip"), "");
  EXPECT_EQ(tavri_upload_status(zip), ERR_NOT_FOUND);
  write_file("tavri_ufs_result.zip", "<status>-161</status>\nmore\n");
  write_file("tavri_ufs_other.dat", "<status>0x10</status>\n");
  write_file("tavri_ufs_bad", "no status here\n");
  write_file("tavri_ufs_empty", "");
  // Beyond int: cut to an int it would read as 0, a success.
  write_file("tavri_ufs_huge", "<status>4294967296</status>\n");
  write_file(".tavri_ufs_hidden", "<status>5</status>\n");
  // Not read before the client says so.
  tick(5);
  EXPECT_EQ(tavri_upload_status(zip), ERR_NOT_FOUND);
  ASSERT_TRUE(client_->trickle_down_channel.send_msg("<upload_file_status/>"));
  tick();
  EXPECT_EQ(tavri_upload_status(zip), -161);
  EXPECT_EQ(tavri_upload_status(other), 16);
  std::string hidden = "hidden";
  EXPECT_EQ(tavri_upload_status(hidden), ERR_NOT_FOUND);
  std::string err = log();
  EXPECT_TRUE(contains(err, " handle_upload_file_status: can't parse no status here\n"))
      << err;
  std::string huge = "huge";
  EXPECT_EQ(tavri_upload_status(huge), ERR_NOT_FOUND);
  EXPECT_TRUE(contains(err, " handle_upload_file_status: can't parse <status>4294967296"))
      << err;
  // A later notice appends the same files again; the first match counts.
  write_file("tavri_ufs_result.zip", "<status>0</status>\n");
  ASSERT_TRUE(client_->trickle_down_channel.send_msg("<upload_file_status/>"));
  tick();
  EXPECT_EQ(tavri_upload_status(zip), -161);
  std::lock_guard<std::mutex> lock(text_mutex);
  EXPECT_EQ(upload_file_status.size(), 4u);
}

TEST_F(RuntimeTest, TrickleDownNamesTheWaitingFile) {
  start_with_client(driver_options());
  char buf[64];
  EXPECT_FALSE(tavri_receive_trickle_down(buf, sizeof(buf)));  // starts reading
  write_file("trickle_down_7", "<msg/>");
  ASSERT_TRUE(client_->trickle_down_channel.send_msg("<have_trickle_down/>"));
  tick();
  ASSERT_TRUE(tavri_receive_trickle_down(buf, sizeof(buf)));
  EXPECT_STREQ(buf, "trickle_down_7");
  char small[5];
  ASSERT_TRUE(tavri_receive_trickle_down(small, sizeof(small)));
  EXPECT_STREQ(small, "tric");
  // Once the caller has taken the file away, the flag is cleared.
  unlink("trickle_down_7");
  EXPECT_FALSE(tavri_receive_trickle_down(buf, sizeof(buf)));
  EXPECT_FALSE(have_trickle_down);
}

TEST_F(RuntimeTest, TimerThreadsOwnStatusReport) {
  TAVRI_OPTIONS o = driver_options();
  o.report_status = 1;
  start_with_client(o,
                    "<wu_cpu_time>100</wu_cpu_time>\n"
                    "<fraction_done_start>0.5</fraction_done_start>\n"
                    "<fraction_done_end>1</fraction_done_end>\n");
  // (a) No fraction yet: the line is left out.
  tick(10);
  std::string first = take(client_->status_channel);
  EXPECT_TRUE(contains(first, "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"))
      << first;
  EXPECT_FALSE(contains(first, "fraction_done"));
  EXPECT_GE(last_wu_cpu_time, 100);
  // (b) The fraction maps into the init data's range; network wish, bytes.
  tavri_fraction_done(0.5);
  tavri_need_network();
  tavri_network_usage(10, 20.5);
  tick(9);
  EXPECT_EQ(take(client_->status_channel), "");  // once a second only
  tick();
  std::string second = take(client_->status_channel);
  EXPECT_TRUE(contains(second, "<want_network>1</want_network>\n<fraction_done>7.500000e-01</fraction_done>\n"
                               "<bytes_sent>10.000000</bytes_sent>\n"
                               "<bytes_received>20.500000</bytes_received>\n"))
      << second;
  EXPECT_EQ(second.rfind("<current_cpu_time>", 0), 0u);
  // (c) Nothing while suspended.
  ASSERT_TRUE(client_->control_channel.send_msg("<suspend/>"));
  tick(20);
  EXPECT_EQ(take(client_->status_channel), "");
}

TEST_F(RuntimeTest, NetworkWaitEndsWhenTheClientSaysSo) {
  start_with_client(driver_options());
  EXPECT_EQ(tavri_network_poll(), 0);
  tavri_need_network();
  EXPECT_NE(tavri_network_poll(), 0);
  tick(5);
  EXPECT_NE(tavri_network_poll(), 0);
  ASSERT_TRUE(client_->control_channel.send_msg("<network_available/>"));
  tick();
  EXPECT_EQ(tavri_network_poll(), 0);
  tavri_network_done();
  EXPECT_FALSE(want_network);
}

int callback_calls = 0;
void count_callback() { ++callback_calls; }

TEST_F(RuntimeTest, CallbackRunsOnceASecondAndNothingAfterFinishing) {
  TAVRI_OPTIONS o = driver_options();
  o.report_status = 1;
  start_with_client(o);
  callback_calls = 0;
  tavri_register_timer_callback(count_callback);
  tick(35);
  EXPECT_EQ(callback_calls, 3);
  // Finishing: one last report, and the announcement of a trickle written
  // just before; then the thread only sleeps.
  take(client_->status_channel);
  ASSERT_EQ(tavri_send_trickle_up("last", ""), 0);
  finishing = true;
  tick();
  EXPECT_NE(take(client_->status_channel), "");
  EXPECT_EQ(take(client_->trickle_up_channel), "<have_new_trickle_up/>\n");
  EXPECT_TRUE(tavri_disable_timer_thread);
  int count = interrupt_count;
  tick(100);
  EXPECT_EQ(interrupt_count, count);
  EXPECT_EQ(callback_calls, 3);
  EXPECT_EQ(take(client_->status_channel), "");
}

}  // namespace
