#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Kill sweep: a sample job of examples/ run once unkilled, then once for
each distinct line of its log, killed with SIGKILL right after that line
appears and started again in the same slot, and each end compared with
the unkilled one.

    testbed/killsweep/killsweep.py [--samples completes,qemu] [--jobs N] ...

See testbed/README.md ("Kill sweep") for what is compared; --help for the
options.
"""

import argparse
import concurrent.futures
import datetime
import hashlib
import json
import os
import re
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
EXAMPLES = os.path.join(SOURCE, "examples")
sys.path.insert(0, DOUBLE_DIR)

sys.path.insert(0, os.path.join(SOURCE, "testbed", "faultmatrix"))

from vboxdouble import store as double_store  # noqa: E402
from faultmatrix import Config, read_checkpoint  # noqa: E402

# Starts of the slot after the killed one, as run_job.sh gives a task that
# asks for a temporary exit; the unkilled job gets as many in all.
RESTARTS = 3
# The whole sweep: every line of each sample, and the lines of the restart
# sample's second start (the restored VM's) once more.
FULL_RUN = ["testbed/killsweep/killsweep.py --samples "
            "completes,crash,restart,qemu --jobs 8 --results /tmp/ks.jsonl",
            "testbed/killsweep/killsweep.py --samples restart --in-run 2 "
            "--jobs 8 --results /tmp/ks.jsonl",
            "testbed/killsweep/killsweep.py --render /tmp/ks.jsonl "
            "--doc doc/reliability.md"]
# "2027-01-03 08:36:40 (12393): text" (the date is missing from the runtime's
# own last lines).
LOG_LINE = re.compile(r"^(?:\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d \((\d+)\): (.*)$")
# A file of orvane's written by rename, caught before the rename.
TEMPORARY = re.compile(r"\.tmp(\.\d+\.\d+)?$")
# The guest's record of the trickle files it wrote (double's guests only).
JOURNAL = "killsweep_guest_writes"
POLL = 0.01  # seconds between reads of the log while a kill is aimed
# A process of the job that has not ended this long after the last run is
# left behind (a VM process ends within a second of its VM's removal).
GRACE = 15
# How far the elapsed time of a killed job's last checkpoint may stray from
# the unkilled one's: orvane counts it a pass (a second) at a time, and the
# guest's clock runs as the VM does.
ELAPSED_SLACK = 5
# A QEMU ends at once when its orvane is killed; one still there this long
# after runs on unsupervised. The restart must come before the test guest
# could finish its job alone (about 20 s from its start), or that guest's
# completion file would hide how the restart sets up its VM.
QEMU_GRACE = 10


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def normalize(text, root):
    """A log line's text without what differs from job to job: the job's
    directory, numbers, and hexadecimal names (the VM's)."""
    text = text.replace(root, "ROOT")
    text = re.sub(r"(?<![0-9a-f])[0-9a-f]{12,}(?![0-9a-f])", "#", text)
    return re.sub(r"\d+(\.\d+)?", "#", text)


class Sample:
    """A folder of examples/: its job file, the double's guest scenario, the
    client double's scenario, and the backend."""

    def __init__(self, name, guest_dir):
        self.name = name
        d = os.path.join(EXAMPLES, name)
        self.job = os.path.join(d, "vbox_job.xml")
        if not os.path.isfile(self.job):
            sys.exit("killsweep: no sample '%s' in %s" % (name, EXAMPLES))
        self.guest = os.path.join(d, "guest.json")
        self.client = os.path.join(d, "client.txt")
        self.qemu = _read(os.path.join(d, "hypervisor")).strip() == "qemu"
        self.image = os.path.join(d, "vm_image.vdi")
        if self.qemu:
            self.image = os.path.join(guest_dir, "guest.vdi")
            if not os.path.isfile(self.image):
                sys.exit("killsweep: no test guest at %s: build it with "
                         "testbed/guest/build_guest.sh %s (or set "
                         "ORVANE_GUEST_DIR)" % (self.image, guest_dir))
        root = ET.parse(self.job).getroot()
        self.trickle_files = [el.text.strip() for el in
                              root.iter("trickle_trigger_file") if el.text]

    def scenario(self):
        """The guest scenario, each write of a trickle file also recorded in
        the journal, so that a job knows how many messages its guest sent."""
        scen = json.loads(_read(self.guest) or "{}")
        script = scen.get("guest", {}).get("script", [])
        journaled = []
        for action in script:
            journaled.append(action)
            target = action.get("write") or action.get("append")
            if target in self.trickle_files:
                extra = {k: v for k, v in action.items()
                         if k in ("at", "every", "from", "until", "folder")}
                extra.update({"append": JOURNAL, "text": target + "\n"})
                journaled.append(extra)
        if script:
            scen["guest"]["script"] = journaled
        return scen


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Job:
    """One job of a sample in a fresh slot and VirtualBox user home, started
    as often as run_job.sh starts it, optionally killed once."""

    def __init__(self, cfg, sample, target=None):
        self.cfg = cfg
        self.sample = sample
        self.target = target  # (normalized line, occurrence)
        self.root = tempfile.mkdtemp(prefix="killsweep-")
        self.home = os.path.join(self.root, "home")
        self.slot = os.path.join(self.root, "slot")
        self.scenario_file = os.path.join(self.root, "scenario.json")
        os.makedirs(os.path.join(self.home, "vboxdouble"))
        with open(self.scenario_file, "w") as f:
            json.dump(sample.scenario(), f)
        self.image = os.path.join(self.root, "vm_image.vdi")
        if os.path.isfile(sample.image):
            shutil.copyfile(sample.image, self.image)
        else:
            with open(self.image, "wb") as f:
                f.write(b"\0" * 1048576)
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir)
        os.symlink(os.path.join(DOUBLE_DIR, "VBoxManage"),
                   os.path.join(bindir, "VBoxManage"))
        self.path = bindir + os.pathsep + os.environ["PATH"]
        self.runs = []
        self.killed = None  # {"run", "line", "t"} once the kill is done
        self.seen = {}  # normalized line -> occurrences so far
        self.lines = []  # (normalized, run) in log order
        self.trickles = []
        self.uploads = []
        self.problems = []

    def run_once(self, i):
        report = os.path.join(self.root, "report%d.jsonl" % i)
        argv = [self.cfg.client, "--slot", self.slot, "--json", report,
                "--timeline", os.devnull, "--time-limit",
                str(self.cfg.time_limit),
                "-e", "env PATH " + self.path,
                "-e", "env VBOX_USER_HOME " + self.home,
                "-e", "env VBOXDOUBLE_SCENARIO " + self.scenario_file,
                "-e", "copy vbox_job.xml " + self.sample.job]
        if i == 0:
            argv += ["-e", "copy vm_image.vdi " + self.image]
        if os.path.isfile(self.sample.client):
            argv.append(self.sample.client)
        argv += ["--", self.cfg.orvane]
        if self.sample.qemu:
            argv += ["--hypervisor", "qemu"]
        client = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, cwd=self.root)
        log = os.path.join(self.slot, "stderr.txt")
        offset = len(_read_bytes(log))
        pending = b""
        while True:
            ended = client.poll() is not None
            data = _read_bytes(log, offset)
            offset += len(data)
            pending += data
            *whole, pending = pending.split(b"\n")
            for raw in whole:
                self.line(raw.decode("utf-8", "replace"), i)
            if ended:
                break
            time.sleep(POLL if self.target and not self.killed else 0.2)
        if pending:
            self.line(pending.decode("utf-8", "replace"), i)
        end = {}
        for rec in double_store.read_calls(report):
            if rec.get("event") == "trickle_up" and rec.get("text"):
                self.trickles.append(rec["text"])
            elif rec.get("event") == "upload_request":
                self.uploads.append(rec.get("name"))
            elif rec.get("event") == "end":
                end = rec
        # The client takes what the task left at its exit: a trickle file it
        # was not told of, the upload requests.
        if end.get("trickle_up_file"):
            self.trickles.append(end["trickle_up_file"])
            _unlink(os.path.join(self.slot, "trickle_up.xml"))
        for name in end.get("upload_requests") or []:
            self.uploads.append(name)
            _unlink(os.path.join(self.slot, "tavri_ufr_" + name))
        run = describe(end, self.killed and self.killed["run"] == i and
                       not self.killed.get("late"))
        if run["kind"] == "killed" and self.sample.qemu:
            # QEMU is orvane's child: it must not run on unsupervised.
            if self.wait_for_no_processes("QEMU", QEMU_GRACE):
                self.problems.append("QEMU outlived the killed orvane")
        if run["kind"] == "temporary":
            os.rename(os.path.join(self.slot, "tavri_temporary_exit"),
                      os.path.join(self.root, "tavri_temporary_exit.%d" % i))
        return run

    def line(self, raw, run):
        m = LOG_LINE.match(raw)
        if not m:
            return  # a continuation of a line of several
        key = normalize(m.group(2), self.root)
        self.seen[key] = self.seen.get(key, 0) + 1
        self.lines.append((key, run))
        if self.target and not self.killed and \
                (key, self.seen[key]) == self.target:
            pid = int(m.group(1))
            try:
                # The client double starts the task as the leader of its
                # own process group; the kill takes the group, as a client
                # that dies does.
                if os.getpgid(pid) == pid:
                    os.killpg(pid, signal.SIGKILL)
                    self.killed = {"run": run}
            except OSError:
                pass  # it ended before the kill: the job goes on unkilled
            if not self.killed:
                self.killed = {"run": run, "late": True}

    def play(self):
        """Started again after each temporary exit, up to RESTARTS starts in
        all as run_job.sh does, and after the kill up to RESTARTS more."""
        limit, i = RESTARTS, 0
        while True:
            run = self.run_once(i)
            self.runs.append(run)
            if run["kind"] == "killed":
                limit = i + 1 + RESTARTS
            elif run["kind"] != "temporary":
                break
            i += 1
            if i >= limit:
                break
        self.leftovers = self.left_behind()
        self.elapsed_time = self.elapsed()
        return self

    def guest_writes(self):
        return _read(os.path.join(self.slot, "shared", JOURNAL)).split()

    def left_behind(self):
        """What the job left that it should not have: VMs, processes,
        temporary files."""
        wrong = []
        state = double_store.read_json(
            os.path.join(self.home, "vboxdouble", "state.json")) or {}
        if state.get("machines"):
            wrong.append("VM left registered")
        for dirpath, _, files in os.walk(self.slot):
            for name in files:
                rel = os.path.relpath(os.path.join(dirpath, name), self.slot)
                if name.endswith(".qemu"):
                    wrong.append("QEMU VM left (%s)" % rel)
                elif TEMPORARY.search(name):
                    wrong.append("temporary file left (%s)" %
                                 normalize(rel, self.root))
        for what in sorted(set(self.wait_for_no_processes()), key=str):
            wrong.append("%s process left" % what)
        return wrong

    def wait_for_no_processes(self, kind=None, grace=GRACE):
        """The kinds of the job's processes (of one kind) that are still
        there `grace` seconds on; empty as soon as there are none."""
        deadline = time.time() + grace
        while True:
            kinds = [k for _, k in self.processes() if kind in (None, k)]
            if not kinds or time.time() > deadline:
                return kinds
            time.sleep(0.2)

    def elapsed(self):
        """The elapsed time of the slot's checkpoint file (0 without one)."""
        try:
            point = read_checkpoint(os.path.join(self.slot,
                                                 "vbox_checkpoint.xml"))
        except ValueError as e:
            self.problems.append("checkpoint file does not parse (%s)" % e)
            return 0
        return point[0] if point else 0

    def guest_settings(self):
        """The settings the test guest booted with, from the floppy (the
        second line of the file it writes at boot); None without one."""
        lines = _read(os.path.join(self.slot, "shared",
                                   "guest_booted")).split("\n")
        return lines[1].strip() if len(lines) > 1 else None

    def processes(self):
        """Live processes of this job: a VM process of the double names the
        user home, a QEMU the slot, or runs in it."""
        found = []
        for pid in double_store.processes_mentioning(self.root):
            found.append((pid, _kind_of(pid)))
        seen = {p for p, _ in found}
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in seen:
                continue
            try:
                cwd = os.readlink("/proc/%s/cwd" % name)
                with open("/proc/%s/stat" % name) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except (OSError, IndexError):
                continue
            if cwd == self.root or cwd.startswith(self.root + os.sep):
                found.append((int(name), _kind_of(int(name))))
        return found

    def outcome(self):
        return " → ".join(r["text"] for r in self.runs)

    def close(self, keep=False):
        if keep:
            print("kept %s" % self.root, flush=True)
        for pid, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)


