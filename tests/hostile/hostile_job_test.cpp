// SPDX-License-Identifier: LGPL-3.0-or-later
// The hostile-guest table: each guest-writable name of a job (progress,
// heartbeat, completion, temporary exit, each trickle, each upload, the
// copied file, cmdline) under each attack a guest can make in shared/,
// through whole jobs. One job per attack, every name attacked in it at
// once; the rig checks for each that no host file was read through,
// changed or deleted, and that nothing of it reached the client or the log
// raw; each test checks the job ended as it must and what each name gave.
//
//                symlink  link dir  FIFO  dir  huge  swap  content
//   progress        x        x       x     x    x     x      x
//   heartbeat       x        x       x     x          x          (a)
//   done            x        x       x     x    x     x      x
//   later           x        x       x     x          x      x
//   t1..t3          x        x       x     x    x     x      x
//   u1, u2          x        x       x     x    (b)   x      x
//   copied          x        x       x     x
//   cmdline         x        x(c)    x     x
//
// (a) the heartbeat is first looked at after 600 s of running: whether an
//     attack on it ends the job is checked on the virtual clock
//     (heartbeat_test.cpp); here only that it opens no door.
// (b) an upload is the project's data, of whatever size.
// (c) cmdline's name is fixed: a link to a host directory in its place.
// The copied file and cmdline are written at start-up from the project's
// and the command line's bytes, never read from the guest: content and
// size attacks do not apply.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "tests/hostile/hostile_rig.h"

