// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vboxlogging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "lib/time_util.h"

namespace {

// The logger takes its time from a test clock, so the expected stamp can be worked out after the
// line was written.
class VboxlogTest : public ::testing::Test {
 protected:
  void SetUp() override { test_set_clock(&clock_); }
  // clock_ is a member and dies with the fixture, so the pointer to it is withdrawn first.
  void TearDown() override { test_set_clock(nullptr); }

  // The prefix a line written now carries.
  std::string prefix() {
    // The cast drops any fraction of a second. The stamp is in local time; in UTC, 1700000000
    // gives "2023-11-14 22:13:20".
    time_t t = static_cast<time_t>(clock_.now());
    struct tm local;
    localtime_r(&t, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " (" + std::to_string(getpid()) + "): ";
  }

  VIRTUAL_CLOCK clock_{1700000000.0};
};

TEST_F(VboxlogTest, WritesStampPidMessageAndNewline) {
  testing::internal::CaptureStderr();
  int n = vboxlog_msg("Detected: %s (%d)", "VirtualBox 7.0", 42);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, prefix() + "Detected: VirtualBox 7.0 (42)\n");
  // The return value counts the message alone, 29 characters here, without prefix or newline.
  EXPECT_EQ(n, static_cast<int>(std::string("Detected: VirtualBox 7.0 (42)").size()));
}

TEST_F(VboxlogTest, MultiLineNoteLeavesTheStampOnALineOfItsOwn) {
  testing::internal::CaptureStderr();
  // The line break comes from the format itself, so the prefix is followed by it directly.
  vboxlog_msg("\n%s", "first\nsecond");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, prefix() + "\nfirst\nsecond\n");
}

TEST_F(VboxlogTest, NullFormatWritesNothing) {
  const char* none = nullptr;
  testing::internal::CaptureStderr();
  // Not even the prefix is written.
  EXPECT_EQ(vboxlog_msg(none), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(VboxlogTest, LinesFromSeveralThreadsStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) vboxlog_msg("thread %d line %d", t, i);
    });
  }
  // All threads must have finished before the captured text is fetched.
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStderr();
  std::string p = prefix();
  size_t lines = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // Every line, the last included, must end in a newline.
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    // Output mixed from two threads would break the prefix or the word after it.
    ASSERT_EQ(line.compare(0, p.size(), p), 0) << line;
    ASSERT_EQ(line.compare(p.size(), 7, "thread "), 0) << line;
    pos = end + 1;
    lines++;
  }
  // Four threads write 200 lines each, so none may be lost.
  EXPECT_EQ(lines, 800u);
}

TEST(VboxlogEscape, ControlCharactersBecomeHexAndTheRestStays) {
  // A stray 0x80 byte is escaped but 0xff stays, as it is no C1 value.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 100% \\ \"q\"", "plain text 100% \\ \"q\""},
      {"a\rforged", "a\\x0dforged"},
      {"\n\t\x1b[2J", "\\x0a\\x09\\x1b[2J"},
      {std::string("\0\x1f\x20\x7f\x80\xff", 6), "\\x00\\x1f \\x7f\\x80\xff"},
      // C1 controls as UTF-8 (U+009B is a terminal's CSI) and as stray bytes;
      // other UTF-8 text, its continuation bytes alike, stays.
      {"a\xc2\x9b" "31m\xc2\x85\xc2\xa0", "a\\xc2\\x9b" "31m\\xc2\\x85\xc2\xa0"},
      {"\x9b" "2J \xc5\x9b \xe2\x82\xac \xc2", "\\x9b" "2J \xc5\x9b \xe2\x82\xac \xc2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vboxlog_escape(c.first), c.second);
}

TEST(VboxlogEscape, LinesKeepTheirNewlinesAndOnlyThePickedAreEscaped) {
  // A carriage return just before a newline is dropped, while any other becomes \x0d. With
  // `only_holding` set, a line without that text keeps its tab but still loses the carriage return
  // at its end.
  struct CASE {
    std::string text;
    const char* only_holding;
    std::string expected;
  } cases[] = {
      {"a\r\nb\x1b\rc\n\nlast\r", nullptr, "a\nb\\x1b\\x0dc\n\nlast\\x0d"},
      {"host\tline\r\nGuest Log: x\ty\r\nGuest Log: z", "Guest Log:",
       "host\tline\r\nGuest Log: x\\x09y\nGuest Log: z"},
      {"", nullptr, ""},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(vboxlog_escape_lines(c.text, c.only_holding), c.expected) << c.text;
  }
}

}  // namespace
