// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/temp_dir.h"

namespace {

// The digest that the system's md5sum gives for `path`.
std::string md5sum_of(const std::string& path) {
  // Single quotes keep the shell from splitting or expanding the path, which must therefore
  // contain no single quote itself.
  std::string cmd = "md5sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[64] = "";
  if (!fgets(buf, sizeof(buf), p)) buf[0] = 0;
  pclose(p);
  // md5sum prints the 32 hex digits first and the file name after them, so a line cut off by the
  // small buffer still holds the whole digest. If the command prints nothing, the result is empty.
  return std::string(buf).substr(0, 32);
}

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// each run and a failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, 0);
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Each message goes through the buffer function and both string overloads, which must agree on
  // the digest.
  for (const Case& c : cases) {
    std::string in = c.in;
    char hex[MD5_HEX_LEN];
    EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size()), hex),
              0);
    EXPECT_STREQ(hex, c.digest) << '"' << c.in << '"';
    EXPECT_EQ(md5_string(reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())),
              c.digest);
    EXPECT_EQ(md5_string(in), c.digest);
  }
}

// Lengths around the 64-byte block and the 56-byte padding limit, and files
// larger than one 4096-byte read, against the system's md5sum.
TEST(Md5, FileAndBlockAgreeWithMd5sumAcrossBlockBoundaries) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Padding adds one byte and an 8-byte length, so 55 bytes still fit one block (55 + 1 + 8 = 64)
  // while 56 need a second. The same step recurs at 119 and 120, one block later.
  size_t sizes[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4095, 4096, 4097,
                    1 << 20};
  for (size_t n : sizes) {
    std::string data = random_bytes(n, static_cast<unsigned>(n));
    std::string path = dir / "data";
    ASSERT_TRUE(write_file(path, data));
    std::string expected = md5sum_of(path);
    // An empty result means md5sum could not be run; stopping here keeps that from looking like a
    // wrong digest.
    ASSERT_EQ(expected.size(), 32u);
    char hex[MD5_HEX_LEN];
    md5_block(reinterpret_cast<const unsigned char*>(data.data()),
              static_cast<int>(n), hex);
    EXPECT_EQ(hex, expected) << n;
    // No real count is negative, so the check below proves that md5_file set the value.
    double nbytes = -1;
    ASSERT_EQ(md5_file(path.c_str(), hex, nbytes), 0);
    EXPECT_EQ(hex, expected) << n;
    EXPECT_EQ(nbytes, static_cast<double>(n));
  }
}

TEST(Md5, GzipHeaderIsCountedButNotHashed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string body = "payload after the header";
  // The explicit length is needed because the header contains zero bytes; built from the pointer
  // alone, the string would end after three characters.
  std::string header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  std::string path = dir / "f.gz";
  ASSERT_TRUE(write_file(path, header + body));
  char hex[MD5_HEX_LEN];
  double nbytes = 0;
  ASSERT_EQ(md5_file(path.c_str(), hex, nbytes, true), 0);
  EXPECT_EQ(hex, md5_string(body));
  // The count covers the whole file, 10 + 24 = 34 bytes, although the digest covers only the 24
  // after the header.
  EXPECT_EQ(nbytes, 10.0 + body.size());

  struct Bad {
    // The first entry differs from the accepted header only in its third byte, 7 instead of 8.
    std::string content;
  } bad[] = {{std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03", 10) + body},
             {"plain text, not gzip"},
             {std::string("\x1f\x8b\x08", 3)}};  // shorter than a header
  for (const Bad& b : bad) {
    ASSERT_TRUE(write_file(path, b.content));
    EXPECT_EQ(md5_file(path.c_str(), hex, nbytes, true), ERR_BAD_FILE_FORMAT);
    // On the first pass hex still holds the digest of body from above, so this shows that a
    // refused file clears it.
    EXPECT_STREQ(hex, "");
  }
}

TEST(Md5, BadInputIsRefused) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string missing = dir / "missing";
  char hex[MD5_HEX_LEN];
  double nbytes = 5;
  // Capturing has to start before the call, since the message is written to stderr while md5_file
  // runs.
  testing::internal::CaptureStderr();
  EXPECT_EQ(md5_file(missing.c_str(), hex, nbytes), ERR_FOPEN);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "md5_file: can't open " + missing + "\n");
  EXPECT_STREQ(hex, "");

  const unsigned char data[] = "abc";
  EXPECT_EQ(md5_block(data, -1, hex), ERR_UNEXPECTED_NEGATIVE_VALUE);
  EXPECT_STREQ(hex, "");
  EXPECT_EQ(md5_block(nullptr, 3, hex), ERR_UNEXPECTED_NULL_POINTER);
  // A null pointer is accepted when the length is zero and gives the digest of the empty message,
  // the same as the first entry of the table in the first test.
  EXPECT_EQ(md5_block(nullptr, 0, hex), 0);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  // This overload returns no error code, so a negative length shows up as an empty string.
  EXPECT_EQ(md5_string(data, -5), "");
}
