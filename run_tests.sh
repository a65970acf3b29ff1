#!/bin/sh
# Configures, builds and runs every test. Usage: ./run_tests.sh [build-dir] [extra cmake args...]
set -e
cd "$(dirname "$0")"
build=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$build" "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