namespace {

using hostile::HOSTILE_RIG;
using hostile::kNames;
using hostile::kTrickles;
using hostile::kUploads;
using job_e2e::RUN;
using job_e2e::json_field;

class HostileGuest : public testing::Test, public HOSTILE_RIG {
 protected:
  // The kind of what is at shared/`name` (S_IFMT bits), 0 when nothing.
  mode_t kind(const std::string& name) {
    struct stat st;
    return lstat((shared + "/" + name).c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  }
};

// Attacks that leave no plain file in any name's place: each name counts as
// absent. Only the tick is sent, no upload is asked for, progress is never
// read (the client is told 0.001), nothing the guest planted ends the job,
// which runs on until the client aborts it, and what orvane writes at
// start-up (cmdline, the copy) is not written through or over them.
struct REFUSAL {
  const char* attack;
  const char* prefix;  // of the job's names
  // Plants the attack: `shared` and `host` are the two directories.
  void (*plant)(const std::string& shared, const std::string& host);
  mode_t left;  // what cmdline is afterwards
};

void PrintTo(const REFUSAL& c, std::ostream* os) { *os << c.attack; }

class EveryNameRefuses : public HostileGuest, public testing::WithParamInterface<REFUSAL> {};

TEST_P(EveryNameRefuses, AndTheJobRunsOn) {
  const REFUSAL& c = GetParam();
  hostile_job(c.prefix);
  c.plant(shared, host);
  RUN r = run_hostile({hostile::kAbortAfterTick});
  auto sent = trickles(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second, std::string("<variety>tick</variety>\n") + hostile::kTickBody);
  EXPECT_TRUE(r.lines("upload_request").empty());
  EXPECT_EQ(json_field(r.end, "upload_requests"), "[]");
  std::vector<double> fractions = progress(r);
  EXPECT_FALSE(fractions.empty());
  for (double f : fractions) EXPECT_EQ(f, 0.001);
  EXPECT_EQ(r.exit_status, 194);  // the client's abort
  EXPECT_EQ(r.finish_file, "194\n");
  EXPECT_EQ(r.temporary_exit_file, "<null>");
  EXPECT_EQ(registered_vms(), "");
  EXPECT_EQ(kind("cmdline"), c.left);
  if (*c.prefix == '\0') {
    EXPECT_EQ(kind("copied"), c.left);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HostileGuest, EveryNameRefuses,
    testing::Values(
        REFUSAL{"LinksToHostFiles", "",
                [](const std::string& shared, const std::string& host) {
                  for (const std::string& n : kNames) {
                    ASSERT_EQ(symlink((host + "/" + n).c_str(), (shared + "/" + n).c_str()), 0);
                  }
                },
                S_IFLNK},
        // Every name below d/, a link to the host's directory; cmdline,
        // whose name is fixed, a link to that directory itself.
        REFUSAL{"ALinkedDirectory", "d/",
                [](const std::string& shared, const std::string& host) {
                  ASSERT_EQ(symlink(host.c_str(), (shared + "/d").c_str()), 0);
                  ASSERT_EQ(symlink(host.c_str(), (shared + "/cmdline").c_str()), 0);
                },
                S_IFLNK},
        REFUSAL{"Fifos", "",
                [](const std::string& shared, const std::string&) {
                  for (const std::string& n : kNames) {
                    ASSERT_EQ(mkfifo((shared + "/" + n).c_str(), 0644), 0);
                  }
                },
                S_IFIFO},
        REFUSAL{"Directories", "",
                [](const std::string& shared, const std::string&) {
                  for (const std::string& n : kNames) {
                    ASSERT_EQ(mkdir((shared + "/" + n).c_str(), 0755), 0);
                  }
                },
                S_IFDIR}),
    [](const testing::TestParamInfo<REFUSAL>& info) { return std::string(info.param.attack); });

// Sparse files of gigabytes: progress is read from its tail, trickles are
// refused for their size, and a huge completion file (planted once the
// trickles were dealt with) still ends the job, its first line (no number)
// read as status 0.
TEST_F(HostileGuest, HugeFilesAreReadOnlyAsFarAsNeeded) {
  hostile_job();
  const off_t gib = off_t(1) << 30;
  hostile::sparse_file(shared + "/progress", gib, "\n0.75\n");
  for (const std::string& t : kTrickles) hostile::sparse_file(shared + "/" + t, 10 * gib);
  bool planted = false;
  guest([&](bool ticked) {
    if (!ticked || planted || !trickles_handled()) return;
    hostile::sparse_file(shared + "/done.new", 10 * gib);
    rename((shared + "/done.new").c_str(), (shared + "/done").c_str());
    planted = true;
  });
  RUN r = run_hostile({});
  auto sent = trickles(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->first, "tick");
  for (const std::string& t : kTrickles) EXPECT_EQ(kind(t), 0) << t << " is deleted";
  for (double f : progress(r)) EXPECT_EQ(f, 0.75);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.finish_file, "0\n");
  EXPECT_NE(log().find("is longer than"), std::string::npos);
  EXPECT_EQ(registered_vms(), "");
}

// The guest swaps each name between a good regular file and a link to the
// host's file as fast as it can, so that a check and the open after it
// meet different things: what is read is only ever the good file. Once the
// trickles were looked at, the trigger files join in, and the job ends by
// the good completion or temporary-exit file, never by the host's.
TEST_F(HostileGuest, SwapsBetweenCheckAndOpenGetNothingThrough) {
  hostile_job();
  const std::map<std::string, std::string> good = {
      {"progress", "0.5\n"}, {"heartbeat", ""},        {"t1", "<ok>1</ok>"},
      {"t2", "<ok>2</ok>"},  {"t3", "<ok>3</ok>"},      {"u1", "guest data 1"},
      {"u2", "guest data 2"}, {"done", "0\n"},          {"later", "60\n"}};
  guest([&](bool ticked) {
    for (const auto& g : good) {
      if (!ticked && (g.first == "done" || g.first == "later")) continue;
      std::string at = shared + "/" + g.first, tmp = shared + "/." + g.first;
      symlink((host + "/" + g.first).c_str(), tmp.c_str());
      rename(tmp.c_str(), at.c_str());
      job_e2e::write_text(tmp, g.second);
      rename(tmp.c_str(), at.c_str());
    }
  });
  RUN r = run_hostile({"upload_verdict 0"});
  for (const auto& t : trickles(r)) {
    if (t.first == "tick") continue;
    EXPECT_EQ(t.second, "<variety>" + t.first + "</variety>\n" + good.at(t.first));
  }
  for (double f : progress(r)) EXPECT_TRUE(f == 0.5 || f == 0.001) << f;
  // The file may be a link again when it is read after being seen: then
  // nothing of it is read (status or delay 0), which is the guest's loss.
  bool completed = r.finish_file != "<null>";
  bool left = r.temporary_exit_file != "<null>";
  EXPECT_TRUE(completed != left) << r.finish_file << " / " << r.temporary_exit_file;
  if (completed) {
    EXPECT_EQ(r.finish_file, "0\n");
    EXPECT_EQ(registered_vms(), "");
  } else {
    EXPECT_NE(atoi(r.temporary_exit_file.c_str()), 777) << "the host's delay";
  }
}

// Regular files whose bytes are hostile: control characters (C0, C1 and
// the terminal's escapes), XML meant to close the client's envelope and
// open one of its own, NUL. Good trickle bodies go as they are; the
// others are refused. The completion file, written once the trickles were
// dealt with, ends the job with its status and a message the client shows
// with no control character in it.
TEST_F(HostileGuest, HostileBytesReachNeitherClientNorLogRaw) {
  hostile_job();
  job_e2e::write_text(shared + "/progress", std::string("0.25\x1b[2J\n0.5\0" "0.9<f>1</f>\n", 22));
  job_e2e::write_text(shared + "/t1", "<a>\x1b]0;title\x07\x1b[31m\xc2\x9b" "2J</a>");
  job_e2e::write_text(shared + "/t2",
                      "</variety><variety>cpu_time</variety><cpu_time>999999</cpu_time>\n"
                      "</msg_from_host><result>");
  job_e2e::write_text(shared + "/t3", std::string("<a>x\0y</a>", 10));
  const std::vector<std::string> uploads = {
      std::string("bytes \x1b[31m\0 as they are\n", 24),
      "<?xml version=\"1.0\"?><result>\x07</result>"};
  job_e2e::write_text(shared + "/u1", uploads[0]);
  job_e2e::write_text(shared + "/u2", uploads[1]);
  bool planted = false;
  guest([&](bool ticked) {
    if (!ticked || planted || !trickles_handled()) return;
    job_e2e::write_text(shared + "/done.new",
                        std::string("3\n1\nDone \x1b[31mred\x07\xc2\x9b</message><x/>\0after\n", 41));
    rename((shared + "/done.new").c_str(), (shared + "/done").c_str());
    planted = true;
  });
  RUN r = run_hostile({"upload_verdict 0"});

  auto sent = trickles(r);
  EXPECT_EQ(sent.count("cpu_time"), 0u) << "a forged variety";
  for (const std::string& t : kTrickles) {
    EXPECT_EQ(sent.count(t), 0u) << t << " is refused";
    EXPECT_EQ(kind(t), 0) << t << " is deleted";
  }
  ASSERT_EQ(sent.count("tick"), 1u);
  EXPECT_EQ(sent.find("tick")->second, std::string("<variety>tick</variety>\n") + hostile::kTickBody);

  // The last line's number ends at the NUL; nothing after it is read.
  std::vector<double> fractions = progress(r);
  ASSERT_FALSE(fractions.empty());
  for (double f : fractions) EXPECT_EQ(f, 0.5);

  // An upload carries the guest's bytes as they are, as a file (the
  // client double shows their start).
  for (size_t i = 0; i < kUploads.size(); ++i) {
    std::vector<std::string> asked = r.lines("upload_request", "\"" + kUploads[i] + "\"");
    ASSERT_EQ(asked.size(), 1u) << kUploads[i];
    EXPECT_EQ(json_field(asked[0], "exists"), "true");
    EXPECT_EQ(json_field(asked[0], "size"), std::to_string(uploads[i].size()));
    std::string shown = json_field(asked[0], "content");
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(uploads[i].compare(0, shown.size(), shown), 0) << shown;
  }

  EXPECT_EQ(r.exit_status, 3);
  ASSERT_EQ(r.finish_file.substr(0, 2), "3\n");
  EXPECT_EQ(std::count(r.finish_file.begin(), r.finish_file.end(), '\n'), 3) << r.finish_file;
  EXPECT_NE(r.finish_file.find("Done "), std::string::npos) << r.finish_file;
  EXPECT_NE(log().find("VM Completion Message: Done \\x1b[31mred\\x07\\xc2\\x9b"), std::string::npos);
  EXPECT_EQ(registered_vms(), "");
}

// A temporary exit whose delay is beyond any int and whose message holds
// control characters: the client gets a delay in range and a clean message.
TEST_F(HostileGuest, AHostileTemporaryExitIsReadInRange) {
  hostile_job();
  job_e2e::write_text(shared + "/later", "99999999999\n1\nBack \x1b]0;t\x07soon\xc2\x9b\n");
  RUN r = run_hostile({});
  ASSERT_NE(r.temporary_exit_file, "<null>");
  long long delay = atoll(r.temporary_exit_file.c_str());
  EXPECT_GT(delay, 0) << r.temporary_exit_file;
  EXPECT_LE(delay, INT_MAX);
  EXPECT_NE(delay, 1215752191) << "the value wrapped";
  EXPECT_NE(r.temporary_exit_file.find("Back "), std::string::npos) << r.temporary_exit_file;
  EXPECT_EQ(r.finish_file, "<null>");
}

}  // namespace
