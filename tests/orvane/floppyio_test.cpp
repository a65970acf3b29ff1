// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/floppyio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "lib/time_util.h"

using namespace FloppyIONS;

namespace {

// A virtual clock that plays the peer: each sleep advances the time and may
// act on the image, as the guest would while the host polls.
class PEER_CLOCK : public VIRTUAL_CLOCK {
 public:
  std::function<void(int)> on_sleep;  // called with the sleep's number
  int sleeps = 0;
  void sleep(double seconds) override {
    // The base class moves the clock first, so time read inside on_sleep already includes this
    // sleep.
    VIRTUAL_CLOCK::sleep(seconds);
    // Counted before the callback runs, so the first sleep is number 1 and a test can compare n
    // directly with the poll it wants to act on.
    ++sleeps;
    // An unset std::function throws when called, and a test with a silent peer leaves it unset, as
    // the time-out test does.
    if (on_sleep) on_sleep(sleeps);
  }
};

class FloppyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/floppyio_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The path is merely named here. No file exists until a channel or write_file creates it.
    path_ = dir_ + "/vm_floppy_0.img";
    test_set_clock(&clock_);
  }
  void TearDown() override {
    // clock_ is destroyed with the fixture, so the pointer handed over in SetUp has to be replaced
    // before that.
    test_set_clock(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Opens the file anew on every call, so the tests compare what has reached the file and not what
  // a channel holds in memory. A missing file reads as an empty string.
  std::string image() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opening for both in and out keeps the existing bytes, where out alone would truncate the
  // image. The file must already exist. The stream closes on return, so the bytes are in the file
  // before the channel looks again.
  void poke(int offset, const std::string& bytes) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), bytes.size());
  }
  void write_file(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
  }

  std::string dir_;
  std::string path_;
  PEER_CLOCK clock_;
};

TEST_F(FloppyTest, NewChannelCreatesAZeroedImageWithTheHostLayout) {
  FloppyIO io(path_.c_str(), 0);
  ASSERT_TRUE(io.ready());
  EXPECT_EQ(image(), std::string(28672, '\0'));
  EXPECT_EQ(io.imageSize, 28672);
  EXPECT_EQ(io.outputOffset, 0);
  // The layout is two equal data areas followed by one control byte for each: 2 * 14335 = 28670,
  // so the control bytes sit at 28670 and 28671 and the total is 28672.
  EXPECT_EQ(io.outputSize, 14335);
  EXPECT_EQ(io.outputSyncOffset, 28670);
  EXPECT_EQ(io.inputOffset, 14335);
  EXPECT_EQ(io.inputSize, 14335);
  EXPECT_EQ(io.inputSyncOffset, 28671);
  EXPECT_EQ(io.syncTimeout, 5);
  EXPECT_FALSE(io.syncMode);

  // Keeping the data lets a second side open the image without wiping it. The guest side swaps the
  // two halves, so what the host writes at 0 is what the guest reads at 0.
  FloppyIO guest(path_.c_str(), F_NOCREATE | F_KEEPDATA | F_GUESTSIDE);
  EXPECT_EQ(guest.inputOffset, 0);
  EXPECT_EQ(guest.inputSyncOffset, 28670);
  EXPECT_EQ(guest.outputOffset, 14335);
  EXPECT_EQ(guest.outputSyncOffset, 28671);
}

TEST_F(FloppyTest, SendFillsTheOutputAreaAndRaisesItsControlByte) {
  struct Case {
    std::string text;
    // The count send() returns. It is at most 14334, one less than the area, so a zero byte always
    // ends the text.
    int placed;
  } cases[] = {
      {"abc", 3},
      {std::string(20000, 'x'), 14334},  // cut, one zero byte stays behind
      {std::string(14334, 'y'), 14334},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    // Flags of 0 zero-fill the image, so no case sees bytes left by the one before it.
    FloppyIO io(path_.c_str(), 0);
    // Marks the start of the input area, to show that a send, even one that is cut, does not spill
    // over or clear it.
    poke(14335, "untouched");
    EXPECT_EQ(io.send(c.text), c.placed);
    std::string img = image();
    ASSERT_EQ(img.size(), 28672u);
    EXPECT_EQ(img.substr(0, c.placed), c.text.substr(0, c.placed));
    EXPECT_EQ(img.substr(c.placed, 14335 - c.placed),
              std::string(14335 - c.placed, '\0'));
    EXPECT_EQ(img.substr(14335, 9), "untouched");
    // Raised for the empty text too: an empty message still counts as a message.
    EXPECT_EQ(img[28670], 1);
    EXPECT_EQ(img[28671], 0);
  }
}

