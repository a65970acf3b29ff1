// SPDX-License-Identifier: LGPL-3.0-or-later
#include "api/app_client_shm.h"

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A block mapped the way the client shares it, seen both as raw bytes and as
// the channel structure.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, SHARED_MEM_SIZE, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    bytes_ = static_cast<unsigned char*>(p);
    shm_.shm = static_cast<SHARED_MEM*>(p);
  }
  void TearDown() override { munmap(bytes_, SHARED_MEM_SIZE); }

  unsigned char* bytes_ = nullptr;
  APP_CLIENT_SHM shm_;
};

TEST_F(ChannelTest, EachChannelSitsAtItsOffsetWithFlagThenText) {
  struct Case {
    MSG_CHANNEL SHARED_MEM::*channel;
    int offset;
  };
  const Case cases[] = {
      {&SHARED_MEM::control_channel, 0},
      {&SHARED_MEM::reserved_channel_1, 1024},
      {&SHARED_MEM::reserved_channel_2, 2048},
      {&SHARED_MEM::display_info_channel, 3072},
      {&SHARED_MEM::heartbeat_channel, 4096},
      {&SHARED_MEM::status_channel, 5120},
      {&SHARED_MEM::trickle_up_channel, 6144},
      {&SHARED_MEM::trickle_down_channel, 7168},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    shm_.reset_msgs();
    ASSERT_TRUE((shm_.shm->*c.channel).send_msg("<quit/>"));
    EXPECT_EQ(bytes_[c.offset], 1);
    EXPECT_STREQ(reinterpret_cast<char*>(bytes_ + c.offset + 1), "<quit/>");
    // Nothing else in the block was touched.
    int nonzero = 0;
    for (int i = 0; i < SHARED_MEM_SIZE; i++) {
      if (i < c.offset || i > c.offset + 8) nonzero += bytes_[i] != 0;
    }
    EXPECT_EQ(nonzero, 0);
  }
}

TEST_F(ChannelTest, FullChannelRefusesUntilTheMessageIsTaken) {
  MSG_CHANNEL& ch = shm_.shm->status_channel;
  ASSERT_TRUE(ch.send_msg("<first/>"));
  EXPECT_FALSE(ch.send_msg("<second/>"));
  EXPECT_STREQ(ch.text, "<first/>");

  char got[1023];
  ASSERT_TRUE(ch.get_msg(got));
  EXPECT_STREQ(got, "<first/>");
  EXPECT_EQ(bytes_[5120], 0);
  EXPECT_TRUE(ch.send_msg("<second/>"));
  ASSERT_TRUE(ch.get_msg(got));
  EXPECT_STREQ(got, "<second/>");
}

TEST_F(ChannelTest, EmptyChannelLeavesCallerBufferAlone) {
  char got[1023];
  std::memset(got, 'z', sizeof got);
  EXPECT_FALSE(shm_.shm->control_channel.get_msg(got));
  for (char c : got) ASSERT_EQ(c, 'z');
}

TEST_F(ChannelTest, LongMessagesAreCutTo1022Characters) {
  const std::string long_msg(1500, 'm');
  char got[1023];
  MSG_CHANNEL& ch = shm_.shm->trickle_up_channel;

  ASSERT_TRUE(ch.send_msg(long_msg.c_str()));
  EXPECT_EQ(bytes_[6144 + 1 + 1022], 0);
  ASSERT_TRUE(ch.get_msg(got));
  EXPECT_EQ(std::string(got), long_msg.substr(0, 1022));

  ch.send_msg_overwrite(long_msg.c_str());
  ASSERT_TRUE(ch.get_msg(got));
  EXPECT_EQ(std::strlen(got), 1022u);

  const std::string exact(1022, 'e');
  ASSERT_TRUE(ch.send_msg(exact.c_str()));
  ASSERT_TRUE(ch.get_msg(got));
  EXPECT_EQ(std::string(got), exact);
}

TEST_F(ChannelTest, TextWithoutTerminatorFromTheOtherSideIsBounded) {
  // A misbehaving client may leave the whole text area without a NUL.
  std::memset(bytes_ + 4096, 'h', MSG_CHANNEL_SIZE);
  char got[1024];
  std::memset(got, 'z', sizeof got);
  ASSERT_TRUE(shm_.shm->heartbeat_channel.get_msg(got));
  EXPECT_EQ(std::strlen(got), 1022u);
  EXPECT_EQ(got[1023], 'z');  // nothing written past the 1023 bytes promised
  EXPECT_EQ(bytes_[4096], 0);
}

TEST_F(ChannelTest, OverwriteReplacesAWaitingMessage) {
  MSG_CHANNEL& ch = shm_.shm->display_info_channel;
  ASSERT_TRUE(ch.send_msg("<old/>"));
  ch.send_msg_overwrite("<new/>");
  char got[1023];
  ASSERT_TRUE(ch.get_msg(got));
  EXPECT_STREQ(got, "<new/>");
  EXPECT_FALSE(ch.get_msg(got));
}

TEST_F(ChannelTest, NullMessageIsNotSent) {
  MSG_CHANNEL& ch = shm_.shm->status_channel;
  EXPECT_FALSE(ch.send_msg(nullptr));
  ch.send_msg_overwrite(nullptr);
  EXPECT_EQ(bytes_[5120], 0);
}

TEST_F(ChannelTest, ResetEmptiesTheWholeBlock) {
  std::memset(bytes_, 0xAB, SHARED_MEM_SIZE);
  shm_.reset_msgs();
  for (int i = 0; i < SHARED_MEM_SIZE; i++) ASSERT_EQ(bytes_[i], 0) << i;
  char got[1023];
  EXPECT_FALSE(shm_.shm->trickle_down_channel.get_msg(got));

  APP_CLIENT_SHM detached;
  detached.reset_msgs();  // no block attached: nothing to do, no crash
}

// A sender and a receiver polling the same channel from two threads: every
// message arrives once, in order and whole, which holds only if the text is
// written before the flag is raised and copied before it is cleared.
TEST_F(ChannelTest, ConcurrentSenderAndReceiverSeeWholeMessagesInOrder) {
  const int kMessages = 2000;
  MSG_CHANNEL& ch = shm_.shm->status_channel;
  auto message = [](int i) {
    return std::to_string(i) + ":" +
           std::string(static_cast<size_t>(i % 1000), static_cast<char>('a' + i % 26));
  };
  std::thread sender([&] {
    for (int i = 0; i < kMessages; i++) {
      const std::string m = message(i);
      while (!ch.send_msg(m.c_str())) std::this_thread::yield();
    }
  });
  // Every message is taken, right or wrong, so that the sender always ends
  // and the verdict comes after the join.
  char got[1023];
  int wrong = 0;
  std::string first_wrong;
  for (int i = 0; i < kMessages; i++) {
    while (!ch.get_msg(got)) std::this_thread::yield();
    if (std::string(got) != message(i) && wrong++ == 0) {
      first_wrong = "message " + std::to_string(i) + " arrived as " + got;
    }
  }
  sender.join();
  EXPECT_EQ(wrong, 0) << first_wrong;
  EXPECT_FALSE(ch.get_msg(got));
}

}  // namespace
