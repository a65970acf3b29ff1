// SPDX-License-Identifier: LGPL-3.0-or-later
// The QMP client and QEMU_VM's snapshot jobs against a scripted QMP server
// in this process: answers out of order, errors, garbage and silence, and a
// guest that keeps the 9p share mounted while a checkpoint is taken.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error_numbers.h"
#include "lib/time_util.h"
#include "orvane/qemu_vm.h"
#include "orvane/qemu_vm_qmp.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/temp_slot.h"

namespace {

using nlohmann::json;

// Listens on a UNIX socket and answers each command line with what
// `answer` returns: lines to send (none: stay silent), or "close".
class FAKE_QMP {
 public:
  using ANSWER = std::function<std::vector<std::string>(const json& request)>;

  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; its connection waits in the backlog until serve() accepts it.
  FAKE_QMP(const std::string& path, ANSWER answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The destructor leaves the socket file behind, and bind() refuses a path that exists. The
    // QmpClient test reuses "qmp.sock" for each case.
    unlink(path.c_str());
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(fd_, 4));
    // Started in the body, when the members declared after thread_ exist too: serve() locks mutex_
    // and appends to commands_.
    thread_ = std::thread([this] { serve(); });
  }
  ~FAKE_QMP() {
    // A client may still hold its connection open.
    int c = client_.load();
    // Makes serve()'s blocking read() return 0, so that it leaves the connection and goes back to
    // accept().
    if (c >= 0) shutdown(c, SHUT_RDWR);
    // Wakes a blocked accept(), which then fails and ends serve(). Closing the descriptor alone
    // need not wake it, and join() would wait for ever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  // Runs on thread_ and handles one connection at a time. A client that hangs up sends it back to
  // accept(); only a failing accept() ends the loop.
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      client_ = c;
      std::string greeting = R"({"QMP": {"version": {}, "capabilities": []}})" "\r\n";
      (void)!write(c, greeting.data(), greeting.size());
      std::string buffer;
      char chunk[4096];
      bool open = true;
      while (open) {
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several commands or only part of one. Each complete line is handled
        // in turn and the rest stays in the buffer for the next read.
        while (open && (nl = buffer.find('\n')) != std::string::npos) {
          json request = json::parse(buffer.substr(0, nl), nullptr, false);
          buffer.erase(0, nl + 1);
          std::string command = request.value("execute", "");
          {
            // Recorded before the reply is sent, so a client that has its answer can count on
            // commands() listing the request. The lock is released again before answer_ runs.
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(command);
          }
          // The capabilities handshake is answered here, so the scripted answers see only the
          // commands that follow it.
          std::vector<std::string> lines =
              command == "qmp_capabilities" ? std::vector<std::string>{R"({"return": {}})"}
                                            : answer_(request);
          for (const std::string& l : lines) {
            if (l == "close") {
              open = false;
              break;
            }
            std::string out = l + "\r\n";
            (void)!write(c, out.data(), out.size());
          }
        }
      }
      // Cleared before the close, so that the destructor doesn't pick up a descriptor number that
      // has been given back to the system.
      client_ = -1;
      close(c);
    }
  }

  ANSWER answer_;
  int fd_ = -1;
  std::atomic<int> client_{-1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

TEST(QmpClient, AnswersErrorsGarbageAndSilence) {
  TEMP_SLOT slot;
  struct CASE {
    const char* name;
    std::vector<std::string> reply;
    int rc;
    const char* text;  // the result's "status", or the error
  } cases[] = {
      {"events before the answer",
       {R"({"event": "STOP", "timestamp": {}})", R"({"return": {"status": "paused"}})"}, 0,
       "paused"},
      {"refused", {R"({"error": {"class": "GenericError", "desc": "no such device"}})"},
       ERR_INVALID_PARAMETER, "no such device"},
      {"garbage", {"{not json"}, ERR_READ, ""},
      {"hang-up", {"close"}, ERR_READ, ""},
      {"silence", {}, ERR_TIMEOUT, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FAKE_QMP server("qmp.sock", [&](const json&) { return c.reply; });
    QMP_CLIENT client;
    ASSERT_EQ(0, client.connect("qmp.sock", 5));
    json result;
    std::string error;
    // No virtual clock is set here, so the silence case waits in real time; 0.3 keeps that short.
    // The event case passes only if the client skips the STOP event and takes the line after it.
    EXPECT_EQ(c.rc, client.execute("query-status", nullptr, result, error, 0.3));
    if (c.rc == 0) {
      EXPECT_EQ(c.text, result.value("status", ""));
    }
    if (c.rc == ERR_INVALID_PARAMETER) {
      EXPECT_EQ(c.text, error);
    }
    client.close();
  }
  QMP_CLIENT nobody;
  EXPECT_EQ(ERR_CONNECT, nobody.connect("no_such.sock", 1));
}

// A QEMU stand-in for QEMU_VM: answers as QEMU does for a VM in `status`
// whose guest holds the share mounted for the first `refusals` snapshot
// saves; "quit" ends the stand-in process.
class SNAPSHOT_RIG {
 public:
  explicit SNAPSHOT_RIG(int refusals, std::string status = "running",
                        std::vector<std::string> snapshots = {})
      : refusals_(refusals), status_(std::move(status)), snapshots_(std::move(snapshots)) {
    slot.write("tavri_snap/tavri_snap.qemu",
               R"({"arguments": ["-m", "64"], "snapshot_nodes": ["node-disk"]})");
    // The "QEMU process": any process of ours that lives.
    stand_in_ = fork();
    if (stand_in_ == 0) {
      pause();
      _exit(0);
    }
    slot.write("tavri_snap/qemu.pid", std::to_string(stand_in_) + "\n");
    server.reset(new FAKE_QMP("tavri_snap/qmp.sock", [this](const json& r) { return answer(r); }));
    vm.vm_master_name = vm.vm_name = "tavri_snap";
    test_set_clock(&clock);
  }
  ~SNAPSHOT_RIG() {
    test_set_clock(nullptr);
    server.reset();
    end_stand_in();
  }

  bool stand_in_alive() const { return stand_in_ > 0; }

  TEMP_SLOT slot;
  VIRTUAL_CLOCK clock;
  std::unique_ptr<FAKE_QMP> server;
  QEMU_VM vm;
  int dismissed = 0;

 private:
  std::vector<std::string> answer(const json& request) {
    std::string command = request.value("execute", "");
    if (command == "query-status") {
      return {json({{"return", {{"status", status_}}}}).dump()};
    }
    if (command == "quit") {
      end_stand_in();  // reaped before the answer: gone when QEMU_VM looks
      return {R"({"return": {}})"};
    }
    if (command == "query-block") {
      json image = json::object();
      for (const std::string& name : snapshots_) image["snapshots"].push_back({{"name", name}});
      json disk = {{"device", "ide0-hd0"},
                   {"inserted", {{"node-name", "node-disk"}, {"image", image}}}};
      return {json({{"return", json::array({disk})}}).dump()};
    }
    if (command == "snapshot-save") {
      job_ = request["arguments"].value("job-id", "");
      refused_ = refusals_-- > 0;
      return {R"({"return": {}})"};
    }
    if (command == "query-jobs") {
      json job = {{"id", job_}, {"status", "concluded"}, {"type", "snapshot-save"}};
      if (refused_) {
        job["error"] = "Migration is disabled when VirtFS export path '/slot/shared' "
                       "is mounted in the guest using mount_tag 'shared'";
      }
      return {json({{"return", json::array({job})}}).dump()};
    }
    if (command == "job-dismiss") {
      if (request["arguments"].value("id", "") == job_) ++dismissed;
      return {R"({"return": {}})"};
    }
    return {R"({"return": {}})"};  // stop, cont and the rest
  }

  void end_stand_in() {
    pid_t pid = stand_in_.exchange(-1);
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  int refusals_;
  std::string status_;
  std::vector<std::string> snapshots_;
  bool refused_ = false;
  std::string job_;
  std::atomic<pid_t> stand_in_{-1};
};

TEST(QemuSnapshot, WaitsOutTheGuestsMountsOfTheShare) {
  // Two refusals and one success make three attempts, hence the three saves, dismissals, stops and
  // conts below.
  SNAPSHOT_RIG rig(2);
  ASSERT_EQ(0, rig.vm.create_snapshot(61.5));
  std::vector<std::string> seen = rig.server->commands();
  EXPECT_EQ(3, std::count(seen.begin(), seen.end(), "snapshot-save"));
  EXPECT_EQ(3, rig.dismissed);  // every job dismissed, refused or not
  // Paused for each attempt, let run between them, resumed at the end.
  EXPECT_EQ(3, std::count(seen.begin(), seen.end(), "stop"));
  EXPECT_EQ(3, std::count(seen.begin(), seen.end(), "cont"));
  EXPECT_FALSE(rig.vm.suspended);
}

TEST(QemuSnapshot, AShareThatStaysMountedFailsTheCheckpointAfterTheWindow) {
  // More refusals than the retry window can use up, so the wait has to end by time: between 30 and
  // 40 seconds on the virtual clock.
  SNAPSHOT_RIG rig(1000000);
  double start = dtime();
  LOG_CAPTURE log;
  EXPECT_NE(0, rig.vm.create_snapshot(10));
  std::vector<std::string> lines = log.messages();
  EXPECT_GE(dtime() - start, 30);
  EXPECT_LT(dtime() - start, 40);
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(),
                      "The guest kept the shared directory mounted; it must mount it for "
                      "each exchange only."));
  // Even the last refused job is dismissed, and no cont follows it.
  EXPECT_EQ("job-dismiss", rig.server->commands().back());
  EXPECT_TRUE(rig.vm.suspended);  // left paused: the caller ends the VM
}

// The older snapshots stay until the checkpoint file names the new one, and
// a restart loads the snapshot the file names, not a newer one that a kill
// before the file was written left behind.
TEST(QemuSnapshot, TheCheckpointFilesSnapshotIsTheOneRestored) {
  {
    SNAPSHOT_RIG rig(0, "running", {"tavri_10"});
    ASSERT_EQ(0, rig.vm.create_snapshot(20.5));
    EXPECT_EQ("tavri_20", rig.vm.snapshot_taken);
    std::vector<std::string> seen = rig.server->commands();
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), "snapshot-delete"));
  }
  struct CASE {
    std::string named, loaded;
    bool said;  // the fall-back is logged
  } cases[] = {
      {"tavri_10", "tavri_10", false},
      {"", "tavri_20", false},
      {"tavri_5", "tavri_20", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.named);
    SNAPSHOT_RIG rig(0, "running", {"tavri_10", "tavri_20"});
    rig.vm.snapshot_to_restore = c.named;
    LOG_CAPTURE log;
    ASSERT_EQ(0, rig.vm.restore_snapshot());
    EXPECT_EQ(c.loaded, rig.vm.test_snapshot_to_load());
    std::vector<std::string> lines = log.messages();
    bool said = std::find(lines.begin(), lines.end(),
                          "The checkpoint's snapshot " + c.named +
                              " could not be restored; restoring the current snapshot.") !=
                lines.end();
    EXPECT_EQ(c.said, said);
  }
}

// A QEMU that failed is not online, yet its process lives on: power-off
// must still end it, or it outlives the job once clean-up removes its
// socket and pid file.
TEST(QemuPowerOff, EndsAFailedVmWhoseProcessStillLives) {
  for (const char* status : {"internal-error", "io-error"}) {
    SCOPED_TRACE(status);
    SNAPSHOT_RIG rig(0, status);
    ASSERT_EQ(0, rig.vm.poll(false));
    ASSERT_FALSE(rig.vm.online);
    ASSERT_TRUE(rig.vm.crashed);
    EXPECT_EQ(0, rig.vm.poweroff());
    std::vector<std::string> seen = rig.server->commands();
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "quit"));
    EXPECT_FALSE(rig.stand_in_alive());
  }
}

}  // namespace
