// orvane_compare: prints the table of orvane's costs against references
// measured side by side in this process.
//
//   orvane_compare [--quick]
//
// --quick runs each comparison once with small blocks: it shows that they
// all still run (for CI), its figures mean nothing.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/compare/compare.h"

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (strcmp(name, "VBoxManage") == 0) return vboxmanage_standin(argc, argv);
  if (strcmp(name, "orvane-peak-rss") == 0) return peak_rss_wrapper(argc, argv);
  RUN_SIZE size;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      size.rounds = 1;
      size.scale = 0.05;
    } else {
      fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
      return 2;
    }
  }
  std::vector<ROW> rows;
  monitoring_rows(size, rows);
  process_tree_rows(size, rows);
  init_data_rows(size, rows);
  job_rows(size, rows);
  print_table(rows);
  return 0;
}
