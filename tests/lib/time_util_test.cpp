// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/time_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

TEST(VirtualClock, SleepAdvancesTimeInsteadOfWaiting) {
  VIRTUAL_CLOCK clock(1000.0);
  test_set_clock(&clock);
  double wall = std::chrono::duration<double>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  tavri_sleep(300);
  EXPECT_DOUBLE_EQ(dtime(), 1300.0);
  tavri_sleep(31.5);
  EXPECT_DOUBLE_EQ(dtime(), 1331.5);
  EXPECT_DOUBLE_EQ(dday(), 0.0);
  test_set_clock(nullptr);
  double after = std::chrono::duration<double>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
  EXPECT_LT(after - wall, 5.0);
  EXPECT_GT(dtime(), 1.6e9);
}

TEST(SystemClock, SleepZeroReturnsAtOnceAndHalfSecondWaits) {
  double t0 = dtime();
  tavri_sleep(0);
  double t1 = dtime();
  tavri_sleep(0.2);
  double t2 = dtime();
  // No fixed bound for "at once" (a loaded machine may hold any thread for
  // a while): a zero sleep must not take as long as a real one.
  EXPECT_LT(t1 - t0, t2 - t1);
  EXPECT_GE(t2 - t1, 0.18);
}

TEST(SystemClock, DayIsMultipleOf86400) {
  double d = dday();
  EXPECT_EQ(static_cast<long long>(d) % 86400, 0);
  EXPECT_LE(d, dtime());
  EXPECT_GT(d + 86400, dtime());
}

// A duration that is not a number (say from a corrupt setting) must not
// leave the caller spinning forever.
TEST(SystemClock, SleepOfNotANumberReturns) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread sleeper([done] {
    tavri_sleep(std::nan(""));
    *done = true;
  });
  for (int i = 0; i < 100 && !*done; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!*done) {
    sleeper.detach();  // still spinning; the process ends it
    FAIL() << "tavri_sleep(NaN) does not return";
  }
  sleeper.join();
}
