// SPDX-License-Identifier: LGPL-3.0-or-later
// Kills a checkpoint writer with SIGKILL at random instants, over and over,
// and checks after every kill that each of the checkpoint and port files
// holds a whole record, the one it held before or a newer one, and that no
// temporary file of an earlier run is left for a later run to trip over.
//
// ORVANE_CRASH_KILLS sets the number of kills (default 1000);
// ORVANE_CRASH_SEED replays the kill instants of a run (the seed is
// printed).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/miofile.h"
#include "orvane/vboxcheckpoint.h"
#include "tests/crash/crash_record.h"
#include "tests/lib/temp_dir.h"

extern char** environ;

namespace {

const char* const kFiles[] = {CHECKPOINT_FILENAME, WEBAPI_FILENAME,
                              REMOTEDESKTOP_FILENAME};

long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? atol(v) : fallback;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// A running writer: its pid and the read end of its standard output.
struct WRITER {
  pid_t pid = -1;
  int out = -1;
};

WRITER start_writer(const std::string& dir, long first, long count) {
  WRITER w;
  int fds[2];
  if (pipe(fds) != 0) return w;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string first_s = std::to_string(first), count_s = std::to_string(count);
  const char* argv[] = {CRASH_WRITER_BIN, dir.c_str(), first_s.c_str(),
                        count_s.c_str(), nullptr};
  if (posix_spawn(&w.pid, CRASH_WRITER_BIN, &fa, nullptr,
                  const_cast<char**>(argv), environ) != 0) {
    w.pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  w.out = fds[0];
  return w;
}

// Blocks until the writer says it is in its directory.
bool wait_ready(const WRITER& w) {
  char buf[8];
  size_t got = 0;
  while (got < 6) {
    ssize_t n = read(w.out, buf + got, sizeof buf - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

int reap(WRITER& w) {
  int status = 0;
  waitpid(w.pid, &status, 0);
  close(w.out);
  return status;
}

// The record number that a file's content is the text of, or -1 when it is
// no record's whole text. `hint` is a record number the file may hold (port
// files only tell a number modulo their port range).
long record_of_checkpoint(const std::string& text) {
  VBOX_CHECKPOINT cp;
  MIOFILE in;
  in.init_buf_read(text.c_str(), text.size());
  if (cp.parse(in) != 0) return -1;
  long n = static_cast<long>(cp.elapsed_time);
  return crash_record(n).checkpoint_text() == text ? n : -1;
}

bool holds_port_text_of(const char* file, const std::string& text, long n) {
  if (n < 0) return false;
  VBOX_CHECKPOINT cp = crash_record(n);
  return text == (file == WEBAPI_FILENAME ? cp.webapi_text()
                                          : cp.remote_desktop_text());
}

// Temporaries in `dir`, by the file they stand in for, with their pids.
std::map<std::string, std::set<long>> temporaries(const std::string& dir,
                                                  std::vector<std::string>& strays) {
  std::map<std::string, std::set<long>> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool known = false;
    for (const char* f : kFiles) {
      std::string prefix = std::string(f) + ".tmp.";
      if (name == f) {
        known = true;
      } else if (name.compare(0, prefix.size(), prefix) == 0) {
        out[f].insert(atol(name.c_str() + prefix.size()));
        known = true;
      }
    }
    if (!known) strays.push_back(name);
  }
  closedir(d);
  return out;
}

TEST(CheckpointKill, EveryKillLeavesTheOldRecordOrTheNewOne) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  long kills = env_long("ORVANE_CRASH_KILLS", 1000);
  unsigned seed = static_cast<unsigned>(
      env_long("ORVANE_CRASH_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  printf("crash test: %ld kills, seed %u (replay: ORVANE_CRASH_SEED=%u)\n",
         kills, seed, seed);
  std::mt19937 rng(seed);

  // How long one record takes here, so that the kill instants spread over
  // several records whatever the disk and the load.
  auto t0 = std::chrono::steady_clock::now();
  WRITER probe = start_writer(dir.path(), 0, 20);
  ASSERT_GT(probe.pid, 0);
  ASSERT_TRUE(wait_ready(probe));
  int probe_status = reap(probe);
  ASSERT_TRUE(WIFEXITED(probe_status) && WEXITSTATUS(probe_status) == 0);
  long per_record_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - t0).count() / 20;
  std::uniform_int_distribution<long> delay_us(0, 4 * std::max(per_record_us, 50L));

  std::string text;
  ASSERT_TRUE(read_file(dir / CHECKPOINT_FILENAME, text));
  long last = record_of_checkpoint(text);
  ASSERT_EQ(19, last);
  // Pids whose temporaries may still stand, by file.
  std::map<std::string, std::set<long>> allowed;
  std::map<std::string, std::string> before;
  for (const char* f : kFiles) ASSERT_TRUE(read_file(dir / f, before[f]));
  long kills_mid_write = 0;

  for (long k = 0; k < kills; k++) {
    WRITER w = start_writer(dir.path(), last + 1, 0);
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(wait_ready(w));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(w.pid, SIGKILL);
    int status = reap(w);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    SCOPED_TRACE("kill " + std::to_string(k) + ", seed " + std::to_string(seed));
    std::map<std::string, std::string> now;
    for (const char* f : kFiles) ASSERT_TRUE(read_file(dir / f, now[f])) << f;
    long n = record_of_checkpoint(now[CHECKPOINT_FILENAME]);
    ASSERT_GE(n, last) << "checkpoint file went back or is no record:\n"
                       << now[CHECKPOINT_FILENAME];
    // The port files are written after the checkpoint of the same record.
    for (const char* f : {WEBAPI_FILENAME, REMOTEDESKTOP_FILENAME}) {
      ASSERT_TRUE(now[f] == before[f] || holds_port_text_of(f, now[f], n) ||
                  holds_port_text_of(f, now[f], n - 1))
          << f << " holds neither its old record nor one of the new:\n" << now[f];
      if (n > last + 1) {
        ASSERT_TRUE(holds_port_text_of(f, now[f], n) ||
                    holds_port_text_of(f, now[f], n - 1))
            << f << " fell behind the checkpoint";
      }
    }

    std::vector<std::string> strays;
    auto temps = temporaries(dir.path(), strays);
    ASSERT_TRUE(strays.empty()) << "unexpected file " << strays[0];
    for (const char* f : kFiles) {
      // A file replaced in this run was cleaned of older temporaries first.
      if (now[f] != before[f]) allowed[f].clear();
      allowed[f].insert(w.pid);
      for (long pid : temps[f]) {
        ASSERT_TRUE(allowed[f].count(pid))
            << "temporary of an earlier run left beside " << f << ": pid " << pid;
      }
      if (temps[f].count(w.pid)) kills_mid_write++;
    }
    before = now;
    last = n;
  }

  // A run that is not killed leaves the newest record and no temporary.
  WRITER w = start_writer(dir.path(), last + 1, 1);
  ASSERT_TRUE(wait_ready(w));
  int status = reap(w);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> strays;
  auto temps = temporaries(dir.path(), strays);
  for (const char* f : kFiles) EXPECT_TRUE(temps[f].empty()) << f;
  ASSERT_TRUE(read_file(dir / CHECKPOINT_FILENAME, text));
  EXPECT_EQ(last + 1, record_of_checkpoint(text));
  printf("crash test: %ld of %ld kills landed inside a write\n", kills_mid_write, kills);
  // Kills that never meet a write would prove nothing.
  if (kills >= 100) {
    EXPECT_GT(kills_mid_write, 0);
  }
}

}  // namespace