TEST_F(FloppyTest, ReceiveReadsTheInputAreaAndClearsItsControlByte) {
  FloppyIO io(path_.c_str(), 0);
  poke(14335, "xyz");
  poke(28671, std::string(1, '\1'));
  std::string text;
  // The length comes from the first zero byte after the text, as the area carries no length field.
  EXPECT_EQ(io.receive(&text), 3);
  EXPECT_EQ(text, "xyz");
  EXPECT_EQ(image()[28671], 0);

  // Without sync mode the control byte is not looked at: a zeroed area is
  // an empty message, and an area without a zero byte is read whole.
  poke(14335, std::string(3, '\0'));
  EXPECT_EQ(io.receive(&text), 0);
  EXPECT_EQ(text, "");
  poke(14335, std::string(14335, 'q'));
  // One byte more than send() would place: the reader must cope with an area that was filled
  // without a terminator.
  EXPECT_EQ(io.receive(&text), 14335);
  EXPECT_EQ(text, std::string(14335, 'q'));
}

TEST_F(FloppyTest, HostAndGuestSidesTalkThroughOneImage) {
  FloppyIO host(path_.c_str(), 0);
  FloppyIO guest(path_.c_str(), F_NOCREATE | F_KEEPDATA | F_GUESTSIDE);
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(guest.ready());
  EXPECT_EQ(host.send("USER_ENV=1"), 10);
  EXPECT_EQ(guest.receive(), "USER_ENV=1");
  // The guest's receive clears the byte that the host's send raised, which is what a host in sync
  // mode waits for.
  EXPECT_EQ(image()[28670], 0);
  EXPECT_EQ(guest.send("reply"), 5);
  EXPECT_EQ(host.receive(), "reply");
  EXPECT_EQ(image()[28671], 0);
}

TEST_F(FloppyTest, SyncSendWaitsUntilThePeerClearsTheControlByte) {
  FloppyIO io(path_.c_str(), F_SYNCMODE);
  double t0 = dtime();
  clock_.on_sleep = [this](int n) {
    if (n == 3) poke(28670, std::string(1, '\0'));  // the guest reads it
  };
  EXPECT_EQ(io.send("hello"), 5);
  EXPECT_EQ(clock_.sleeps, 3);
  // Three sleeps in 0.75 s means the channel polls every 0.25 s of virtual time.
  EXPECT_NEAR(dtime() - t0, 0.75, 1e-9);
  EXPECT_TRUE(io.ready());
}

TEST_F(FloppyTest, SyncReceiveWaitsForAMessage) {
  FloppyIO io(path_.c_str(), F_SYNCMODE);
  clock_.on_sleep = [this](int n) {
    if (n == 2) {
      // Text first, then the control byte, the order a real peer needs so that the reader does not
      // pick up a half-written message.
      poke(14335, "late");
      poke(28671, std::string(1, '\1'));
    }
  };
  std::string text;
  EXPECT_EQ(io.receive(&text), 4);
  EXPECT_EQ(text, "late");
  EXPECT_EQ(image()[28671], 0);
}

TEST_F(FloppyTest, SyncTimeoutIsStickyUntilCleared) {
  FloppyIO io(path_.c_str(), F_SYNCMODE);
  double t0 = dtime();
  // No on_sleep is set, so the control byte stays raised and the wait runs out.
  EXPECT_EQ(io.send("abc"), -2);
  double waited = dtime() - t0;
  // The limit is syncTimeout, 5 s. The upper bound leaves room for a last poll that overshoots it.
  EXPECT_GE(waited, 5.0);
  EXPECT_LT(waited, 5.5);
  EXPECT_EQ(io.lastError, -2);
  EXPECT_FALSE(io.ready());

  EXPECT_EQ(io.send("abc"), -4);
  EXPECT_EQ(io.errorText,
            "Stream is not ready! (Timed-out while waiting for sync!)");
  std::string text = "kept";
  EXPECT_EQ(io.receive(&text), -4);
  EXPECT_EQ(text, "kept");
  // Each refusal wraps the text already stored, so the first cause stays readable innermost and
  // the text grows with every call until clear().
  EXPECT_EQ(io.errorText,
            "Stream is not ready! (Stream is not ready! (Timed-out while "
            "waiting for sync!))");

  io.clear();
  EXPECT_TRUE(io.ready());
  EXPECT_EQ(io.lastError, 0);
  EXPECT_EQ(io.errorText, "");
  io.reset();
  EXPECT_EQ(image(), std::string(28672, '\0'));
}

