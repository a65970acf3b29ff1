#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Fault matrix: whole jobs of orvane under the client double and the
VBoxManage double, each with one VirtualBox failure injected at the N-th
call of one sub-command, once or from then on, and the outcome judged.

    testbed/faultmatrix/faultmatrix.py [--build DIR] [--out FILE] ...

See testbed/README.md ("Fault matrix") for what a job does and what is
checked; --help for the options.
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
DOUBLE_DIR = os.path.join(SOURCE, "testbed", "vboxmanage")
sys.path.insert(0, DOUBLE_DIR)

from vboxdouble import cli as double_cli  # noqa: E402
from vboxdouble import store as double_store  # noqa: E402

GARBAGE = "\u0001%$# no such \u00ff output\n"

# The failures VirtualBox is known for, as the double injects them.
KINDS = {
    "locked": {"error": "session_locked"},
    "unreachable": {"error": "service_unreachable"},
    "rpc": {"error": "rpc_unavailable"},
    "hang": {"hang": 3600},
    "empty": {"output": ""},
    "garbage": {"output": GARBAGE},
    "exit1": {"output": "", "exit": 1},
}
# VirtualBox's two transient failures: the runner retries them, so a job
# meeting one once must carry on as if nothing happened.
RETRIED = ("locked", "unreachable")
MODES = ("once", "always")

JOB_FILE = """<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>64</memory_size_mb>
  <enable_shared_directory/>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>completion</completion_trigger_file>
  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>
</vbox_job>
"""

# The first run: the guest asks for a temporary exit, which makes orvane
# take a snapshot, write the checkpoint and power the VM off; it asks late
# enough for orvane to have measured some CPU time, so that the next run
# restores the snapshot. Every later run: the guest, restored from that
# snapshot (or started afresh), finishes the job. "every" fires from the
# guest time the VM starts with.
FIRST_GUEST = [{"at": 1, "write": "progress", "text": "0.5\n"},
               {"at": 11, "write": "later", "text": "30\n"}]
LATER_GUEST = [{"every": 1, "append": "guest_done", "text": "{t}\n"},
               {"every": 1, "write": "completion", "text": "0\n"}]

MAX_RUNS = 4
FULL_RUN = ("testbed/faultmatrix/faultmatrix.py --jobs 12 --ahead 28 "
            "--results /tmp/fm.jsonl --out doc/fault_matrix.md")
# A run whose last VBoxManage call began this long ago is stuck in that
# call (orvane polls its VM every second, and no command it retries takes
# longer than 45 s); it is ended then. A run still calling at the time
# limit (past orvane's longest bounded wait) supervises a VM that will
# never finish.
STUCK_SECONDS = 120
# orvane's bound on the commands that may take long (a start, a snapshot),
# lowered from an hour so that a hang of one of them shows its outcome
# within the time limit; it must stay below STUCK_SECONDS.
LONG_COMMAND_TIMEOUT = 60


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def command_key(argv):
    """The double's name of the sub-command of one logged invocation."""
    args = list(argv)
    while args and args[0] in ("-q", "--nologo"):
        del args[0]
    if not args:
        return None
    if args[0] in ("-V", "--version", "-v", "-version"):
        return "--version"
    words, _ = double_cli.command_key(args[0], args[1:])
    return " ".join(words)


def read_checkpoint(path):
    """(elapsed, cpu) of a checkpoint file; None when there is none; raises
    ValueError when it does not parse."""
    if not os.path.exists(path):
        return None
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        raise ValueError(str(e))
    if root.tag != "vbox_checkpoint":
        raise ValueError("root element %s" % root.tag)
    values = {}
    for name in ("elapsed_time", "cpu_time", "webapi_port",
                 "remote_desktop_port"):
        el = root.find(name)
        if el is None or el.text is None:
            raise ValueError("no %s" % name)
        values[name] = float(el.text)
    return values["elapsed_time"], values["cpu_time"]


