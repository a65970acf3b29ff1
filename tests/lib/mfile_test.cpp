// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/mfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"

namespace {

// Gives each test a directory of its own: googletest builds a new fixture object per test, SetUp
// creates the directory and TearDown removes it with its contents.
class MfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so dir_
    // holds the real name afterwards.
    dir_ = std::string(base && *base ? base : "/tmp") + "/mfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(&dir_[0]), nullptr);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // Reads in binary so that bytes compare exactly. A file that cannot be opened yields an empty
  // string, just like an empty file.
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The count includes the dot entries and the descriptor opendir itself uses. That surplus is the
  // same on each call, so only the difference between two results means anything.
  static int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  }
  std::string dir_;
};

TEST_F(MfileTest, PrintfInPiecesThenCloseWritesExactlyThoseBytes) {
  MFILE mf;
  ASSERT_EQ(mf.open(path("out.xml").c_str(), "w"), 0);
  EXPECT_EQ(mf.tell(), 0);  // nothing reaches the file before a flush
  std::string expected;
  for (int i = 0; i < 7000; ++i) {
    // Nine digits and a newline make 10 characters, plus the terminator 11; 7000 such pieces give
    // the 70000 bytes expected below.
    char piece[11];
    snprintf(piece, sizeof(piece), "%09d\n", i);
    ASSERT_EQ(mf.printf("%s", piece), 10);
    expected += piece;
  }
  EXPECT_EQ(mf.len, 70000);
  EXPECT_EQ(mf.tell(), 0);
  EXPECT_EQ(mf.close(), 0);
  EXPECT_EQ(contents(path("out.xml")), expected);
  EXPECT_EQ(mf.file, nullptr);
  EXPECT_EQ(mf.close(), 0);
}

TEST_F(MfileTest, AppendFunctionsAndTheirResults) {
  MFILE mf;
  EXPECT_EQ(mf.puts("ab"), 2);
  EXPECT_EQ(mf._putchar('c'), 'c');
  // The result is the byte as an unsigned value, 233, and not the negative number a signed char
  // would give.
  EXPECT_EQ(mf._putchar('\xE9'), 0xE9);
  // Like fwrite, this returns the number of items: three items of two bytes append the six
  // characters 012345.
  EXPECT_EQ(mf.write("0123456789", 2, 3), 3);
  // The formatted length is 11, counting the NUL and the eight characters after it, yet only the
  // two before the NUL are appended.
  EXPECT_EQ(mf.printf("%d|%c|ignored", 7, 0), 11);  // text ends at the NUL
  char* p = nullptr;
  int n = 0;
  mf.get_buf(p, n);
  ASSERT_NE(p, nullptr);
  // The literal is split because a hex escape would otherwise swallow the digits that follow it.
  EXPECT_EQ(std::string(p, n), "abc\xE9" "012345" "7|");
  EXPECT_EQ(p[n], '\0');
  free(p);  // the caller owns the block now
  EXPECT_EQ(mf.buf, nullptr);
  EXPECT_EQ(mf.len, 0);
  EXPECT_EQ(mf.puts("again"), 5);  // appending after get_buf starts afresh
  EXPECT_STREQ(mf.buf, "again");
}

TEST_F(MfileTest, TooLongFormattedTextIsRefused) {
  MFILE mf;
  mf.puts("keep");
  std::string big(100000, 'x');
  testing::internal::CaptureStderr();
  // The limit of 100000 includes the terminator, so 100000 characters are refused and 99999 pass.
  // A refused call leaves the earlier text and length untouched.
  EXPECT_EQ(mf.printf("%s", big.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "ERROR: buffer too small in MFILE::vprintf()\n"
            "ERROR: format: %s\n"
            "ERROR: k=100000, BUFSIZE=100000\n");
  EXPECT_STREQ(mf.buf, "keep");
  EXPECT_EQ(mf.len, 4);
  EXPECT_EQ(mf.printf("%s", big.c_str() + 1), 99999);  // just fits
  EXPECT_EQ(mf.len, 4 + 99999);
}

TEST_F(MfileTest, FlushAndErrors) {
  MFILE mf;
  EXPECT_EQ(mf.open(path("missing/dir/x").c_str(), "w"), ERR_FOPEN);
  // The object stays usable after the failed open: this text waits in memory and reaches the file
  // opened further down.
  mf.puts("data");
  EXPECT_EQ(mf.flush(), ERR_FWRITE);  // no file: the data stays
  EXPECT_EQ(mf.len, 4);

  ASSERT_EQ(mf.open(path("f").c_str(), "w"), 0);
  EXPECT_EQ(mf.flush(), 0);
  EXPECT_EQ(mf.len, 0);
  EXPECT_EQ(mf.tell(), 4);
  // A separate stream reads the file while mf is still open, so flush must have pushed the bytes
  // out of the stdio buffer too.
  EXPECT_EQ(contents(path("f")), "data");
  mf.puts("more");
  EXPECT_EQ(mf.close(), 0);
  EXPECT_EQ(contents(path("f")), "datamore");

  // A stream that cannot be written: the data is dropped and the short
  // write reported.
  MFILE ro;
  ASSERT_EQ(ro.open(path("f").c_str(), "r"), 0);
  ro.puts("x");
  EXPECT_EQ(ro.close(), ERR_FWRITE);
  EXPECT_EQ(contents(path("f")), "datamore");
}

TEST_F(MfileTest, FileIsCloseOnExecAndNotLeakedWhenAbandoned) {
  // Taken before the inner block, whose end destroys mf; equal counts afterwards mean that both
  // opened files were closed.
  int before = open_descriptors();
  {
    MFILE mf;
    ASSERT_EQ(mf.open(path("a").c_str(), "w"), 0);
    int flags = fcntl(fileno(mf.file), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    ASSERT_EQ(mf.open(path("b").c_str(), "w"), 0);  // the first one is closed
    mf.puts("unflushed");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(contents(path("b")), "");  // an abandoned MFILE writes nothing
}

TEST(MiofileWrite, BufferKeepsAtMostSizeMinusOne) {
  char buf[16];
  memset(buf, 'z', sizeof(buf));
  MIOFILE mio;
  mio.init_buf_write(buf, sizeof(buf));
  EXPECT_STREQ(buf, "");
  mio.printf("%s", "0123456789");
  mio.printf("<%d>", 42);
  // The earlier calls used 10 + 4 = 14 of the 15 usable characters, so only the first letter of
  // this text fits.
  mio.printf("%s", "tail");
  EXPECT_STREQ(buf, "0123456789<42>t");
  mio.printf("more");  // full: nothing more is written
  EXPECT_STREQ(buf, "0123456789<42>t");
}

TEST(MiofileWrite, MfileTakesPrecedenceThenFile) {
  MFILE mf;
  char outbuf[64] = {};
  FILE* f = fmemopen(outbuf, sizeof(outbuf), "w");
  ASSERT_NE(f, nullptr);
  MIOFILE mio;
  mio.init_file(f);
  EXPECT_EQ(mio.printf("<a>%d</a>\n", 1), 9);
  mio.init_mfile(&mf);
  EXPECT_EQ(mio.printf("<b>%s</b>\n", "x"), 9);
  // Closing flushes the stream into outbuf, so it has to come before the comparison.
  fclose(f);
  EXPECT_STREQ(outbuf, "<a>1</a>\n");
  EXPECT_STREQ(mf.buf, "<b>x</b>\n");

  MIOFILE none;
  // Without any destination set, printf reports failure.
  EXPECT_EQ(none.printf("x"), -1);
}

}  // namespace
