// SPDX-License-Identifier: LGPL-3.0-or-later
// Whole jobs under `orvane --hypervisor qemu`: the client double runs the
// real orvane, which runs the test guest under QEMU. The guest's settings
// reach it through the floppy (orvane writes the init data there); every
// step the client takes waits for something the guest or orvane did.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/temp_dir.h"
#include "tests/orvane/job_e2e_fixture.h"
#include "tests/qemu/guest_fixture.h"

namespace {

using job_e2e::JOB_RIG;
using job_e2e::RUN;
using job_e2e::json_field;

struct TICK {
  int n = 0;
  std::string boot;
  double uptime = 0;
};

class QemuJob : public testing::Test, public JOB_RIG {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("qemu-system-x86_64 qemu-img");
    orvane_args = {"--hypervisor", "qemu"};
    std::filesystem::copy_file(guest_image(), root + "/vm_image.vdi",
                               std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    // A QEMU that outlived a failed test is ended here.
    for (int pid : qemu_processes()) {
      PROCESS_GUARD guard;
      guard.watch_pid(pid);
    }
  }

  // The job file: the guest's files in the share, and `extra`.
  void qemu_job(const std::string& extra) {
    job_e2e::write_text(
        root + "/vbox_job.xml",
        "<vbox_job>\n<os_name>Linux26_64</os_name>\n"
        "<memory_size_mb>128</memory_size_mb>\n<enable_shared_directory/>\n"
        "<enable_floppyio/>\n<fraction_done_filename>fraction_done</fraction_done_filename>\n"
        "<completion_trigger_file>completion</completion_trigger_file>\n"
        "<temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n" +
            extra + "\n</vbox_job>\n");
  }

  // The client step that hands the guest its settings in the init data.
  static std::string guest_job(const std::string& words) {
    std::string escaped;
    for (char c : words) escaped += c == ' ' ? std::string("\\x20") : std::string(1, c);
    return "init_xml <guest_job>" + escaped + "</guest_job>";
  }

  // QEMU processes working in this job's slot.
  std::vector<int> qemu_processes() {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      int pid = atoi(e->d_name);
      if (pid <= 0) continue;
      std::string exe = std::filesystem::read_symlink(
          "/proc/" + std::string(e->d_name) + "/exe", ec_).string();
      std::string cwd = std::filesystem::read_symlink(
          "/proc/" + std::string(e->d_name) + "/cwd", ec_).string();
      if (exe.find("qemu-system") != std::string::npos && cwd == slot) {
        out.push_back(pid);
      }
    }
    closedir(d);
    return out;
  }

  std::vector<TICK> ticks() {
    std::vector<TICK> out;
    std::istringstream in(job_e2e::read_text(slot + "/shared/guest_log"));
    std::string word;
    TICK t;
    while (in >> word >> t.n >> t.boot >> t.uptime) out.push_back(t);
    return out;
  }

