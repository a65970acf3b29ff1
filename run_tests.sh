#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Configures, builds and runs every test. Usage: ./run_tests.sh [build-dir] [extra cmake args...]
# ORVANE_CTEST_ARGS, when set, is passed on to ctest (e.g. "-R JobEndToEnd").
set -e
cd "$(dirname "$0")"
build=${1:-build}
[ $# -gt 0 ] && shift
# What a fresh Debian machine lacks is installed first (or named).
. ./setup/packages.sh
orvane_need_packages build test qemu
cmake -S . -B "$build" "$@"
cmake --build "$build" -j "$(nproc)"
# No globbing of the arguments: they may hold ctest patterns.
set -f
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${ORVANE_CTEST_ARGS:-}
