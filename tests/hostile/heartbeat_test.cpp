// SPDX-License-Identifier: LGPL-3.0-or-later
// The heartbeat row of the hostile-guest table. The heartbeat is first
// looked at after 600 s of running, then every interval: too long for a
// whole job, so these cases run the driver's loop in-process on the
// virtual clock. Only the guest's own entry in shared/ may beat: a host
// file that a link or a linked directory leads to is touched every pass
// and must not count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/orvane/driver_fixture.h"

namespace {

// `path`'s own time (a link's, not its target's) set to `t` after a fixed
// epoch.
void set_mtime(const std::string& path, double t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(1e9 + t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(HostileHeartbeat, OnlyTheGuestsOwnEntryBeats) {
  struct CASE {
    const char* attack;
    std::string name;                           // the job's heartbeat name
    std::function<void(const std::string&)> plant;  // given the host dir
    std::function<void(int)> each_pass;         // the guest's hand
    int passes;                                 // until the job ends
    int status;
  } cases[] = {
      {"link to a host file", "beat",
       [](const std::string& host) { symlink((host + "/beat").c_str(), "shared/beat"); },
       [](int) {}, 661, 194},
      {"linked directory", "d/beat",
       [](const std::string& host) { symlink(host.c_str(), "shared/d"); },
       [](int) {}, 601, 194},
      {"FIFO", "beat", [](const std::string&) { mkfifo("shared/beat", 0644); },
       [](int) {}, 661, 194},
      {"directory", "beat", [](const std::string&) { mkdir("shared/beat", 0755); },
       [](int) {}, 661, 194},
      // Its size is never read: touched, it beats.
      {"huge sparse file", "beat",
       [](const std::string&) {
         int fd = open("shared/beat", O_WRONLY | O_CREAT, 0644);
         (void)!ftruncate(fd, off_t(10) << 30);
         close(fd);
       },
       [](int pass) { set_mtime("shared/beat", pass); }, 1002, 0},
      // Between passes the entry is a stale file or a stale link to the
      // fresh host file, one after the other.
      {"swapped file and link", "beat", [](const std::string&) {},
       [](int pass) {
         unlink("shared/beat");
         if (pass % 2) {
           (void)!symlink("../host/beat", "shared/beat");
         } else {
           close(open("shared/beat", O_WRONLY | O_CREAT, 0644));
         }
         set_mtime("shared/beat", 0);
       },
       661, 194},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.attack);
    DRIVER_RIG t;
    mkdir("shared", 0755);
    mkdir("host", 0755);
    std::string host = t.slot.path + "/host";
    t.slot.write("host/beat", "");
    c.plant(host);
    set_mtime("shared/beat", 0);
    t.vm.heartbeat_filename = c.name;
    t.vm.minimum_heartbeat_interval = 60;
    t.vm.job_duration = 1000;
    t.rt.on_status = [&c](int pass) {
      set_mtime("host/beat", pass);
      c.each_pass(pass);
    };
    LOG_CAPTURE log;
    EXPECT_EQ(t.passes_until_end(), c.passes);
    EXPECT_EQ(t.rt.end.status, c.status);
    if (c.status == 194) {
      EXPECT_TRUE(contains(log.messages(), "VM Heartbeat file specified, but missing"));
    }
  }
}

}  // namespace
