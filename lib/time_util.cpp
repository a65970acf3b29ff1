// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/time_util.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

double system_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// Longest single sleep() call; keeps the conversion to unsigned defined
// for very long waits.
constexpr double kMaxSleepChunk = 3600;

void system_sleep(double seconds) {
  double end = system_now() + seconds - 0.01;
  for (;;) {
    double left = end - system_now();
    if (!(left > 0)) return;  // also for a duration that is not a number
    if (left >= 1) {
      sleep(static_cast<unsigned>(left < kMaxSleepChunk ? left : kMaxSleepChunk));
    } else {
      usleep(static_cast<useconds_t>(left * 1e6));
    }
  }
}

std::atomic<CLOCK*> g_clock{nullptr};

}  // namespace

struct VIRTUAL_CLOCK::State {
  std::mutex mutex;
  double t;
};

VIRTUAL_CLOCK::VIRTUAL_CLOCK(double start) : state_(new State) {
  state_->t = start;
}

VIRTUAL_CLOCK::~VIRTUAL_CLOCK() { delete state_; }

double VIRTUAL_CLOCK::now() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->t;
}

void VIRTUAL_CLOCK::advance(double seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (seconds > 0) state_->t += seconds;
}

void VIRTUAL_CLOCK::sleep(double seconds) {
  advance(seconds);
  // Let other threads that wait on the virtual time see it move.
  std::this_thread::yield();
}

void test_set_clock(CLOCK* clock) { g_clock.store(clock); }

double dtime() {
  CLOCK* c = g_clock.load();
  return c ? c->now() : system_now();
}

double dday() {
  double t = dtime();
  return t - std::fmod(t, 86400.0);
}

void tavri_sleep(double seconds) {
  CLOCK* c = g_clock.load();
  if (c) {
    c->sleep(seconds);
  } else {
    system_sleep(seconds);
  }
}