def _kind_of(pid):
    cmd = _read("/proc/%d/cmdline" % pid)
    return "QEMU" if "qemu" in cmd.split("\0")[0] else "VM"


def _read_bytes(path, offset=0):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()
    except OSError:
        return b""


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def describe(end, killed):
    if killed:
        return {"kind": "killed", "text": "killed"}
    if not end:
        return {"kind": "lost", "text": "no report"}
    if end.get("timed_out"):
        return {"kind": "limit", "text": "time limit"}
    if end.get("finish_file") is not None:
        status = end["finish_file"].split("\n")[0].strip()
        return {"kind": "final", "status": status, "text": "finish " + status,
                "finish_file": end["finish_file"],
                "exit": end.get("exit_status")}
    if end.get("temporary_exit_file") is not None:
        return {"kind": "temporary", "text": "temporary exit"}
    if end.get("signal"):
        return {"kind": "crash", "text": "signal %s" % end["signal"]}
    return {"kind": "crash", "text": "exit %s, no finish" %
            end.get("exit_status")}


def variety(text):
    m = re.search(r"<variety>(.*?)</variety>", text, re.S)
    return m.group(1) if m else None


def compare(base, job):
    """What differs in a killed job's end from the unkilled one's (empty
    when it ends as the unkilled one did)."""
    wrong = []
    a, b = base.runs[-1], job.runs[-1]
    if a["kind"] != b["kind"] or a.get("finish_file") != b.get("finish_file") \
            or a.get("exit") != b.get("exit"):
        wrong.append("ended %s (exit %s), not %s" % (
            _end_text(b), b.get("exit"), _end_text(a)))
    # Every message of the unkilled run arrives; no more often than the
    # guest sent it (a restart from a checkpoint or from the start runs
    # the guest again over what it had done since).
    writes = job.guest_writes()
    for text in sorted(set(base.trickles)):
        got = job.trickles.count(text)
        if got < base.trickles.count(text):
            wrong.append("trickle lost (%s: %d of %d)" % (
                variety(text), got, base.trickles.count(text)))
    for text in sorted(set(job.trickles)):
        v = variety(text)
        got = job.trickles.count(text)
        if v in job.sample.trickle_files:
            bound = writes.count(v)
            why = "the guest sent %d" % bound
        else:
            bound = base.trickles.count(text) * len(job.runs)
            why = "%d in %d starts" % (bound, len(job.runs))
        if got > bound:
            wrong.append("trickle duplicated (%s: %d, %s)" % (v, got, why))
    for name in sorted(set(base.uploads)):
        if job.uploads.count(name) < base.uploads.count(name):
            wrong.append("upload request lost (%s)" % name)
    for name in sorted(set(job.uploads)):
        if job.uploads.count(name) > base.uploads.count(name) * len(job.runs):
            wrong.append("upload request duplicated (%s)" % name)
    # The guest does the same work in both: a restart that goes on from a
    # checkpoint counts the time before it once, one that goes back to an
    # older one (or to the start) runs the guest again over it.
    if abs(job.elapsed_time - base.elapsed_time) > ELAPSED_SLACK:
        wrong.append("elapsed time %s (%.0f s in the checkpoint, not %.0f s)"
                     % ("lost" if job.elapsed_time < base.elapsed_time else
                        "counted twice", job.elapsed_time, base.elapsed_time))
    if base.guest_settings() is not None and \
            job.guest_settings() != base.guest_settings():
        wrong.append("the guest booted with settings \"%s\", not \"%s\" "
                     "(its floppy message)" % (job.guest_settings() or "",
                                               base.guest_settings()))
    wrong += job.problems + job.leftovers
    return wrong