  // Seconds between the first log lines holding `from` and `to` (whole
  // seconds of the log's time stamps), or -1.
  int log_seconds_between(const std::string& from, const std::string& to) {
    std::string text = log();
    auto stamp = [&](const std::string& what) -> long {
      size_t at = text.find(what);
      if (at == std::string::npos) return -1;
      size_t line = text.rfind('\n', at);
      line = line == std::string::npos ? 0 : line + 1;
      struct tm tm = {};
      if (!strptime(text.c_str() + line, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
      return static_cast<long>(mktime(&tm));
    };
    long a = stamp(from), b = stamp(to);
    return a < 0 || b < 0 ? -1 : static_cast<int>(b - a);
  }

  std::string vm_dir() {
    std::string text = log();
    size_t at = text.find("Create VM. (");
    if (at == std::string::npos) return slot + "/<none>";
    return slot + "/" + text.substr(at + 12, text.find(',', at) - at - 12);
  }

  std::error_code ec_;
};

// Completion through the guest's trigger with its progress at the client,
// and a suspension on the way during which the guest's clock stands still.
TEST_F(QemuJob, CompletesWithProgressAndSurvivesASuspension) {
  qemu_job("");
  RUN r = run({guest_job("ticks=8 end=completion status=3"),
               "at 0 when shared/guest_log tick\\x203\\x20 suspend",
               "at 60 when stderr.txt new\\x20=\\x20'paused' resume"},
              300);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.finish_file, "3\n");
  EXPECT_NE(log().find("Detected: QEMU accelerator"), std::string::npos);
  EXPECT_NE(log().find("VM Completion File Detected."), std::string::npos);
  bool progressed = false;
  for (const std::string& l : r.lines("received", "<fraction_done>")) {
    double f = atof(job_e2e::element(json_field(l, "text"), "fraction_done").c_str());
    if (f >= 0.5) progressed = true;
  }
  EXPECT_TRUE(progressed);

  // The host paused the VM for seconds; no two ticks of the guest lie that
  // far apart on its own clock (whole seconds of the log: a clock that
  // went on would show at least the pause plus a tick).
  int paused = log_seconds_between("new = 'paused'", "(old = 'paused', new = 'running')");
  EXPECT_GE(paused, 3);
  std::vector<TICK> t = ticks();
  ASSERT_GE(t.size(), 8u);
  double longest = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    EXPECT_EQ(t[i].boot, t[0].boot);
    longest = std::max(longest, t[i].uptime - t[i - 1].uptime);
  }
  EXPECT_LT(longest, paused);

  // Finished: the VM is gone with its working disk and socket.
  EXPECT_TRUE(qemu_processes().empty());
  EXPECT_FALSE(job_e2e::exists(vm_dir() + "/disk.qcow2"));
  EXPECT_FALSE(job_e2e::exists(vm_dir() + "/qmp.sock"));
}

// A quit saves a checkpoint (snapshot) and the VM's state; the restarted
// task restores the checkpoint, and the same boot of the guest goes on
// from the tick it was saved at until it completes.
TEST_F(QemuJob, CheckpointQuitAndRestartFromTheSnapshot) {
  qemu_job("<enable_vm_savestate_usage/>");
  RUN first = run({guest_job("ticks=14 end=completion status=0"),
                   "at 0 when shared/guest_log tick\\x204\\x20 quit"},
                  300);
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.temporary_exit_file, "86400\n");
  EXPECT_TRUE(qemu_processes().empty());
  std::string saved = job_e2e::read_text(slot + "/vbox_checkpoint.xml");
  ASSERT_GT(atof(job_e2e::element(saved, "cpu_time").c_str()), 0) << saved;
  std::vector<TICK> before = ticks();
  ASSERT_FALSE(before.empty());

  unlink((slot + "/tavri_temporary_exit").c_str());
  unlink((slot + "/shared/guest_log").c_str());
  rename((slot + "/stderr.txt").c_str(), (root + "/stderr_first.txt").c_str());
  RUN second = run({guest_job("ticks=14 end=completion status=0")}, 300);
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.finish_file, "0\n");
  EXPECT_NE(log().find("Restore completed."), std::string::npos);
  std::vector<TICK> after = ticks();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().boot, before.front().boot);  // not booted again
  EXPECT_GT(after.front().n, 4);
  EXPECT_LE(after.front().n, before.back().n + 1);
  EXPECT_EQ(after.back().n, 14);
  EXPECT_TRUE(qemu_processes().empty());
}

