#!/bin/sh
# SPDX-License-Identifier: LGPL-3.0-or-later
# Runs one whole job under the VirtualBox and client doubles, in a new
# slot, and tells the run as it goes (time, the VM's state, progress, CPU
# time, each event), then how it ended, what that means and where the slot,
# the log and the run page are. No VirtualBox is needed.
#
#   ./run_job.sh [--verbose] [SAMPLE]                       a sample of examples/ (default: completes)
#   ./run_job.sh [--verbose] JOB.xml [GUEST.json [CLIENT]]  a job file of your own
#   ./run_job.sh [--verbose] --hypervisor qemu JOB.xml [CLIENT]
#                                     the job's own vm_image.vdi booted under QEMU
#   ./run_job.sh --clean              removes the folders of earlier runs
#
# --verbose also prints the client's raw messages and every log line.
# Each run's folder (slot, doubles' home, reports, run page) is kept under
# $ORVANE_RUNS (default $TMPDIR/orvane_runs, or /tmp/orvane_runs); a run
# removes those beyond the last 10 that have ended.
#
# GUEST.json is the VirtualBox double's scenario, with the guest's script
# (testbed/README.md, "Scenario format"); CLIENT is a client double
# scenario ("Client double"). A sample is a folder of examples/ holding
# vbox_job.xml and optionally guest.json, client.txt and vm_image.vdi; a
# sample with a file "hypervisor" holding "qemu" runs under QEMU instead
# (orvane --hypervisor qemu), on the test guest that
# testbed/guest/build_guest.sh builds (needs QEMU and the builder's tools)
# in place of its vm_image.vdi. With --hypervisor qemu and a job file of
# your own, the vm_image.vdi beside the job file is booted instead (no guest
# script: the guest itself must write the completion file).
# A task that asks for a temporary exit is started again at once, up to
# three runs. Builds orvane and the client double first (in $ORVANE_BUILD,
# default build/); installed, it runs the installed ones. It also writes
# run.html beside the slot, a picture of every run of the task. The exit
# status is orvane's.
set -eu
cd "$(dirname "$0")"
src=$(pwd)
build=${ORVANE_BUILD:-build}
limit=${ORVANE_TIME_LIMIT:-300}
runs=${ORVANE_RUNS:-${TMPDIR:-/tmp}/orvane_runs}
keep_runs=10

usage() {
  echo "usage: $0 [--verbose] [SAMPLE | JOB.xml [GUEST.json [CLIENT]]]" >&2
  echo "       $0 [--verbose] --hypervisor qemu JOB.xml [CLIENT]" >&2
  echo "       $0 --clean" >&2
  echo "samples: $(ls examples 2>/dev/null | tr '\n' ' ')" >&2
  exit 2
}

absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# Removes the run folders under $runs beyond the newest $1, leaving alone
# those of runs still going (their run_job.sh alive and no "ended" mark).
prune_runs() {
  [ -d "$runs" ] || return 0
  ls -1dt "$runs"/run_* 2>/dev/null | tail -n +"$(($1 + 1))" | while read -r old; do
    if [ ! -f "$old/ended" ]; then
      pid=$(cat "$old/run_job.pid" 2>/dev/null || true)
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && continue
    fi
    rm -rf "$old"
    [ "$1" -eq 0 ] && echo "removed $old"
  done
  return 0
}

verbose=
hypervisor=virtualbox
own_qemu=
while [ $# -gt 0 ]; do
  case "$1" in
    --verbose) verbose=1; shift ;;
    --clean) prune_runs 0; exit 0 ;;
    --hypervisor)
      [ "${2:-}" = qemu ] || [ "${2:-}" = virtualbox ] || { echo "--hypervisor takes qemu or virtualbox" >&2; exit 2; }
      hypervisor=$2; shift 2 ;;
    *) break ;;
  esac
done

arg=${1:-completes}
case "$arg" in
  -h|--help) usage ;;
  -*) usage ;;
  *.xml)
    [ -f "$arg" ] || { echo "no such job file: $arg" >&2; exit 2; }
    job=$(absolute "$arg")
    if [ "$hypervisor" = qemu ]; then
      # The job's own image, booted for real: no guest script.
      own_qemu=1
      guest=
      client=${2:+$(absolute "$2")}
      [ -f "$(dirname "$job")/vm_image.vdi" ] ||
        { echo "no vm_image.vdi beside $job: under QEMU the job's own image is booted" >&2; exit 2; }
    else
      guest=${2:+$(absolute "$2")}
      client=${3:+$(absolute "$3")}
    fi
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

if [ -f "$src/doc/exit_statuses.md" ]; then
  statuses=$src/doc/exit_statuses.md
else
  statuses=$(cd "$src/../../doc/orvane" 2>/dev/null && pwd)/exit_statuses.md
fi

mkdir -p "$runs"
prune_runs "$((keep_runs - 1))"  # and this run makes the tenth
root=$(mktemp -d "$runs/run_$(date +%Y%m%d_%H%M%S)_XXXXXX")
echo $$ >"$root/run_job.pid"
slot=$root/slot
mkdir "$root/home" "$root/bin"
ln -s "$doubles/vboxmanage/VBoxManage" "$root/bin/VBoxManage"
if [ -n "$guest" ]; then cp "$guest" "$root/scenario.json"; else echo '{}' >"$root/scenario.json"; fi
image=$(dirname "$job")/vm_image.vdi
if [ "$hypervisor" = qemu ] && [ -z "$own_qemu" ]; then
  if [ ! -f "$guest_dir/guest.vdi" ]; then
    echo "== building the test guest in $guest_dir (the first time takes a minute or two)"
  fi
  "$doubles/guest/build_guest.sh" "$guest_dir" >/dev/null
  image=$guest_dir/guest.vdi
