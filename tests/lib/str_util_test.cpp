// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Runs the std::string and char* forms of whitespace stripping over one shared table, so that both
// must give the same results. The time formatting tests use a fixture that sets the zone to UTC,
// because the expected texts depend on local time, and puts the old zone back afterwards.
struct StripCase {
  std::string in;
  std::string out;
};

const StripCase kStripCases[] = {
    {"  abc \n", "abc"},
    {"   ", ""},
    {"", ""},
    {"\t\r\n\v\fx y\t\r\n\v\f", "x y"},
    {"abc", "abc"},
    {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},  // leading 0xC3 stops the front
    {" \xA0x\xA0 ", "\xA0x\xA0"},                  // 0xA0 is not a blank here
    {" \x85", "\x85"},                             // nor is 0x85 at the back
    {std::string(" a\0b ", 5), std::string("a\0b", 3)},
};

TEST(StripWhitespace, StringAndCharFormsAgreeOnTable) {
  for (const StripCase& c : kStripCases) {
    std::string s = c.in;
    strip_whitespace(s);
    EXPECT_EQ(s, c.out) << "input [" << c.in << "]";

    if (c.in.find('\0') != std::string::npos) continue;  // no C form for that
    std::string buf = c.in;
    // Strips in place. The std::string keeps its old size, so the result is read up to the
    // terminating NUL.
    strip_whitespace(&buf[0]);
    EXPECT_STREQ(buf.c_str(), c.out.c_str()) << "input [" << c.in << "]";
  }
}

TEST(StripWhitespace, CharFormToleratesNullPointer) {
  strip_whitespace(static_cast<char*>(nullptr));
}

class TimeToStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimeToStringTest, ZeroIsDashes) { EXPECT_STREQ(time_to_string(0), "---"); }

TEST_F(TimeToStringTest, FormatsLocalTimeWithMonthName) {
  // The fraction is dropped, not rounded: .75 still gives second 09.
  EXPECT_STREQ(time_to_string(1709647629.75), "05-Mar-2024 14:07:09");
  EXPECT_STREQ(time_to_string(1), "01-Jan-1970 00:00:01");
}

}  // namespace
