// SPDX-License-Identifier: LGPL-3.0-or-later
// Side-by-side cost comparisons: orvane's code and a reference doing the
// same work, measured in one process, interleaved, and printed as a table
// row each (measure, orvane, reference, ratio, goal, met or not).
//
// These machines are shared and noisy, so absolute times are not stable;
// a ratio of medians of interleaved blocks is.
#ifndef BENCH_COMPARE_COMPARE_H_
#define BENCH_COMPARE_COMPARE_H_

#include <functional>
#include <string>
#include <vector>

// CPU seconds used so far: this process's own, and that of its waited-for
// children.
double self_cpu_seconds();
double children_cpu_seconds();

// What a run may spend: quick runs only show that everything still works.
struct RUN_SIZE {
  int rounds = 9;        // blocks per side; the order of the sides rotates
  double scale = 1.0;    // multiplies every block's number of calls
};

// One timed comparison: both sides do `calls` calls per block.
struct TIMED {
  std::string measure;  // what one call is
  int calls = 100;
  bool with_children = false;  // count the CPU of waited-for children too
  std::function<void()> setup;  // once, before the first round (optional)
  std::function<void(int calls)> orvane, reference;
  double goal_ratio = 1.0;      // met when orvane / reference <= this
  std::string goal;             // as printed
};

// A finished table row.
struct ROW {
  std::string measure;
  std::string orvane;
  std::string reference;
  std::string ratio;
  std::string goal;
  bool met = false;
  bool judged = true;  // false: a row for reading the others, no goal
};

// Runs `t` and returns its row (per-call CPU in microseconds).
ROW run_timed(const TIMED& t, const RUN_SIZE& size);

// "123.4 µs" style formatting.
std::string format_us(double seconds);
std::string format_number(double value, int decimals);

void print_table(const std::vector<ROW>& rows);

// The sections of the table, each in its own file.
void init_data_rows(const RUN_SIZE& size, std::vector<ROW>& rows);
void process_tree_rows(const RUN_SIZE& size, std::vector<ROW>& rows);
void monitoring_rows(const RUN_SIZE& size, std::vector<ROW>& rows);
void job_rows(const RUN_SIZE& size, std::vector<ROW>& rows);
void supervision_rows(const RUN_SIZE& size, std::vector<ROW>& rows);

// This program run under the name orvane-peak-rss: runs argv[1] with its
// arguments and writes the peak resident KiB of it to
// $ORVANE_PEAK_RSS_FILE; its exit status is the program's.
int peak_rss_wrapper(int argc, char** argv);

// This program run under the name VBoxManage: a stand-in that answers the
// state query and logs every call (to $ORVANE_COMPARE_CALLS).
int vboxmanage_standin(int argc, char** argv);

#endif  // BENCH_COMPARE_COMPARE_H_