fi
if [ -n "$own_qemu" ]; then
  done_file=$(sed -n 's:.*<completion_trigger_file>[[:space:]]*\([^<[:space:]]*\)[[:space:]]*</completion_trigger_file>.*:\1:p' "$job" | tail -n 1)
  echo "== booting $(dirname "$job")/vm_image.vdi under QEMU with the client double (doc/guest.md, \"Making a VM image for a job\")"
  if [ -n "$done_file" ]; then
    echo "   to finish, the guest must mount the 9p share \"shared\" and write the completion file shared/$done_file"
    echo "   (the exit status on its first line, written under another name and renamed into place);"
  else
    echo "   the job has no completion_trigger_file: it ends when the guest powers itself off (or at job_duration);"
  fi
  echo "   otherwise the run ends at the time limit, ORVANE_TIME_LIMIT=$limit s"
fi
if [ ! -f "$image" ]; then
  image=$root/vm_image.vdi
  head -c 1048576 /dev/zero >"$image"
fi

vboxmanage() {
  VBOX_USER_HOME=$root/home VBOXDOUBLE_SCENARIO=$root/scenario.json "$root/bin/VBoxManage" -q "$@"
}

# A VM left running (the task was killed at the time limit, or the run
# interrupted) is stopped.
stop_leftovers() {
  vboxmanage list runningvms 2>/dev/null | sed -n 's/^"\([^"]*\)".*/\1/p' | while read -r vm; do
    vboxmanage controlvm "$vm" poweroff >/dev/null 2>&1 || true
  done
  for pidfile in "$slot"/*/qemu.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$slot" ] && kill -9 "$pid" 2>/dev/null || true
  done
}

# Ctrl-C (and the like) ends the task the client double runs, not only us.
cpid=
stop() {
  trap - INT TERM HUP
  if [ -n "$cpid" ]; then
    echo "== interrupted: the client double ends the task and stops its VM"
    kill -TERM "$cpid" 2>/dev/null || true
    wait "$cpid" 2>/dev/null || true
  fi
  stop_leftovers
  touch "$root/ended"
  echo "== slot: $slot"
  exit 130
}
trap stop INT TERM HUP

run=1
reports=
while :; do
  echo "== run $run of the task"
  report=$root/client.$run.json
  reports="$reports --report $report"
  log_from=0
  [ -f "$slot/stderr.txt" ] && log_from=$(wc -c <"$slot/stderr.txt")
  timeline=$root/timeline.$run.txt
  [ -n "$verbose" ] && timeline=-
  set -- --slot "$slot" --json "$report" --timeline "$timeline" --time-limit "$limit" \
    -e "env PATH $root/bin:$PATH" -e "env VBOX_USER_HOME $root/home" \
    -e "env VBOXDOUBLE_SCENARIO $root/scenario.json" -e "copy vbox_job.xml $job"
  [ "$run" -eq 1 ] && set -- "$@" -e "copy vm_image.vdi $image"
  [ -n "$client" ] && set -- "$@" "$client"
  set -- "$@" -- "$orvane"
  [ "$hypervisor" = qemu ] && set -- "$@" --hypervisor qemu
  "$client_double" "$@" &
  cpid=$!
  python3 "$doubles/run_story.py" follow --report "$report" --slot "$slot" \
    --log-from "$log_from" --pid "$cpid" ${verbose:+--verbose} || true
  wait "$cpid" || true
  cpid=
  cp "$report" "$root/client.json" 2>/dev/null || true
  if [ -f "$slot/tavri_temporary_exit" ] && [ "$run" -lt 3 ]; then
    echo "== temporary exit ($(head -n 1 "$slot/tavri_temporary_exit") s asked for): starting the task again now"
    mv "$slot/tavri_temporary_exit" "$root/tavri_temporary_exit.$run"
    run=$((run + 1))
    continue
  fi
  break
done

stop_leftovers

if [ -n "$verbose" ]; then
  echo "== stderr.txt"
  cat "$slot/stderr.txt" 2>/dev/null || echo "(none)"
fi
# $reports is a list of options without blanks in its words.
# shellcheck disable=SC2086
python3 "$doubles/run_story.py" summary $reports --slot "$slot" --statuses "$statuses" || true
echo "== log: $slot/stderr.txt"
# shellcheck disable=SC2086
if python3 "$doubles/run_page.py" $reports --slot "$slot" --statuses "$statuses" \
     -o "$root/run.html" --title "$(basename "$(dirname "$job")")" >/dev/null; then
  echo "== run page: $root/run.html"
fi
echo "== slot: $slot"
echo "== this run's folder: $root (VirtualBox double home: $root/home)"
echo "   runs are kept in $runs, the last $keep_runs of them; ./run_job.sh --clean removes them"
touch "$root/ended"
status=$(sed -n 's/.*"event":"end".*"exit_status":\([-0-9]*\).*/\1/p' "$root/client.json" | tail -n 1)
exit "${status:-1}"