class Job:
    """One whole job, run as often as the client restarts it, in a fresh
    VirtualBox user home and slot."""

    def __init__(self, cfg, fault=None):
        self.cfg = cfg
        self.fault = fault
        self.root = tempfile.mkdtemp(prefix="faultmatrix-")
        self.home = os.path.join(self.root, "home")
        self.slot = os.path.join(self.root, "slot")
        self.scenario_file = os.path.join(self.root, "scenario.json")
        os.makedirs(os.path.join(self.home, "vboxdouble"))
        os.makedirs(self.slot)
        with open(os.path.join(self.slot, "vbox_job.xml"), "w") as f:
            f.write(JOB_FILE)
        with open(os.path.join(self.slot, "vm_image.vdi"), "wb") as f:
            f.write(b"\0" * 4096)
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir)
        os.symlink(os.path.join(DOUBLE_DIR, "VBoxManage"),
                   os.path.join(bindir, "VBoxManage"))
        self.env = dict(os.environ)
        self.env.update({"VBOX_USER_HOME": self.home,
                         "ORVANE_LONG_COMMAND_TIMEOUT":
                         str(LONG_COMMAND_TIMEOUT),
                         "VBOXDOUBLE_SCENARIO": self.scenario_file,
                         "PATH": bindir + os.pathsep + os.environ["PATH"]})
        self.runs = []
        self.checkpoints = []
        self.problems = []

    def scenario(self, guest):
        scen = {"max_lifetime": 900, "snapshot_seconds": 0.05,
                "guest": {"script": guest, "cpu_duty": 0.05}}
        if self.fault:
            scen["faults"] = [self.fault]
        with open(self.scenario_file, "w") as f:
            json.dump(scen, f)

    def run_once(self, i):
        """One start of the task by the client. Returns the run's end."""
        self.scenario(FIRST_GUEST if i == 0 else LATER_GUEST)
        for name in ("tavri_finish_called", "tavri_temporary_exit"):
            try:
                os.unlink(os.path.join(self.slot, name))
            except OSError:
                pass
        report = os.path.join(self.root, "report%d.jsonl" % i)
        t0 = time.time()
        client = subprocess.Popen(
            [self.cfg.client, "--slot", self.slot, "--json", report,
             "--timeline", os.devnull, "--time-limit",
             str(self.cfg.time_limit), "--", self.cfg.orvane],
            env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, cwd=self.root)
        stuck = False
        while True:
            try:
                client.wait(timeout=2)
                break
            except subprocess.TimeoutExpired:
                pass
            last_call = max([c["time"] for c in self.calls()] or [t0])
            if time.time() - max(last_call, t0) >= STUCK_SECONDS:
                # The client double ends the task's process group.
                stuck = True
                client.terminate()
        t1 = time.time()
        end = {}
        for rec in double_store.read_calls(report):
            if rec.get("event") == "end":
                end = rec
        return self.describe(end, t1 - t0, stuck)

    def describe(self, end, wall, stuck):
        run = {"wall": wall, "stragglers": bool(end.get("stragglers_killed"))
               and not end.get("timed_out") and not stuck}
        if stuck:
            run.update(kind="hang", text="hang (no call for %d s)" %
                       STUCK_SECONDS)
        elif not end:
            run.update(kind="lost", text="no report")
        elif end.get("timed_out"):
            run.update(kind="limit", text="still supervising after %d s" %
                       self.cfg.time_limit)
        elif end.get("finish_file") is not None:
            status = end["finish_file"].split("\n")[0].strip()
            run.update(kind="final", status=status, text="finish " + status)
        elif end.get("temporary_exit_file") is not None:
            lines = end["temporary_exit_file"].split("\n")
            reason = lines[1].strip() if len(lines) > 1 else ""
            run.update(kind="temporary", text="temporary %s%s" % (
                lines[0].strip(), " \"%s\"" % reason if reason else ""))
        elif end.get("signal"):
            run.update(kind="crash", text="killed by signal %s" %
                       end["signal"])
        else:
            run.update(kind="crash", text="exit %s, no finish" %
                       end.get("exit_status"))
        return run

    def play(self):
        """Runs the job until a final exit (at most MAX_RUNS starts)."""
        for i in range(MAX_RUNS):
            run = self.run_once(i)
            self.runs.append(run)
            try:
                self.checkpoints.append(read_checkpoint(
                    os.path.join(self.slot, "vbox_checkpoint.xml")))
            except ValueError as e:
                self.problems.append("checkpoint file does not parse after "
                                     "run %d (%s)" % (i + 1, e))
                self.checkpoints.append(None)
            if run["kind"] != "temporary":
                break
        self.judge_leftovers()
        return self

    def judge_leftovers(self):
        last = self.runs[-1]
        if last["kind"] == "final":
            state = double_store.read_json(
                os.path.join(self.home, "vboxdouble", "state.json")) or {}
            if state.get("machines"):
                self.problems.append("VM left registered after the final "
                                     "exit")
            if double_store.processes_mentioning(self.home):
                self.problems.append("VM process left after the final exit")
        if any(r["stragglers"] for r in self.runs):
            self.problems.append("processes left in the task's group")

    def fired(self):
        return len(double_store.read_calls(
            os.path.join(self.home, "vboxdouble", "faults.jsonl")))

    def calls(self):
        return double_store.read_calls(
            os.path.join(self.home, "vboxdouble", "calls.jsonl"))

    def guest_completed(self):
        return os.path.exists(os.path.join(self.slot, "shared", "guest_done"))

    def outcome(self):
        return " → ".join(r["text"] for r in self.runs)

    def close(self, keep=False):
        if keep:
            print("kept %s" % self.root, flush=True)
        # VM processes name the user home; a VBoxManage killed in a hang
        # may have left its process behind, with the home in its
        # environment.
        for pid in double_store.processes_mentioning(self.home,
                                                     environment=True):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


