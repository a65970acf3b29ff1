// SPDX-License-Identifier: LGPL-3.0-or-later
// The VM log's tail is kept between reads and read again only as far as
// the file changed; what a caller gets must be what a fresh read gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/orvane/stub_vm.h"
#include "tests/orvane/temp_slot.h"

namespace {

const char kLog[] = "tavri_x/Logs/VBox.log";

std::string lines(int from, int count, char mark = 'a') {
  std::string s;
  char buf[64];
  for (int i = from; i < from + count; ++i) {
    snprintf(buf, sizeof buf, "00:00:%02d.%06d %c line %d\n", i % 60, i, mark, i);
    s += buf;
  }
  return s;
}

void write_file(const std::string& path, const std::string& text,
                std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << text;
}

// As a fresh read gives it: the last `size` bytes, less a line it cut.
std::string fresh_tail(unsigned int size) {
  std::ifstream in(kLog, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::string tail = all.size() > size ? all.substr(all.size() - size) : all;
  if (tail.size() >= size - 115u) {
    size_t nl = tail.find('\n');
    tail = nl == std::string::npos ? "" : tail.substr(nl + 1);
  }
  return tail;
}

// Dates the log `hours` from the time of the first call: an hour back is a
// log nobody wrote to for a while; ahead, a time stamp that tells nothing.
void date_log(int hours) {
  static struct timespec base = [] {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }();
  struct timespec times[2] = {base, base};
  times[0].tv_sec += hours * 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, kLog, times, 0), 0);
}

}  // namespace

TEST(VmLogTail, EachReadGivesWhatAFreshReadGives) {
  TEMP_SLOT slot;
  STUB_VM vm;
  vm.vm_master_name = "tavri_x";
  ASSERT_EQ(mkdir("tavri_x", 0755), 0);
  ASSERT_EQ(mkdir("tavri_x/Logs", 0755), 0);

  struct STEP {
    const char* what;
    void (*change)();
  };
  const STEP steps[] = {
      {"first read", [] { write_file(kLog, lines(0, 50)); }},
      {"unchanged for an hour", [] { date_log(-1); }},
      {"appended", [] { write_file(kLog, lines(50, 10), std::ios::app); }},
      {"grown past every tail", [] { write_file(kLog, lines(60, 900), std::ios::app); }},
      {"rewritten, same size", [] { write_file(kLog, lines(0, 960, 'b')); }},
      // The same size and time stamp: a time stamp not older than the read
      // cannot tell a change made right after it.
      {"dated ahead", [] { date_log(1); }},
      {"rewritten, same size and time stamp",
       [] {
         write_file(kLog, lines(0, 960, 'f'));
         date_log(1);
       }},
      {"rewritten with a new end, then longer",
       [] {
         date_log(-1);
         write_file(kLog, lines(0, 970, 'c'));
       }},
      {"cut shorter", [] { write_file(kLog, lines(0, 3, 'd')); }},
      {"replaced by another file",
       [] {
         write_file("tavri_x/Logs/new", lines(0, 30, 'e'));
         ASSERT_EQ(rename("tavri_x/Logs/new", kLog), 0);
       }},
      {"emptied", [] { write_file(kLog, ""); }},
      {"one long line", [] { write_file(kLog, std::string(20000, 'x')); }},
  };
  for (const STEP& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (unsigned int size : {8192u, 16384u, 8192u}) {
      std::string got = "stale";
      ASSERT_EQ(vm.get_vm_log(got, true, size), 0);
      EXPECT_EQ(got, fresh_tail(size)) << size;
    }
  }

  // A log that is gone leaves what the caller holds.
  ASSERT_EQ(unlink(kLog), 0);
  std::string held = "held";
  EXPECT_EQ(vm.get_vm_log(held, true, 8192), 0);
  EXPECT_EQ(held, "held");
}
