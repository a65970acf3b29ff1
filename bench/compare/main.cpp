// SPDX-License-Identifier: LGPL-3.0-or-later
// orvane_compare: prints the table of orvane's costs against references
// measured side by side in this process.
//
//   orvane_compare [--quick] [--only monitoring|process-tree|init-data|job|supervision]
//
// --quick runs each comparison once with small blocks: it shows that they
// all still run (for CI), its figures mean nothing. --only runs one
// section of the table.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/compare/compare.h"

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (strcmp(name, "VBoxManage") == 0) return vboxmanage_standin(argc, argv);
  if (strcmp(name, "orvane-peak-rss") == 0) return peak_rss_wrapper(argc, argv);
  struct SECTION {
    const char* name;
    void (*rows)(const RUN_SIZE&, std::vector<ROW>&);
  };
  const SECTION sections[] = {{"monitoring", monitoring_rows},
                              {"process-tree", process_tree_rows},
                              {"init-data", init_data_rows},
                              {"job", job_rows},
                              {"supervision", supervision_rows}};
  RUN_SIZE size;
  const char* only = nullptr;
  bool known = true;
  for (int i = 1; i < argc && known; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      size.rounds = 1;
      size.scale = 0.05;
    } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
      known = false;
      for (const SECTION& s : sections) known = known || strcmp(s.name, only) == 0;
    } else {
      known = false;
    }
  }
  if (!known) {
    fprintf(stderr,
            "usage: %s [--quick] [--only "
            "monitoring|process-tree|init-data|job|supervision]\n",
            argv[0]);
    return 2;
  }
  std::vector<ROW> rows;
  for (const SECTION& s : sections) {
    if (!only || strcmp(s.name, only) == 0) s.rows(size, rows);
  }
  print_table(rows);
  return 0;
}