HUNG = "hang: stuck in a VBoxManage call"
NEVER_ENDS = ("the job never ends: orvane still supervises a VM whose guest "
              "cannot complete")


def judge(job, kind, mode):
    """What is wrong with the job's outcome (empty when it is sound)."""
    wrong = list(job.problems)
    runs = job.runs
    last = runs[-1]
    if last["kind"] == "hang":
        wrong.append(HUNG)
    if last["kind"] == "limit":
        wrong.append(NEVER_ENDS)
    if last["kind"] in ("crash", "lost"):
        wrong.append("orvane ended without a final or temporary exit (%s)" %
                     last["text"])
    if last["kind"] == "final" and last["status"] == "0" and \
            not job.guest_completed():
        wrong.append("failure reported as success: finished 0, but the "
                     "guest never completed")
    points = [c for c in job.checkpoints if c is not None]
    for a, b in zip(points, points[1:]):
        for i, what in enumerate(("elapsed", "CPU")):
            if b[i] < a[i]:
                wrong.append("%s time lost across a restart (%g → %g)" %
                             (what, a[i], b[i]))
    if points and points[-1][0] > sum(r["wall"] for r in runs) + 5:
        wrong.append("elapsed time counted twice (%g s in %g s of runs)" %
                     (points[-1][0], sum(r["wall"] for r in runs)))
    if kind in RETRIED and mode == "once" and not (
            last["kind"] == "final" and last["status"] == "0"):
        wrong.append("a retried transient failure was not survived")
    return wrong


class Config:

    def __init__(self, args):
        build = os.path.abspath(args.build)
        self.orvane = os.path.join(build, "orvane")
        self.client = os.path.join(build, "testbed", "client",
                                   "tavri_client_double")
        self.time_limit = args.time_limit
        self.keep = args.keep
        for p in (self.orvane, self.client):
            if not os.access(p, os.X_OK):
                # The kill sweep shares this: the message names the tool.
                sys.exit("%s: %s is missing: build first "
                         "(./run_tests.sh or cmake --build %s)" % (
                             os.path.basename(sys.argv[0]).split(".")[0], p,
                             build))


def baseline(cfg):
    """The clean job: its outcome must be sound; returns the number of
    calls of each sub-command it made."""
    job = Job(cfg).play()
    try:
        wrong = judge(job, None, None)
        if job.runs[-1].get("status") != "0" or len(job.runs) < 2:
            wrong.append("the clean job did not go through a temporary exit "
                         "and finish 0")
        if wrong:
            sys.exit("faultmatrix: the clean job is not sound: %s (%s)" %
                     ("; ".join(wrong), job.outcome()))
        counts = {}
        for rec in job.calls():
            key = command_key(rec["argv"])
            if key:
                counts[key] = counts.get(key, 0) + 1
        return counts, job.outcome()
    finally:
        job.close()


def fault_entry(key, kind, mode, n):
    fault = dict(KINDS[kind], command=key, after=n - 1)
    if mode == "once":
        fault["times"] = 1
    return fault


def run_cell(cfg, key, kind, mode, n):
    job = Job(cfg, fault_entry(key, kind, mode, n)).play()
    cell = {}
    try:
        fired = job.fired() > 0
        cell = {"command": key, "kind": kind, "mode": mode, "n": n,
                "fired": fired, "outcome": job.outcome(),
                "wrong": judge(job, kind, mode) if fired else
                judge(job, None, None)}
        return cell
    finally:
        job.close(keep=cfg.keep and cell.get("wrong"))


