// SPDX-License-Identifier: LGPL-3.0-or-later
#include "bench/compare/compare.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

double self_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double children_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

namespace {

// Sorts its own copy, so the caller's order stays: {3, 1, 10, 2} gives (2 + 3) / 2 = 2.5. The list
// must not be empty, so a run needs at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU seconds per call of one block.
double time_block(const std::function<void(int)>& side, int calls,
                  bool with_children) {
  // A child's CPU time is added to this counter only once it has been waited for, so a side must
  // reap its children before it returns. The self clock is read innermost, which keeps the
  // getrusage() calls out of its span.
  double children = with_children ? children_cpu_seconds() : 0;
  double self = self_cpu_seconds();
  side(calls);
  double used = self_cpu_seconds() - self;
  if (with_children) used += children_cpu_seconds() - children;
  return used / calls;
}

}  // namespace

std::string format_number(double value, int decimals) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%.*f", decimals, value);
  return buf;
}

std::string format_us(double seconds) {
  double us = seconds * 1e6;
  return format_number(us, us < 10 ? 2 : 1) + " µs";
}

ROW run_timed(const TIMED& t, const RUN_SIZE& size) {
  if (t.setup) t.setup();
  // At least one call, because time_block() divides by this number: 100 calls at scale 0.001 round
  // to 0 and become 1.
  int calls = std::max(1, static_cast<int>(std::lround(t.calls * size.scale)));
  // One block of each side first, not counted: caches, page faults, lazy
  // initialisation.
  t.orvane(calls);
  t.reference(calls);
  std::vector<double> ours, theirs;
  for (int round = 0; round < size.rounds; ++round) {
    if (round % 2 == 0) {
      ours.push_back(time_block(t.orvane, calls, t.with_children));
      theirs.push_back(time_block(t.reference, calls, t.with_children));
    } else {
      theirs.push_back(time_block(t.reference, calls, t.with_children));
      ours.push_back(time_block(t.orvane, calls, t.with_children));
    }
  }
  double a = median(ours), b = median(theirs);
  ROW row;
  row.measure = t.measure;
  row.orvane = format_us(a);
  row.reference = format_us(b);
  double ratio = b > 0 ? a / b : INFINITY;
  row.ratio = format_number(ratio, 3);
  row.goal = t.goal;
  // Tested on the unrounded ratio: 0.5004 is printed as 0.500 but misses a goal of 0.5.
  row.met = ratio <= t.goal_ratio;
  return row;
}

void print_table(const std::vector<ROW>& rows) {
  // Widths in characters; "µ" is two bytes but one column.
  auto width = [](const std::string& s) {
    size_t n = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so the three bytes of "≤" count as one column.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  const char* head[] = {"measure", "orvane", "reference", "ratio", "goal",
                        "met"};
  std::vector<std::vector<std::string>> cells;
  for (const ROW& r : rows) {
    cells.push_back({r.measure, r.orvane, r.reference, r.ratio, r.goal,
                     !r.judged ? "-" : r.met ? "met" : "NOT MET"});
  }
  size_t w[6];
  for (int i = 0; i < 6; ++i) {
    w[i] = width(head[i]);
    for (const auto& c : cells) w[i] = std::max(w[i], width(c[i]));
  }
  auto line = [&](const std::vector<std::string>& c) {
    std::string s = "|";
    for (int i = 0; i < 6; ++i) {
      s += " " + c[i] + std::string(w[i] - width(c[i]), ' ') + " |";
    }
    puts(s.c_str());
  };
  line({head[0], head[1], head[2], head[3], head[4], head[5]});
  std::vector<std::string> rule;
  for (int i = 0; i < 6; ++i) rule.push_back(std::string(w[i], '-'));
  line(rule);
  for (const auto& c : cells) line(c);
}