def _end_text(run):
    if run["kind"] == "final":
        return "\"%s\"" % run["finish_file"].replace("\n", "\\n")
    return run["text"]


def baseline(cfg, sample):
    """The unkilled job: it must end with a final status and leave nothing
    behind. Returns it and its distinct lines, each with its first run."""
    job = Job(cfg, sample).play()
    try:
        if job.runs[-1]["kind"] != "final" or job.leftovers:
            sys.exit("killsweep: the unkilled %s job is not sound: %s%s" % (
                sample.name, job.outcome(),
                "; " + "; ".join(job.leftovers) if job.leftovers else ""))
        first = {}
        for key, run in job.lines:
            first.setdefault(key, run)
        return job, first
    finally:
        job.close()


def run_line(cfg, sample, base, key, occurrence, run):
    job = Job(cfg, sample, (key, occurrence)).play()
    rec = {}
    try:
        met = job.killed is not None and not job.killed.get("late")
        rec = {"sample": sample.name, "line": key, "run": run + 1,
               "occurrence": occurrence,
               "met": met, "killed_in": job.killed["run"] + 1 if met else None,
               "outcome": job.outcome(),
               "trickles": len(job.trickles),
               "wrong": compare(base, job)}
        return rec
    finally:
        job.close(keep=cfg.keep and rec.get("wrong"))