def load_known(path):
    """Cells known to be unsound: {(command, kind, mode): reason}."""
    known = {}
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for rec in json.load(f):
                known[(rec["command"], rec["kind"], rec["mode"])] = \
                    rec["reason"]
    return known


def read_results(paths):
    """Results files (comma-separated, or None): each file's head (its run's
    clean job and counts), and the cells of all of them."""
    heads, cells = [], []
    for path in (paths or "").split(","):
        if path:
            recs = double_store.read_calls(path)
            heads.append(recs[0])
            cells += recs[1:]
    return heads, cells


def ended_sweeps(paths):
    """The sweeps of results files that reached the job no longer meeting
    the fault."""
    return {(c["command"], c["kind"], c["mode"])
            for c in read_results(paths)[1] if not c["fired"]}


# The persistent faults of the seeded part: VirtualBox's two transient
# failures, each on a command of the monitoring loop.
SUBSET_PERSISTENT = [("controlvm cpuexecutioncap", "unreachable", "always"),
                     ("snapshot take", "locked", "always")]
# Cells that once were unsound, each for a fault of its own: the service
# lost during the launch, a removal or a shared folder that answers as if
# done, a hung start (bounded by LONG_COMMAND_TIMEOUT).
SUBSET_MENDED = [("snapshot restorecurrent", "rpc", "once"),
                 ("unregistervm", "garbage", "once"),
                 ("sharedfolder add", "exit1", "once"),
                 ("startvm", "hang", "once")]


def subset(counts, known, seed):
    """A seeded sample of cells: every sub-command once, every fault kind
    once-only at least once, and the cells listed above; none of the
    known unsound cells. Other persistent faults can make a run wait out
    orvane's longest timeouts, too long for the suite."""
    rng = random.Random(seed)
    keys = sorted(counts)
    rng.shuffle(keys)
    kinds = list(KINDS)
    cells = []
    for i, key in enumerate(keys):
        choices = [kinds[(i + j) % len(kinds)] for j in range(len(kinds))]
        choices = [k for k in choices if (key, k, "once") not in known]
        if choices:
            cells.append((key, choices[0], "once",
                          rng.randint(1, counts[key])))
    for key, kind, mode in SUBSET_PERSISTENT:
        if key in counts and (key, kind, mode) not in known:
            cells.append((key, kind, mode, rng.randint(1, counts[key])))
    for key, kind, mode in SUBSET_MENDED:
        if key in counts and (key, kind, mode) not in known and \
                (key, kind, mode) not in [c[:3] for c in cells]:
            cells.append((key, kind, mode, 1))
    return cells