TEST_F(FloppyTest, OpenFlagsDecideWhatHappensToExistingData) {
  // Filled to the last byte, control bytes included, so a partial wipe would show as well.
  std::string old = std::string(28672, 'd');
  struct Case {
    const char* name;
    bool exists;
    int flags;
    bool data_kept;
  } cases[] = {
      {"plain open truncates and zero-fills", true, 0, false},
      {"keep-data alone still truncates, so zero-fills", true, F_KEEPDATA,
       false},
      {"no-create zero-fills an existing image", true, F_NOCREATE, false},
      {"no-create with keep-data keeps it", true, F_NOCREATE | F_KEEPDATA,
       true},
      {"no-create creates a missing image, zero-filled", false,
       F_NOCREATE | F_KEEPDATA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves an image behind, which would spoil the case that needs it missing.
    std::filesystem::remove(path_);
    if (c.exists) write_file(old);
    FloppyIO io(path_.c_str(), c.flags);
    EXPECT_TRUE(io.ready());
    EXPECT_EQ(image(), c.data_kept ? old : std::string(28672, '\0'));
  }
}

TEST_F(FloppyTest, AnImageThatCannotBeCreatedLeavesTheChannelNotReady) {
  // The parent directory does not exist, so creation fails whatever the flags are.
  std::string missing = dir_ + "/no/such/dir/floppy.img";
  struct Case {
    int flags;
    const char* text;
  } cases[] = {
      {0, "Error while creating floppy I/O file!"},
      {F_NOCREATE,
       "Error while creating floppy I/O file, because it wasn't found even "
       "though F_NOCREATE was specified!"},
  };
  for (const Case& c : cases) {
    FloppyIO io(missing.c_str(), c.flags);
    EXPECT_FALSE(io.ready());
    EXPECT_EQ(io.lastError, -3);
    EXPECT_EQ(io.errorText, c.text);
    // The layout is set even when opening fails, so the offsets can be read on a dead channel.
    EXPECT_EQ(io.imageSize, 28672);
    EXPECT_EQ(io.outputSyncOffset, 28670);
    EXPECT_EQ(io.send("x"), -4);
    io.clear();
    EXPECT_FALSE(io.ready());  // nothing to use: still not ready
  }
}

TEST_F(FloppyTest, AShortImageIsAnErrorNotAMessage) {
  // The input area starts at 14335, far past the end of these 100 bytes. Both flags are needed
  // below to keep the file this short.
  write_file(std::string(100, 'z'));
  FloppyIO io(path_.c_str(), F_NOCREATE | F_KEEPDATA);
  // Opening does not check the size, so the error first appears when something is read.
  ASSERT_TRUE(io.ready());
  std::string text = "before";
  EXPECT_EQ(io.receive(&text), -1);
  EXPECT_EQ(text, "before");
  EXPECT_EQ(io.errorText,
            "I/O Stream reported no-good state while receiving!");
}

TEST_F(FloppyTest, ThrowModeRaisesFloppyIOExceptions) {
  std::string missing = dir_ + "/no/such/floppy.img";
  try {
    // The constructor itself throws, so there is no channel object left to ask for its error.
    FloppyIO io(missing.c_str(), F_THROW);
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -3);
    EXPECT_STREQ(e.what(),
                 "Error while creating floppy I/O file!. Error code = -3");
  }

  FloppyIO io(path_.c_str(), F_THROW | F_SYNCMODE);
  ASSERT_TRUE(io.ready());
  // This failure leaves the channel not ready, which the next send depends on to get -4 instead of
  // another time-out.
  EXPECT_THROW(io.send("abc"), FloppyIOException);  // time-out
  try {
    io.send("abc");
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -4);
    EXPECT_EQ(e.message, "Stream is not ready!");
    EXPECT_STREQ(e.what(), "Stream is not ready!. Error code = -4");
  }
  // The exception carries the newest message, the channel all of them.
  EXPECT_EQ(io.errorText,
            "Stream is not ready! (Timed-out while waiting for sync!)");
}

TEST(FloppyIOException, DefaultAndSet) {
  FloppyIOException e;
  EXPECT_EQ(e.code, 0);
  EXPECT_STREQ(e.what(), ". Error code = 0");
  FloppyIOException& same = e.set(-2, "Timed-out while waiting for sync!");
  // set() returns the object itself, so it can be filled and thrown in one expression.
  EXPECT_EQ(&same, &e);
  EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
}

}  // namespace
