#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds Release and prints the table of orvane's costs against references
# measured side by side (see README, "Benchmarks").
# Usage: bench/compare.sh [build-dir] [--quick]
set -e
cd "$(dirname "$0")/.."
build=build-release
case "${1:-}" in
  ""|--*) ;;
  *) build=$1; shift ;;
esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvane_compare
"$build/bench/orvane_compare" "$@"
