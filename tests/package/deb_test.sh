#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the Debian package from the build tree, unpacks it into a temporary
# root and runs the packaged orvane through a sample job under the packaged
# VirtualBox and client doubles; runs lintian on it when lintian is
# installed. Usage: deb_test.sh BUILD_DIR VERSION MAINTAINER
set -eu
build=$(cd "$1" && pwd)
version=$2
maintainer=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane_deb_XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/orvane_*.deb)
for field in Package Version Architecture Depends Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field in the package"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
dpkg-deb -x "$deb" "$work/root"
usr="$work/root/usr"
testbed="$usr/share/orvane/testbed"
for f in "$usr/bin/orvane" "$usr/bin/orvane-check" \
         "$usr/share/doc/orvane/job_description.md" "$testbed/vboxmanage/VBoxManage" \
         "$usr/share/doc/orvane/copyright" "$usr/share/doc/orvane/changelog.gz" \
         "$usr/share/man/man1/orvane.1.gz" "$usr/lib/orvane/tavri_client_double"; do
  [ -e "$f" ] || fail "$f is not in the package"
done
# A VBoxManage on the user's PATH would shadow a real VirtualBox.
[ ! -e "$usr/bin/VBoxManage" ] || fail "VBoxManage in bin/"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "maintainer"
# What a distribution checks: lintian, when installed, finds no error.
if command -v lintian >/dev/null 2>&1; then
  lintian --no-cfg --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian reports errors"; }
  cat "$work/lintian.log"
fi

# The installed run-a-job command runs a sample job with the installed
# orvane and doubles, and draws the run.
for f in "$testbed/run_job.sh" "$testbed/run_page.py" "$testbed/examples/completes/vbox_job.xml"; do
  [ -e "$f" ] || fail "$f is not in the package"
done
"$usr/bin/orvane-check" "$testbed/examples/completes/vbox_job.xml" || fail "orvane-check found problems"
TMPDIR=$work "$testbed/run_job.sh" completes >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "run_job.sh"; }
page=$(sed -n 's/^== run page: //p' "$work/run.log")
slot=$(sed -n 's/^== slot: //p' "$work/run.log")
[ -f "$page" ] || { cat "$work/run.log"; fail "no run page"; }
grep -q 'Finished with status 0 (success)' "$page" || fail "run page status"
[ "$(cat "$slot/tavri_finish_called")" = "0" ] || fail "finish status"
grep -qF "orvane ($version): starting" "$slot/stderr.txt" || fail "start-up line"
grep -qF "\"$usr/bin/orvane\"" "$slot/../client.json" || fail "not the packaged orvane"
echo "deb_test: $(basename "$deb") installs and runs a job"
