// SPDX-License-Identifier: LGPL-3.0-or-later
// Wall-clock time and sleeping, with a seam for tests.
//
// Every wait in the program goes through tavri_sleep() and every reading of
// the time through dtime(), so a test can install a virtual clock and run a
// 300-second timeout or a 31-second retry in milliseconds. Without a test
// clock both use the real system clock. Thread-safe.
#ifndef LIB_TIME_UTIL_H_
#define LIB_TIME_UTIL_H_

// Current Unix time in seconds, microsecond resolution.
double dtime();

// dtime() rounded down to a multiple of 86400 (start of the UTC day).
double dday();

// Sleeps until `seconds` less 0.01 s have passed since the call. A signal
// that cuts the underlying sleep short does not shorten the wait. A duration
// that is not a number returns at once.
void tavri_sleep(double seconds);

// The clock that dtime() and tavri_sleep() use.
class CLOCK {
 public:
  virtual ~CLOCK() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
};

// A clock that only moves when someone sleeps on it: sleep(s) advances the
// time by s at once. Safe to share between threads.
class VIRTUAL_CLOCK : public CLOCK {
 public:
  explicit VIRTUAL_CLOCK(double start = 1.7e9);
  double now() override;
  void sleep(double seconds) override;
  void advance(double seconds);

 private:
  struct State;
  State* state_;

 public:
  ~VIRTUAL_CLOCK() override;
  VIRTUAL_CLOCK(const VIRTUAL_CLOCK&) = delete;
  VIRTUAL_CLOCK& operator=(const VIRTUAL_CLOCK&) = delete;
};

// Extra methods (for testing): installs `clock` for dtime() and
// tavri_sleep(); nullptr restores the system clock. The caller keeps
// ownership and must restore the system clock before destroying it.
void test_set_clock(CLOCK* clock);

#endif  // LIB_TIME_UTIL_H_