def write_table(path, counts, cells, args, base_outcome, started, known):
    by = {}
    for c in cells:
        by.setdefault((c["command"], c["kind"], c["mode"]), []).append(c)
    failing = [c for c in cells if c["wrong"]]
    jobs = len(cells)
    lines = [
        "# Fault matrix",
        "",
        "Whole jobs of orvane under the client and VBoxManage doubles, each "
        "with one",
        "VirtualBox failure injected at the N-th call of one sub-command, "
        "once (`once`)",
        "or at every call from the N-th on (`always`), for N = 1, 2, … "
        "until the job",
        "completes without meeting it. What a job does and what is checked: "
        "testbed/README.md,",
        "\"Fault matrix\". Regenerate with:",
        "",
        "    " + (args.command_line if args.subset else FULL_RUN),
        "",
        "Run of %s UTC, %d jobs, %d of them unsound."
        % (", ".join(t.strftime("%Y-%m-%d %H:%M") for t in started),
           jobs + len(started), len(failing)),
        "The clean job: %s." % base_outcome,
        "",
    ]
    if args.subset:
        lines += ["The cells are a seeded sample (`--subset`), one job each.",
                  ""]
    else:
        whole = len(counts) * len(KINDS) * len(MODES)
        ended = [g for g in by.values()
                 if not max(g, key=lambda c: c["n"])["fired"]]
        if len(ended) < whole:
            lines += ["%d of the %d sweeps (command × kind × mode) reached "
                      "the job that no longer" % (len(ended), whole),
                      "met the fault; %d more were begun when the run was "
                      "stopped, %d were not run." % (len(by) - len(ended),
                                                     whole - len(by)), ""]
    lines += [
        "A cell reads `ok 1–k` (k jobs, the last one no longer meeting the "
        "fault; `1–k…`:",
        "the run stopped before that job) or `FAIL N` with the first N "
        "whose job was",
        "unsound (below); `·` not run.",
        "",
    ]
    for mode in MODES:
        lines += ["## %s" % {"once": "Once (the N-th call only)",
                             "always": "Always (every call from the N-th on)"
                             }[mode], "",
                  "| command (calls in the clean job) | " +
                  " | ".join(KINDS) + " |",
                  "|---|" + "---|" * len(KINDS)]
        for key in sorted(counts):
            row = []
            for kind in KINDS:
                got = by.get((key, kind, mode))
                if not got:
                    row.append("·")
                    continue
                bad = [c for c in got if c["wrong"]]
                ns = sorted(c["n"] for c in got)
                span = "%d" % ns[0] if len(ns) == 1 else "%d–%d" % (ns[0],
                                                                  ns[-1])
                if not args.subset and \
                        max(got, key=lambda c: c["n"])["fired"]:
                    span += "…"  # stopped before the job no longer met it
                if bad:
                    row.append("**FAIL %d**" % bad[0]["n"])
                else:
                    row.append("ok " + span)
            lines.append("| `%s` (%d) | %s |" % (key, counts[key],
                                                  " | ".join(row)))
        lines.append("")
    lines += ["## Outcomes", "", "| jobs | outcome (one entry per start "
              "of the task) |", "|---|---|"]
    seen = {}
    for c in cells:
        seen[c["outcome"]] = seen.get(c["outcome"], 0) + 1
    for outcome, n in sorted(seen.items(), key=lambda o: -o[1]):
        lines.append("| %d | %s |" % (n, outcome))
    lines += ["", "## Failing cells", ""]
    if any((c["command"], c["kind"], c["mode"]) in known for c in failing):
        lines += ["Cells marked (known) are listed, with the reason, in "
                  "`testbed/faultmatrix/known_unsound.json`.", ""]
    if not failing:
        lines += ["None.", ""]
    groups = {}
    for c in failing:
        groups.setdefault("; ".join(c["wrong"]), []).append(c)
    for reason, group in sorted(groups.items(), key=lambda g: -len(g[1])):
        lines.append("- %s (%d cells):" % (reason, len(group)))
        for c in group[:40]:
            lines.append("  - `%s` %s %s N=%d: %s%s" % (
                c["command"], c["kind"], c["mode"], c["n"], c["outcome"],
                " (known)" if (c["command"], c["kind"], c["mode"]) in known
                else ""))
        if len(group) > 40:
            lines.append("  - … and %d more" % (len(group) - 40))
    lines.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"),
                    help="build directory with orvane and the client double")
    ap.add_argument("--out", help="write the table (Markdown) here")
    ap.add_argument("--jobs", type=int, default=4,
                    help="jobs run at once (default 4)")
    ap.add_argument("--time-limit", type=int, default=900,
                    help="seconds after which a run is stopped (default 900: "
                    "beyond orvane's longest bounded waits, 300 s for a VM to "
                    "come online or to stop, each of whose state reads may "
                    "take 31 s of retries or a 45 s timeout, after the reads "
                    "of the launch itself)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the slot and user home of unsound jobs")
    ap.add_argument("--commands", help="only these sub-commands "
                    "(comma-separated, e.g. 'startvm,snapshot take')")
    ap.add_argument("--kinds", help="only these fault kinds (%s)" %
                    ",".join(KINDS))
    ap.add_argument("--modes", help="only these modes (once,always)")
    ap.add_argument("--max-n", type=int, default=0,
                    help="stop each sweep at this N (0: until not met)")
    ap.add_argument("--ahead", type=int, default=1,
                    help="jobs of one sweep run at once (default 1: each N "
                    "after N-1)")
    ap.add_argument("--subset", action="store_true",
                    help="a seeded sample instead of the whole matrix: every "
                    "sub-command once, every kind and mode at least once")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--results", help="append each cell (JSON lines) here "
                    "as it ends")
    ap.add_argument("--render", metavar="RESULTS",
                    help="only write the table (--out) from results files "
                    "(comma-separated), for instance of a run that was "
                    "stopped")
    ap.add_argument("--skip-ended", metavar="RESULTS",
                    help="leave out the sweeps that reached the job no "
                    "longer meeting the fault in these results files "
                    "(comma-separated): goes on with a stopped run")
    ap.add_argument("--known", default=os.path.join(HERE, "known_unsound.json"),
                    help="cells known to be unsound: reported, not failed")
    args = ap.parse_args()
    args.command_line = "testbed/faultmatrix/faultmatrix.py " + " ".join(
        a for a in sys.argv[1:])
    known = load_known(args.known)
    if args.render:
        heads, cells = read_results(args.render)
        for c in cells:  # results of a run judged before this rule
            if "still supervising" in c["outcome"] and \
                    NEVER_ENDS not in c["wrong"]:
                c["wrong"].append(NEVER_ENDS)
        write_table(args.out, heads[0]["counts"], cells, args,
                    heads[0]["clean"], [datetime.datetime.fromisoformat(
                        h["started"]) for h in heads], known)
        return 0
    cfg = Config(args)
    started = now_utc()
    counts, base_outcome = baseline(cfg)
    print("clean job: %s; calls: %s" % (base_outcome, json.dumps(counts)),
          flush=True)
    results = open(args.results, "a", encoding="utf-8") \
        if args.results else None
    if results:
        results.write(json.dumps({"started": started.isoformat(),
                                  "counts": counts, "clean": base_outcome,
                                  "command": args.command_line}) + "\n")
        results.flush()
    keys = sorted(counts)
    if args.commands:
        keys = [k for k in keys if k in args.commands.split(",")]
    kinds = args.kinds.split(",") if args.kinds else list(KINDS)
    modes = args.modes.split(",") if args.modes else list(MODES)
    lock = threading.Lock()

    def log(cell):
        with lock:
            if results:
                results.write(json.dumps(cell) + "\n")
                results.flush()
            print("%-26s %-11s %-6s N=%-3d %s %s%s" % (
                cell["command"], cell["kind"], cell["mode"], cell["n"],
                "met" if cell["fired"] else "not met", cell["outcome"],
                (" | WRONG: " + "; ".join(cell["wrong"])) if cell["wrong"]
                else ""), flush=True)

    cells = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        if args.subset:
            todo = [pool.submit(run_cell, cfg, *c)
                    for c in subset(counts, known, args.seed)
                    if c[0] in keys and c[1] in kinds and c[2] in modes]
            for f in concurrent.futures.as_completed(todo):
                log(f.result())
                cells.append(f.result())
        else:
            # N = 1, 2, ... for each command, kind and mode until the job
            # completes without meeting the fault. Every N-th job waits
            # behind all (N-1)-th ones, so that a stopped run has looked
            # at every cell.
            # With --ahead K, up to K jobs of one sweep run at once (N, ...,
            # N+K-1): a sweep of a command called often, whose jobs wait
            # out long timeouts, then takes about 1/K of the time; jobs past
            # the one that no longer met the fault run for nothing.
            ahead = max(1, args.ahead)
            ended = set()

            def submit(k, kind, mode, n):
                if args.max_n and n > args.max_n:
                    return None
                return pool.submit(run_cell, cfg, k, kind, mode, n)

            done_before = ended_sweeps(args.skip_ended)
            # The clean job's calls bound the jobs started ahead: N past
            # them is not met unless the fault makes more calls.
            following = {(k, kind, mode): min(ahead, counts[k] + 1) + 1
                         for k in keys for kind in kinds for mode in modes
                         if (k, kind, mode) not in done_before}
            # In the order of N, so that a stopped run has looked at every
            # sweep as far as it went.
            todo = {submit(*sweep, n) for n in range(1, ahead + 1)
                    for sweep, after in following.items() if n < after}
            todo.discard(None)
            while todo:
                done, todo = concurrent.futures.wait(
                    todo, return_when=concurrent.futures.FIRST_COMPLETED)
                for f in done:
                    c = f.result()
                    log(c)
                    cells.append(c)
                    sweep = (c["command"], c["kind"], c["mode"])
                    if not c["fired"]:
                        ended.add(sweep)
                    elif sweep not in ended:
                        nxt = submit(*sweep, following[sweep])
                        following[sweep] += 1
                        if nxt:
                            todo.add(nxt)
    if args.out:
        write_table(args.out, counts, cells, args, base_outcome, [started],
                    known)
    new = [c for c in cells if c["wrong"] and
           (c["command"], c["kind"], c["mode"]) not in known]
    print("%d jobs, %d of them unsound, %d not known" % (
        len(cells) + 1, len([c for c in cells if c["wrong"]]), len(new)))
    for c in new:  # in the form of the known list
        print(json.dumps({"command": c["command"], "kind": c["kind"],
                          "mode": c["mode"], "reason": "; ".join(c["wrong"])}))
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main())
