// SPDX-License-Identifier: LGPL-3.0-or-later
// Steady supervision under the doubles (bench/supervision.py): VirtualBox
// commands and CPU per hour, and how soon a change behind orvane's back is
// noticed, each against one state query a pass.
#include <cstdio>
#include <sstream>
#include <string>

#include "bench/compare/compare.h"

void supervision_rows(const RUN_SIZE& size, std::vector<ROW>& rows) {
  std::string cmd = std::string("python3 '") + ORVANE_SOURCE_DIR +
                    "/bench/supervision.py' --build '" + ORVANE_BINARY_DIR + "'";
  if (size.scale < 1) cmd += " --quick";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    perror("popen");
    return;
  }
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    std::stringstream line(buf);
    std::string cells[6];
    for (std::string& c : cells) std::getline(line, c, '\t');
    while (!cells[5].empty() && (cells[5].back() == '\n' || cells[5].back() == '\r')) {
      cells[5].pop_back();
    }
    ROW row;
    row.measure = cells[0];
    row.orvane = cells[1];
    row.reference = cells[2];
    row.ratio = cells[3];
    row.goal = cells[4];
    row.judged = cells[5] != "-";
    row.met = cells[5] == "met";
    rows.push_back(row);
  }
  if (pclose(p) != 0) {
    ROW row;
    row.measure = "steady supervision (bench/supervision.py failed)";
    row.orvane = row.reference = row.ratio = row.goal = "-";
    rows.push_back(row);
  }
}
