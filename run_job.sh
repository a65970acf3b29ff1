#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Runs one whole job under the VirtualBox and client doubles, in a new
# temporary slot, and prints the client's timeline, the job's log
# (stderr.txt) and where the slot is. No VirtualBox is needed.
#
#   ./run_job.sh [SAMPLE]                       a sample of examples/ (default: completes)
#   ./run_job.sh JOB.xml [GUEST.json [CLIENT]]  a job file of your own
#
# GUEST.json is the VirtualBox double's scenario, with the guest's script
# (testbed/README.md, "Scenario format"); CLIENT is a client double
# scenario ("Client double"). A sample is a folder of examples/ holding
# vbox_job.xml and optionally guest.json, client.txt and vm_image.vdi; a
# sample with a file "hypervisor" holding "qemu" runs under QEMU instead
# (orvane --hypervisor qemu), on the test guest that
# testbed/guest/build_guest.sh builds (needs QEMU and the builder's tools)
# in place of its vm_image.vdi.
# A task that asks for a temporary exit is started again at once, up to
# three runs. Builds orvane and the client double first (in $ORVANE_BUILD,
# default build/); installed, it runs the installed ones. It also writes
# run.html beside the slot, a picture of the (last) run. The exit status is
# orvane's.
set -eu
cd "$(dirname "$0")"
src=$(pwd)
build=${ORVANE_BUILD:-build}
limit=${ORVANE_TIME_LIMIT:-300}

usage() {
  echo "usage: $0 [SAMPLE | JOB.xml [GUEST.json [CLIENT]]]" >&2
  echo "samples: $(ls examples | tr '\n' ' ')" >&2
  exit 2
}

absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

arg=${1:-completes}
hypervisor=virtualbox
case "$arg" in
  -h|--help) usage ;;
  *.xml)
    [ -f "$arg" ] || { echo "no such job file: $arg" >&2; exit 2; }
    job=$(absolute "$arg")
    guest=${2:+$(absolute "$2")}
    client=${3:+$(absolute "$3")}
    ;;
  *)
    [ -f "examples/$arg/vbox_job.xml" ] || { echo "no sample '$arg'" >&2; usage; }
    job=$src/examples/$arg/vbox_job.xml
    guest=$src/examples/$arg/guest.json
    client=$src/examples/$arg/client.txt
    [ "$(cat "examples/$arg/hypervisor" 2>/dev/null)" = qemu ] && hypervisor=qemu
    ;;
esac
for f in ${guest:+"$guest"} ${client:+"$client"}; do
  case "$f" in
    */examples/*) ;;
    *) [ -f "$f" ] || { echo "no such file: $f" >&2; exit 2; } ;;
  esac
done
[ -n "$guest" ] && [ ! -f "$guest" ] && guest=
[ -n "$client" ] && [ ! -f "$client" ] && client=

if [ ! -f "$src/CMakeLists.txt" ] && [ -x "$src/../../../lib/orvane/tavri_client_double" ]; then
  # Installed: this command and the VirtualBox double in
  # share/orvane/testbed/, the client double in lib/orvane/, orvane in bin/.
  prefix=$(cd "$src/../../.." && pwd)
  doubles=$src
  client_double=$prefix/lib/orvane/tavri_client_double
  orvane=$prefix/bin/orvane
  guest_dir=${ORVANE_GUEST_DIR:-${HOME:-/tmp}/.cache/orvane/guest}
else
  if [ ! -x "$build/orvane" ] || [ ! -x "$build/testbed/client/tavri_client_double" ]; then
    echo "== building orvane and the client double in $build/ (the first time takes a minute or two)"
  fi
  # What a fresh Debian machine lacks is installed first (or named).
  . ./setup/packages.sh
  if [ "$hypervisor" = qemu ]; then orvane_need_packages build qemu; else orvane_need_packages build; fi
  orvane_configure "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target orvane tavri_client_double >/dev/null
  build=$(cd "$build" && pwd)
  doubles=$src/testbed
  client_double=$build/testbed/client/tavri_client_double
  orvane=$build/orvane
  guest_dir=${ORVANE_GUEST_DIR:-$build/guest}
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/orvane_job_XXXXXX")
slot=$root/slot
mkdir "$root/home" "$root/bin"
ln -s "$doubles/vboxmanage/VBoxManage" "$root/bin/VBoxManage"
if [ -n "$guest" ]; then cp "$guest" "$root/scenario.json"; else echo '{}' >"$root/scenario.json"; fi
image=$(dirname "$job")/vm_image.vdi
if [ "$hypervisor" = qemu ]; then
  "$doubles/guest/build_guest.sh" "$guest_dir" >/dev/null
  image=$guest_dir/guest.vdi
fi
if [ -f "$image" ]; then
  cp "$image" "$root/vm_image.vdi"
else
  head -c 1048576 /dev/zero >"$root/vm_image.vdi"
fi

vboxmanage() {
  VBOX_USER_HOME=$root/home VBOXDOUBLE_SCENARIO=$root/scenario.json "$root/bin/VBoxManage" -q "$@"
}

run=1
while :; do
  echo "== run $run: client timeline"
  set -- --slot "$slot" --json "$root/client.json" --timeline - --time-limit "$limit" \
    -e "env PATH $root/bin:$PATH" -e "env VBOX_USER_HOME $root/home" \
    -e "env VBOXDOUBLE_SCENARIO $root/scenario.json" -e "copy vbox_job.xml $job"
  [ "$run" -eq 1 ] && set -- "$@" -e "copy vm_image.vdi $root/vm_image.vdi"
  [ -n "$client" ] && set -- "$@" "$client"
  set -- "$@" -- "$orvane"
  [ "$hypervisor" = qemu ] && set -- "$@" --hypervisor qemu
  "$client_double" "$@" || true
  if [ -f "$slot/tavri_temporary_exit" ] && [ "$run" -lt 3 ]; then
    echo "== temporary exit ($(head -n 1 "$slot/tavri_temporary_exit") s asked for): starting the task again now"
    mv "$slot/tavri_temporary_exit" "$root/tavri_temporary_exit.$run"
    run=$((run + 1))
    continue
  fi
  break
done

# A VM left running (the task was killed at the time limit) is stopped.
vboxmanage list runningvms | sed -n 's/^"\([^"]*\)".*/\1/p' | while read -r vm; do
  vboxmanage controlvm "$vm" poweroff >/dev/null 2>&1 || true
done
for pidfile in "$slot"/*/qemu.pid; do
  [ -f "$pidfile" ] || continue
  pid=$(cat "$pidfile")
  [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$slot" ] && kill -9 "$pid" 2>/dev/null || true
done

echo "== stderr.txt"
cat "$slot/stderr.txt" 2>/dev/null || echo "(none)"
if python3 "$doubles/run_page.py" --report "$root/client.json" --slot "$slot" \
     -o "$root/run.html" --title "$(basename "$(dirname "$job")")" >/dev/null; then
  echo "== run page: $root/run.html"
fi
echo "== slot: $slot"
echo "   (VirtualBox double home: $root/home; remove $root when done)"
status=$(sed -n 's/.*"event":"end".*"exit_status":\([-0-9]*\).*/\1/p' "$root/client.json" | tail -n 1)
exit "${status:-1}"
