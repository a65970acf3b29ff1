// SPDX-License-Identifier: LGPL-3.0-or-later
// graphics_status.xml and the graphics program's shared-memory area.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/graphics_status.h"
#include "lib/error_numbers.h"
#include "tests/api/runtime_fixture.h"

namespace {

// Checks that the graphics status record survives a write and a read, how its reader treats
// missing or broken files, and how the graphics shared memory is named and mapped. The tests that
// need a running task start it through the fixture with a client and slot data; the reader test
// works on files alone. The suspend message has to be followed by a tick before the status is
// written, so that the record shows it.
TEST_F(RuntimeTest, GraphicsStatusIsWrittenAndReadBack) {
  start_with_client(driver_options());
  ASSERT_TRUE(client_->control_channel.send_msg("<suspend/>"));
  tick();
  ASSERT_EQ(tavri_write_graphics_status(12.5, 30, 0.25), 0);
  char expected[1024];
  snprintf(expected, sizeof(expected),
           "<graphics_status>\n"
           "    <updated_time>%f</updated_time>\n"
           "    <cpu_time>12.500000</cpu_time>\n"
           "    <elapsed_time>30.000000</elapsed_time>\n"
           "    <fraction_done>0.250000</fraction_done>\n"
           "    <tavri_status>\n"
           "        <no_heartbeat>0</no_heartbeat>\n"
           "        <suspended>1</suspended>\n"
           "        <quit_request>0</quit_request>\n"
           "        <abort_request>0</abort_request>\n"
           "        <network_suspended>0</network_suspended>\n"
           "    </tavri_status>\n"
           "</graphics_status>\n",
           dtime());
  // The exact match needs dtime() to give the same six decimals here as at the moment of writing.
  EXPECT_EQ(read_file("graphics_status.xml"), expected);
  double updated, cpu, elapsed, fraction;
  TAVRI_STATUS status;
  ASSERT_EQ(tavri_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status), 0);
  // The file keeps six decimals, so the time read back may differ from the clock by rounding.
  EXPECT_NEAR(updated, dtime(), 1e-5);
  EXPECT_EQ(cpu, 12.5);
  EXPECT_EQ(elapsed, 30);
  EXPECT_EQ(fraction, 0.25);
  EXPECT_EQ(status.suspended, 1);
  EXPECT_EQ(status.quit_request, 0);
}

TEST_F(RuntimeTest, GraphicsStatusReaderFailures) {
  struct Case {
    const char* content;  // nullptr: no file
    int rc;
    double cpu;           // value read before the failure
  };
  const Case cases[] = {
      {nullptr, ERR_FOPEN, 0},
      {"<other/>\n", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 0},
      {"<graphics_status>\n<cpu_time>4.000000</cpu_time>\n<tavri_status>\n",
       ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 4},
      {"<graphics_status>\n<unknown>1</unknown>\n<cpu_time>2</cpu_time>\n"
       "</graphics_status>\n", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    // Removes the file left by the previous case, so that a null content really means no file.
    unlink("graphics_status.xml");
    if (c.content) write_file("graphics_status.xml", c.content);
    // The 9s stand for stale caller data: the reader has to replace them with 0 even when it
    // fails, as when the file is missing.
    double updated = 9, cpu = 9, elapsed = 9, fraction = 9;
    TAVRI_STATUS status;
    status.suspended = 9;
    EXPECT_EQ(tavri_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status),
              c.rc);
    EXPECT_EQ(cpu, c.cpu);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(status.suspended, 0);
  }
}

TEST_F(RuntimeTest, GraphicsSharedMemoryIsNamedAfterPrefixAndSlot) {
  start_with_client(driver_options(), "<slot>3</slot>\n");
  char* p = static_cast<char*>(tavri_graphics_make_shmem("gfx", 4096));
  ASSERT_NE(p, nullptr);
  struct stat st;
  ASSERT_EQ(stat("tavri_gfx_3", &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for owner and
  // group.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_size, 4096);
  p[10] = 'x';
  char* q = static_cast<char*>(tavri_graphics_get_shmem("gfx"));
  ASSERT_NE(q, nullptr);
  // The byte written through p shows up through q, so both mappings share the same memory rather
  // than holding copies.
  EXPECT_EQ(q[10], 'x');
  EXPECT_EQ(tavri_graphics_get_shmem("none"), nullptr);
  munmap(p, 4096);
  munmap(q, 4096);
}

}  // namespace
