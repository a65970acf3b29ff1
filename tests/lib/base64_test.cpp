// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/base64.h"

#include <gtest/gtest.h>

#include <string>

// Compares r_base64_encode with known pairs of input and output, including zero, one and two
// padding characters, then checks the length and form of one long result.
TEST(Base64, EncodesKnownVectorsWithPadding) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {"\xff\xfe\xfd", "//79"},           // high bytes must not sign-extend
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r_base64_encode(c.in.data(), c.in.size()), c.out) << c.out;
  }
  EXPECT_EQ(r_base64_encode(nullptr, 0), "");
}

// 1000 bytes make 333 full groups of three and one leftover byte, so 334 groups of four
// characters: 1336.
TEST(Base64, LongInputHasNoLineBreaks) {
  std::string in(1000, 'x');
  std::string out = r_base64_encode(in.data(), in.size());
  EXPECT_EQ(out.size(), 1336u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}
