#!/bin/sh
# Builds the Debian package from the build tree, unpacks it into a temporary
# root and runs the packaged orvane through a sample job under the packaged
# VirtualBox and client doubles. Usage: deb_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane_deb_XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [ -f "$work/slot/stderr.txt" ] && cat "$work/slot/stderr.txt"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/orvane_*.deb)
for field in Package Version Architecture Depends Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field in the package"
done
dpkg-deb -x "$deb" "$work/root"
usr="$work/root/usr"
testbed="$usr/share/orvane/testbed"
for f in "$usr/bin/orvane" "$usr/bin/orvane-check" "$usr/share/man/man1/orvane.1" \
         "$usr/share/doc/orvane/job_description.md" "$testbed/vboxmanage/VBoxManage" \
         "$testbed/client/tavri_client_double"; do
  [ -e "$f" ] || fail "$f is not in the package"
done
# A VBoxManage on the user's PATH would shadow a real VirtualBox.
[ ! -e "$usr/bin/VBoxManage" ] || fail "VBoxManage in bin/"

# A sample job: the guest reports progress and completes.
mkdir -p "$work/job" "$work/bin" "$work/home"
ln -s "$testbed/vboxmanage/VBoxManage" "$work/bin/VBoxManage"
head -c 4096 /dev/zero >"$work/job/vm_image.vdi"
cat >"$work/job/vbox_job.xml" <<'JOB'
<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>64</memory_size_mb>
  <enable_shared_directory/>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>done</completion_trigger_file>
</vbox_job>
JOB
cat >"$work/scenario.json" <<'JSON'
{"guest": {"script": [{"at": 1, "write": "progress", "text": "0.5\n"},
                      {"at": 2, "write": "done", "text": "0\n"}]}}
JSON
"$usr/bin/orvane-check" "$work/job/vbox_job.xml" || fail "orvane-check found problems"

"$testbed/client/tavri_client_double" --slot "$work/slot" --json "$work/client.json" \
  --timeline "$work/timeline" --time-limit 120 \
  -e "env PATH $work/bin:$PATH" -e "env VBOX_USER_HOME $work/home" \
  -e "env VBOXDOUBLE_SCENARIO $work/scenario.json" \
  -e "copy vbox_job.xml $work/job/vbox_job.xml" -e "copy vm_image.vdi $work/job/vm_image.vdi" \
  -- "$usr/bin/orvane" || { cat "$work/timeline"; fail "the client double"; }
tail -n 1 "$work/client.json" | grep -q '"exit_status":0' || { cat "$work/timeline"; fail "exit status"; }
[ "$(cat "$work/slot/tavri_finish_called")" = "0" ] || fail "finish status"
grep -q 'orvane (7\.7\.26199): starting' "$work/slot/stderr.txt" || fail "start-up line"
grep -q 'VM Completion File Detected.' "$work/slot/stderr.txt" || fail "completion"
echo "deb_test: $(basename "$deb") installs and runs a job"
