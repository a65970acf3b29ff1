# SPDX-License-Identifier: LGPL-3.0-or-later
# Sourced, from the tree's root, by ./run_job.sh, ./run_tests.sh and
# .ci/run (POSIX sh): the Debian packages of setup/debian_packages.txt,
# and a build directory configured to the end.
#
#   orvane_need_packages GROUP...   installs what the groups need and is
#       missing (apt-get update once, then apt-get install -y), as root or
#       through a working `sudo -n`; otherwise prints the command to run
#       and exits 2. Without dpkg (not Debian) it checks nothing, and CMake
#       says what it misses; ORVANE_NO_PACKAGES=1 skips it too.
#   orvane_configure BUILD_DIR [CMAKE_ARGS...]   configures BUILD_DIR unless
#       an earlier configure generated its build files: one that stopped
#       half-way (a cache and no build files) is run again.

orvane_package_list=${ORVANE_PACKAGE_LIST:-setup/debian_packages.txt}

# The packages of the groups named, in the list's order.
orvane_packages() {
  for orvane_group in "$@"; do
    sed -n "s/^\([^#[:space:]][^[:space:]]*\)[[:space:]][[:space:]]*$orvane_group[[:space:]]*\$/\1/p" \
      "$orvane_package_list"
  done
}

orvane_need_packages() {
  [ "${ORVANE_NO_PACKAGES:-}" = 1 ] && return 0
  command -v dpkg >/dev/null 2>&1 || return 0
  orvane_missing=""
  for orvane_p in $(orvane_packages "$@"); do
    dpkg -s "$orvane_p" 2>/dev/null | grep -q '^Status: install ok installed' ||
      orvane_missing="$orvane_missing $orvane_p"
  done
  [ -z "$orvane_missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    orvane_root=""
  elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
    orvane_root="sudo -n"
  else
    echo "Missing Debian packages:$orvane_missing" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y$orvane_missing" >&2
    exit 2
  fi
  echo "== installing the missing Debian packages:$orvane_missing" >&2
  $orvane_root apt-get update || exit 2
  # shellcheck disable=SC2086
  $orvane_root env DEBIAN_FRONTEND=noninteractive apt-get install -y $orvane_missing ||
    exit 2
}

orvane_configure() {
  orvane_dir=$1
  shift
  if [ -f "$orvane_dir/CMakeCache.txt" ] &&
     { [ -f "$orvane_dir/Makefile" ] || [ -f "$orvane_dir/build.ninja" ]; }; then
    return 0
  fi
  cmake -S . -B "$orvane_dir" "$@"
}