TEST_F(QemuJob, AbortLeavesNoQemuSocketOrWorkingDisk) {
  qemu_job("");
  RUN r = run({guest_job("ticks=1000 end=none"),
               "at 0 when shared/guest_log tick\\x201\\x20 abort"},
              300);
  EXPECT_EQ(r.exit_status, 194);
  EXPECT_EQ(r.finish_file, "194\n");
  EXPECT_TRUE(qemu_processes().empty());
  EXPECT_TRUE(job_e2e::exists(vm_dir() + "/Logs/console.log"));
  // The console outlived the clean-up into the log.
  std::string text = log();
  size_t section = text.find("VM Execution Log:");
  ASSERT_NE(section, std::string::npos);
  EXPECT_NE(text.find("orvane-guest: tick 1", section), std::string::npos);
  EXPECT_FALSE(job_e2e::exists(vm_dir() + "/disk.qcow2"));
  EXPECT_FALSE(job_e2e::exists(vm_dir() + "/qmp.sock"));
  EXPECT_FALSE(job_e2e::exists(vm_dir() + "/qemu.pid"));
}

// What the guest does to owners and modes in the share stays the guest's:
// on the host its file is a plain one of the job's user, no set-uid or
// set-gid bit, no device node, and shared/ is closed to other users.
TEST_F(QemuJob, TheGuestsOwnersAndModesNeverReachTheHostFile) {
  qemu_job("");
  RUN r = run({guest_job("ticks=2 owners=1 end=completion status=0")}, 300);
  EXPECT_EQ(r.exit_status, 0);
  // The guest saw its own settings take hold.
  EXPECT_EQ(job_e2e::read_text(slot + "/shared/owned_seen"), "6755 1234 5678\n");
  struct stat st;
  ASSERT_EQ(lstat((slot + "/shared/owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | 0077), 0u) << std::oct << st.st_mode;
  ASSERT_EQ(lstat((slot + "/shared/node").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_uid, getuid());
  ASSERT_EQ(lstat((slot + "/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With the network on, a guest that connects to its gateway reaches
// nothing on the host's loopback. The job runs in a network namespace of
// its own (this test process enters it), whose only way out is a link
// that leads nowhere: no traffic leaves the machine.
TEST_F(QemuJob, TheGuestCannotReachTheHostsLoopback) {
  REQUIRE_PROGRAMS("passt ip");
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << strerror(errno);
  ASSERT_EQ(0, system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                      "ip addr add 192.0.2.2/24 dev v0 && ip link set v0 up && "
                      "ip link set v1 up && ip route add default via 192.0.2.1"));
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener, 8));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  int port = ntohs(addr.sin_port);

  qemu_job("<enable_network/>");
  RUN r = run({guest_job("ticks=1 probe=" + std::to_string(port) +
                         " end=completion status=0")},
              300);
  EXPECT_EQ(r.exit_status, 0);
  // The guest tried (and got no answer); nothing arrived.
  std::string probe = job_e2e::read_text(slot + "/shared/probe_result");
  EXPECT_NE(probe.find(" refused"), std::string::npos) << probe;
  fcntl(listener, F_SETFL, O_NONBLOCK);
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  close(listener);
  EXPECT_NE(log().find("Network through passt"), std::string::npos);
  EXPECT_EQ(log().find("WARNING: The guest can reach"), std::string::npos);
  EXPECT_TRUE(qemu_processes().empty());
}

// A guest kernel panic (reported through pvpanic) is a crash: the job ends
// as for a premature shutdown, with the guest's console in the log.
TEST_F(QemuJob, AGuestKernelPanicEndsTheJobAsACrash) {
  qemu_job("");
  RUN r = run({guest_job("ticks=1 end=panic")}, 300);
  EXPECT_EQ(r.exit_status, 194);
  EXPECT_EQ(r.finish_file, "194\n");
  std::string text = log();
  EXPECT_NE(text.find("VM Premature Shutdown Detected."), std::string::npos);
  EXPECT_EQ(text.find("Virtual machine exited."), std::string::npos);
  size_t section = text.find("VM Execution Log:");
  ASSERT_NE(section, std::string::npos);
  EXPECT_NE(text.find("Kernel panic", section), std::string::npos);
  EXPECT_NE(text.find("orvane-guest: done, ending with panic", section), std::string::npos);
  EXPECT_TRUE(qemu_processes().empty());
}

// Killed outright, orvane takes its QEMU with it: no VM runs on unwatched.
// The restart in the same slot still finishes the job.
TEST_F(QemuJob, AKilledOrvaneLeavesNoQemuRunning) {
  qemu_job("");
  RUN first = run({guest_job("ticks=1000 end=none"),
                   "at 0 when shared/guest_log tick\\x201\\x20 kill"},
                  300);
  EXPECT_EQ(first.finish_file, "<null>");
  EXPECT_TRUE(wait_until([&] { return qemu_processes().empty(); }, 60));

  rename((slot + "/stderr.txt").c_str(), (root + "/stderr_first.txt").c_str());
  RUN second = run({guest_job("ticks=1000 end=none"),
                    "at 0 when stderr.txt Successfully\\x20started abort"},
                   300);
  EXPECT_EQ(second.exit_status, 194);
  EXPECT_TRUE(qemu_processes().empty());
}

// The README's run-a-job command under QEMU: its exit status, its output
// in `out`, the slot it names in `slot`.
int run_job_command(const std::string& args, std::string& out, std::string& slot) {
  std::string cmd = "ORVANE_BUILD='" + job_e2e::build_path("") + "' '" +
                    std::string(ORVANE_SOURCE_DIR) + "/run_job.sh' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  size_t at = out.find("== slot: ");
  slot = at == std::string::npos ? "" : out.substr(at + 9, out.find('\n', at) - at - 9);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void remove_run(const std::string& slot) {
  if (slot.size() > 5) {
    std::string rm = "rm -rf '" + slot.substr(0, slot.rfind('/')) + "'";
    (void)!system(rm.c_str());
  }
}

// The sample runs on the test guest.
TEST(QemuSample, RunJobCommandRunsTheQemuSample) {
  REQUIRE_PROGRAMS("qemu-system-x86_64 qemu-img");
  std::string out, slot;
  EXPECT_EQ(run_job_command("qemu", out, slot), 0) << out;
  EXPECT_NE(job_e2e::read_text(slot + "/stderr.txt").find("Detected: QEMU accelerator"),
            std::string::npos);
  EXPECT_NE(out.find("the guest wrote its completion file (VM Completion File Detected.)"),
            std::string::npos);
  EXPECT_EQ(job_e2e::read_text(slot + "/tavri_finish_called"), "0\n");
  remove_run(slot);
}

// A job of one's own boots the vm_image.vdi beside it, with no guest
// script, and the output says what the guest must do to finish.
TEST(QemuSample, RunJobCommandBootsTheJobsOwnImage) {
  REQUIRE_PROGRAMS("qemu-system-x86_64 qemu-img");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string sample = std::string(ORVANE_SOURCE_DIR) + "/examples/qemu/";
  std::string setup = "cp '" + sample + "vbox_job.xml' '" + dir.path() + "/' && ln -s '" +
                      ORVANE_GUEST_IMAGE_PATH + "' '" + dir / "vm_image.vdi" + "'";
  ASSERT_EQ(system(setup.c_str()), 0);
  std::string out, slot;
  EXPECT_EQ(run_job_command("--hypervisor qemu '" + dir / "vbox_job.xml" + "' '" + sample +
                                "client.txt'",
                            out, slot),
            0)
      << out;
  EXPECT_NE(out.find("== booting " + dir / "vm_image.vdi" + " under QEMU"), std::string::npos)
      << out;
  EXPECT_NE(out.find("the guest must mount the 9p share \"shared\" and write the completion "
                     "file shared/completion"),
            std::string::npos);
  EXPECT_NE(out.find("otherwise the run ends at the time limit, ORVANE_TIME_LIMIT="),
            std::string::npos);
  EXPECT_EQ(job_e2e::read_text(slot + "/tavri_finish_called"), "0\n");
  remove_run(slot);
}

}  // namespace
