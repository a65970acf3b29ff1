// SPDX-License-Identifier: LGPL-3.0-or-later
// The reference for memory figures: a C++ program that does nothing.
#include <string>

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "";
  return name.empty() ? 1 : 0;
}