def seeded_sample(keys, n, seed):
    """n of the lines, drawn by the seed: the lines whose hash with the
    seed is least, so that a line a run has or lacks (a timing's) changes
    no other line's draw."""
    def rank(k):
        return hashlib.sha256(("%d\n%s" % (seed, k)).encode()).hexdigest()
    return sorted(keys, key=rank)[:n]


def is_known(known, rec):
    """Whether a line's faults are all among those it is known for."""
    reason = known.get((rec["sample"], rec["line"]))
    return reason is not None and all(w in reason for w in rec["wrong"])


def load_known(path):
    """Lines known to be unsound: {(sample, line): reason}; the reason
    names each of the faults the line is known for as the sweep reports
    it."""
    known = {}
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for rec in json.load(f):
                known[(rec["sample"], rec["line"])] = rec["reason"]
    return known


BEGIN = "<!-- kill sweep table: written by testbed/killsweep/killsweep.py -->"
END = "<!-- end of the kill sweep table -->"


def render(heads, recs, known, commands):
    """The results as Markdown: one table a sample, the unsound lines."""
    out = ["Written by:", ""] + ["    " + c for c in commands] + [""]
    for head in sorted(heads, key=lambda h: (h["qemu"], h["sample"])):
        name = head["sample"]
        rows = sorted((r for r in recs if r["sample"] == name),
                      key=lambda r: (r["run"], head["order"].index(r["line"])
                                     if r["line"] in head["order"] else
                                     1 << 30))
        bad = [r for r in rows if r["wrong"]]
        out += ["### `%s` (%s)" % (name, "QEMU, test guest" if head["qemu"]
                                   else "VirtualBox double"), "",
                "Run of %s UTC. Unkilled: %s, %d trickle(s). %d kills "
                "over %d distinct lines, %d unsound%s." % (
                    head["started"][:16].replace("T", " "), head["outcome"],
                    head["trickles"], len(rows), len(head["order"]),
                    len(bad), " (%d known)" % len(
                        [r for r in bad if is_known(known, r)])
                    if any(is_known(known, r) for r in bad) else ""),
                "",
                "| line (run) | killed and restarted | trickles | verdict |",
                "|---|---|---|---|"]
        for r in rows:
            verdict = "ok" if not r["wrong"] else "**%s**%s" % (
                "; ".join(r["wrong"]),
                " (known)" if is_known(known, r) else "")
            if not r["met"]:
                verdict += " (ended before the kill)" if not r["wrong"] \
                    else ""
            out.append("| %s (%d) | %s | %d | %s |" % (
                "`%s`" % r["line"].replace("|", "\\|") if r["line"]
                else "(an empty line)", r["run"], r["outcome"],
                r["trickles"],
                verdict.replace("|", "\\|")))
        out.append("")
    return out


