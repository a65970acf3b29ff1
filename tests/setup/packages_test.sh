#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# setup/packages.sh with fake dpkg, id, sudo, apt-get and cmake on PATH:
# what it installs, as whom, what it prints when it cannot, and when it
# configures a build directory again.
#   packages_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane_setup_XXXXXX")
trap 'rm -rf "$work"' EXIT
fake=$work/bin
mkdir "$fake"
log=$work/log
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$fake/dpkg" <<'F'
#!/bin/sh
# dpkg -s PACKAGE: installed when named in $FAKE_INSTALLED.
for p in $FAKE_INSTALLED; do
  [ "$p" = "$2" ] && { echo "Package: $2"; echo "Status: install ok installed"; exit 0; }
done
echo "dpkg-query: package '$2' is not installed" >&2
exit 1
F
cat >"$fake/id" <<'F'
#!/bin/sh
echo "$FAKE_UID"
F
cat >"$fake/sudo" <<'F'
#!/bin/sh
[ "$FAKE_SUDO" = works ] || { echo "sudo: a password is required" >&2; exit 1; }
[ "$1" = -n ] || { echo "sudo without -n" >>"$FAKE_LOG"; exit 1; }
shift
[ "$1" = true ] && exit 0
echo "sudo" >>"$FAKE_LOG"
exec "$@"
F
cat >"$fake/apt-get" <<'F'
#!/bin/sh
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$FAKE_LOG"
F
cat >"$fake/cmake" <<'F'
#!/bin/sh
echo "cmake $*" >>"$FAKE_LOG"
F
chmod +x "$fake"/*

# Every package of the build group is installed but the first two.
all=$(cd "$src" && sh -c '. setup/packages.sh; orvane_packages build')
first_two=$(echo "$all" | head -n 2 | tr '\n' ' ' | sed 's/ $//')
rest=$(echo "$all" | tail -n +3 | tr '\n' ' ')
[ -n "$first_two" ] && [ -n "$rest" ] || fail "the build group is too small to test: $all"

# run UID SUDO INSTALLED: runs orvane_need_packages build from the tree's
# root; its status in $status, its standard error in $work/err.
run() {
  : >"$log"
  (cd "$src" && unset DEBIAN_FRONTEND && PATH="$fake:$PATH" FAKE_UID=$1 FAKE_SUDO=$2 FAKE_INSTALLED=$3 \
     FAKE_LOG=$log ORVANE_NO_PACKAGES= sh -c '. setup/packages.sh; orvane_need_packages build') \
    >/dev/null 2>"$work/err"
  status=$?
}
expect_log() {
  printf '%s\n' "$@" >"$work/expected"
  cmp -s "$work/expected" "$log" || fail "$case: commands run:
$(cat "$log")
expected:
$(cat "$work/expected")"
}

install="apt-get install -y $first_two (DEBIAN_FRONTEND=noninteractive)"
update="apt-get update (DEBIAN_FRONTEND=)"

case="nothing missing"
run 1000 none "$all"
[ "$status" = 0 ] || fail "$case: status $status"
[ -s "$log" ] && fail "$case: ran $(cat "$log")"

case="root"
run 0 none "$rest"
[ "$status" = 0 ] || fail "$case: status $status"
expect_log "$update" "$install"

case="working sudo -n"
run 1000 works "$rest"
[ "$status" = 0 ] || fail "$case: status $status"
expect_log sudo "$update" sudo "$install"

case="no way to become root"
run 1000 none "$rest"
[ "$status" = 2 ] || fail "$case: status $status, not 2"
[ -s "$log" ] && fail "$case: ran $(cat "$log")"
grep -qxF "  apt-get update && apt-get install -y $first_two" "$work/err" ||
  fail "$case: the command is not printed: $(cat "$work/err")"

# A build directory is configured again until its configure has generated
# the build files.
configure() {
  : >"$log"
  (cd "$src" && PATH="$fake:$PATH" FAKE_LOG=$log \
     sh -c '. setup/packages.sh; orvane_configure "$1"' sh "$work/build")
}
mkdir "$work/build"
case="empty build directory"
configure
expect_log "cmake -S . -B $work/build"
case="half-configured build directory"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$src" >"$work/build/CMakeCache.txt"
configure
expect_log "cmake -S . -B $work/build"
case="configured build directory"
: >"$work/build/Makefile"
configure
[ -s "$log" ] && fail "$case: ran $(cat "$log")"

[ "$failures" = 0 ] && echo "all passed"
[ "$failures" = 0 ]