def write_doc(path, lines):
    """Replaces the table's section of a Markdown file (between BEGIN and
    END), or writes a file of its own when it has none."""
    text = _read(path)
    body = "\n".join([BEGIN, ""] + lines + [END])
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + body + \
            text[text.index(END) + len(END):]
    else:
        text = body + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read_results(paths):
    heads, recs = [], []
    for path in (paths or "").split(","):
        for rec in double_store.read_calls(path) if path else []:
            (heads if "order" in rec else recs).append(rec)
    # A later run of a sample replaces an earlier one's lines (of the same
    # start of the slot), and its unkilled run the earlier one's.
    latest = {}
    for h in heads:
        latest[h["sample"]] = h
    keep = {}
    for r in recs:
        keep[(r["sample"], r["line"], r["run"])] = r
    return list(latest.values()), list(keep.values())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"),
                    help="build directory with orvane and the client double")
    ap.add_argument("--samples", default="completes",
                    help="samples of examples/ (comma-separated; default "
                    "completes)")
    ap.add_argument("--guest-dir", default=os.environ.get(
        "ORVANE_GUEST_DIR") or os.path.join(SOURCE, "build", "guest"),
                    help="where the test guest is built, for a QEMU sample "
                    "(default $ORVANE_GUEST_DIR, else build/guest)")
    ap.add_argument("--jobs", type=int, default=4,
                    help="jobs run at once (default 4)")
    ap.add_argument("--sample-lines", type=int, default=0,
                    help="a seeded sample of this many lines of each job, "
                    "none of them known unsound (default 0: every line)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lines", help="only the lines holding one of these "
                    "texts (comma-separated)")
    ap.add_argument("--in-run", type=int, default=0, metavar="N",
                    help="kill after the first occurrence of each line in "
                    "the N-th start of the slot (default: in the whole job)")
    ap.add_argument("--time-limit", type=int, default=300,
                    help="seconds after which the client double kills a run "
                    "(default 300)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the slot and user home of unsound jobs")
    ap.add_argument("--results", help="append the unkilled job and each "
                    "line (JSON lines) here as they end")
    ap.add_argument("--out", help="write the table (Markdown) here")
    ap.add_argument("--doc", help="write the table into this Markdown file, "
                    "in place of the one it holds")
    ap.add_argument("--render", metavar="RESULTS",
                    help="only write the table (--out, --doc) from results "
                    "files (comma-separated)")
    ap.add_argument("--known", default=os.path.join(HERE, "known_unsound.json"),
                    help="lines known to be unsound: reported, not failed")
    args = ap.parse_args()
    command = "testbed/killsweep/killsweep.py " + " ".join(sys.argv[1:])
    known = load_known(args.known)
    if args.render:
        heads, recs = read_results(args.render)
        emit(args, render(heads, recs, known, FULL_RUN))
        return 0
    cfg = Config(args)
    results = open(args.results, "a", encoding="utf-8") \
        if args.results else None
    lock = threading.Lock()

    def record(rec):
        with lock:
            if results:
                results.write(json.dumps(rec) + "\n")
                results.flush()

    samples = [Sample(n, args.guest_dir) for n in args.samples.split(",")]
    heads, todo = [], []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        bases = {s.name: pool.submit(baseline, cfg, s) for s in samples}
        for s in samples:
            started = now_utc()
            base, first = bases[s.name].result()
            head = {"sample": s.name, "qemu": s.qemu,
                    "started": started.isoformat(),
                    "outcome": base.outcome(), "trickles": len(base.trickles),
                    "order": list(first)}
            heads.append(head)
            record(head)
            print("%s unkilled: %s, %d distinct lines" % (
                s.name, base.outcome(), len(first)), flush=True)
            # Each line's first occurrence (in the run --in-run names).
            targets = {k: (1, r) for k, r in first.items()}
            if args.in_run:
                targets = {}
                for i, (k, r) in enumerate(base.lines):
                    if r == args.in_run - 1 and k not in targets:
                        before = [x for x, _ in base.lines[:i]].count(k)
                        targets[k] = (before + 1, r)
            keys = list(targets)
            if args.lines:
                keys = [k for k in keys
                        if any(t in k for t in args.lines.split(","))]
            if args.sample_lines:
                keys = seeded_sample([k for k in keys
                                      if (s.name, k) not in known],
                                     args.sample_lines, args.seed)
            todo += [pool.submit(run_line, cfg, s, base, k, *targets[k])
                     for k in keys]
        recs = []
        for f in concurrent.futures.as_completed(todo):
            rec = f.result()
            recs.append(rec)
            record(rec)
            mark = "" if not rec["wrong"] else " | %s: %s" % (
                "KNOWN" if is_known(known, rec) else
                "WRONG", "; ".join(rec["wrong"]))
            print("%-10s %-60.60s %s%s%s" % (
                rec["sample"], rec["line"], rec["outcome"],
                "" if rec["met"] else " (ended before the kill)", mark),
                flush=True)
    emit(args, render(heads, recs, known, [command]))
    new = [r for r in recs if r["wrong"] and not is_known(known, r)]
    print("%d lines, %d unsound, %d not known" % (
        len(recs), len([r for r in recs if r["wrong"]]), len(new)))
    for r in new:  # in the form of the known list
        print(json.dumps({"sample": r["sample"], "line": r["line"],
                          "reason": "; ".join(r["wrong"])}))
    return 1 if new else 0


def emit(args, lines):
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    if args.doc:
        write_doc(args.doc, lines)


if __name__ == "__main__":
    sys.exit(main())
