#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Steady supervision under the doubles: how often orvane asks VirtualBox,
what that costs, and how soon it notices a change made behind its back.

Each job runs the real orvane under the client double and the VBoxManage
double, in its own slot and VirtualBox home, the same way with the default
state queries and with one query a pass (ORVANE_STATE_QUERY_PASSES=1, the
reference). Prints one table row a line, tab-separated: measure, orvane,
reference, ratio, goal, met ("met", "NOT MET" or "-").

    bench/supervision.py --build BUILD [--quick]
"""

import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOUBLE = os.path.join(SOURCE, "testbed", "vboxmanage", "VBoxManage")
LOOP_STARTED = "Setting checkpoint interval"
TICK = 0.01

JOB_FILE = """<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>64</memory_size_mb>
  <enable_shared_directory/>
  <job_duration>%d</job_duration>
</vbox_job>
"""


class Job:
    """One job in a fresh slot and home; `passes` None: the default."""

    def __init__(self, build, duration, passes, script=()):
        self.root = tempfile.mkdtemp(prefix="orvane_supervision.")
        self.home = os.path.join(self.root, "home")
        self.slot = os.path.join(self.root, "slot")
        bindir = os.path.join(self.root, "bin")
        os.makedirs(self.home)
        os.makedirs(bindir)
        os.symlink(DOUBLE, os.path.join(bindir, "VBoxManage"))
        files = {"vbox_job.xml": JOB_FILE % duration,
                 "vm_image.vdi": "\0" * 4096,
                 "scenario.json": json.dumps({"guest": {"script": list(
                     script)}})}
        for name, text in files.items():
            with open(os.path.join(self.root, name), "w") as f:
                f.write(text)
        lines = ["env PATH %s:%s" % (bindir, os.environ.get("PATH", "")),
                 "env VBOX_USER_HOME " + self.home,
                 "env VBOXDOUBLE_SCENARIO " + self.root + "/scenario.json",
                 "copy vbox_job.xml " + self.root + "/vbox_job.xml",
                 "copy vm_image.vdi " + self.root + "/vm_image.vdi"]
        if passes is not None:
            lines.append("env ORVANE_STATE_QUERY_PASSES %d" % passes)
        args = [os.path.join(build, "testbed", "client",
                             "tavri_client_double"),
                "--slot", self.slot, "--json", self.root + "/client.json",
                "--timeline", self.root + "/timeline", "--time-limit",
                str(duration + 300)]
        for line in lines:
            args += ["-e", line]
        args += ["--", os.path.join(build, "orvane")]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def log(self):
        try:
            with open(os.path.join(self.slot, "stderr.txt"),
                      encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, text, start=0):
        """The time `text` appears in orvane's log after offset `start`,
        or None when the job ended first."""
        while True:
            ended = self.proc.poll() is not None
            if text in self.log()[start:]:
                return time.time()
            if ended:
                return None
            time.sleep(TICK)

    def orvane_pid(self):
        log = self.log()
        at = log.find("(")
        return int(log[at + 1:log.find(")", at)]) if at >= 0 else None

    def vm_name(self):
        log = self.log()
        at = log.find("Create VM. (")
        return log[at + 12:log.find(",", at)] if at >= 0 else None

    def vm_pid(self):
        log = self.log()
        at = log.find("Successfully started VM. (PID = '")
        return int(log[at + 33:log.find("'", at + 33)]) if at >= 0 else None

    def vbm(self, *args):
        env = dict(os.environ, VBOX_USER_HOME=self.home,
                   VBOXDOUBLE_SCENARIO=self.root + "/scenario.json")
        subprocess.run([DOUBLE, "-q"] + list(args), env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def read_jsonl(self, name):
        try:
            with open(os.path.join(self.home, "vboxdouble", name)) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def finish(self):
        try:
            self.proc.wait(timeout=600)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait()
        # The double's VM processes end by themselves once the home is gone.
        shutil.rmtree(self.root, ignore_errors=True)


def cpu_seconds(pid):
    """The process's CPU and that of the children it waited for."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def steady(build, window, passes):
    """(commands, CPU seconds) per hour of supervision of a running VM."""
    job = Job(build, int(window) + 10, passes)
    try:
        if job.wait_log(LOOP_STARTED) is None:
            return None
        time.sleep(2)  # the first passes ask, and apply the preferences
        pid = job.orvane_pid()
        c0, t0 = cpu_seconds(pid), time.time()
        time.sleep(window)
        c1, t1 = cpu_seconds(pid), time.time()
        calls = [c for c in job.read_jsonl("calls.jsonl")
                 if t0 <= c["time"] <= t1]
        hour = 3600 / (t1 - t0)
        return len(calls) * hour, (c1 - c0) * hour
    finally:
        job.finish()


# Changes behind orvane's back: (name, what orvane logs once it has seen
# it, guest script step or None, outside action).
def outside(*action):
    return lambda job: job.vbm("controlvm", job.vm_name(), *action)


def kill_vm(job):
    os.kill(job.vm_pid(), signal.SIGKILL)


CHANGES = [
    ("paused from outside", "new = 'paused'", None, outside("pause")),
    ("saved from outside", "new = 'saved'", None, outside("savestate")),
    ("powered off from outside", "new = 'poweroff'", None,
     outside("poweroff")),
    ("VM process killed", "new = 'aborted'", None, kill_vm),
    ("guest powers off", "new = 'poweroff'", {"poweroff": True}, None),
    ("VM process crashes", "new = 'aborted'", {"crash": "aborted"}, None),
    ("guru meditation", "new = 'gurumeditation'",
     {"crash": "gurumeditation"}, None),
    ("VirtualBox's service gone", "lost communication with VirtualBox",
     {"service_gone": "rpc_unavailable"}, None),
]


def notice(build, change, passes, delay):
    """Seconds from the double's event to orvane's log line, or None."""
    _, line, step, action = change
    script = [dict(step, at=0, when="go")] if step else []
    job = Job(build, 600, passes, script)
    try:
        if job.wait_log(LOOP_STARTED) is None:
            return None
        time.sleep(delay)  # anywhere between two keep-alive queries
        start = len(job.log())
        if step:
            with open(os.path.join(job.slot, "shared", "go"), "w"):
                pass
        else:
            before = time.time()
            action(job)
        seen = job.wait_log(line, start)
        if seen is None:
            return None
        if step:
            events = job.read_jsonl("events.jsonl")
            if not events:
                return None
            return seen - events[0]["time"]
        # An outside command counts from its call in the double's log.
        calls = [c["time"] for c in job.read_jsonl("calls.jsonl")
                 if c["time"] >= before and "controlvm" in c["argv"]]
        return seen - (calls[0] if calls else before)
    finally:
        job.proc.send_signal(signal.SIGTERM)
        job.finish()


def per_hour(value):
    return "%.0f/h" % value


def row(measure, orvane, reference, ratio, goal, met):
    print("\t".join([measure, orvane, reference, ratio, goal, met]))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    window = 15 if a.quick else 180
    repeats = 1 if a.quick else 7
    rng = random.Random(a.seed)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)

    new, ref = pool.map(lambda p: steady(a.build, window, p), (None, 1))
    if new and ref:
        row("VirtualBox commands per hour of steady supervision (double's "
            "call log; ref.: one state query a pass)", per_hour(new[0]),
            per_hour(ref[0]), "%.3f" % (new[0] / ref[0]), "≤ 360/h",
            "met" if new[0] <= 360 else "NOT MET")
        row("CPU of orvane and its children per hour of steady supervision "
            "(VBoxManage double; ref.: one query a pass)",
            "%.1f s/h" % new[1], "%.1f s/h" % ref[1],
            "%.3f" % (new[1] / ref[1]) if ref[1] else "-", "-", "-")
    else:
        row("VirtualBox commands per hour of steady supervision", "failed",
            "failed", "-", "≤ 360/h", "NOT MET")

    runs = [(c, p, rng.uniform(0.5, 11)) for c in CHANGES
            for p in (None, 1) for _ in range(repeats)]
    times = list(pool.map(lambda r: notice(a.build, *r), runs))
    for change in CHANGES:
        got = {p: [t for (c, q, _), t in zip(runs, times)
                   if c is change and q == p] for p in (None, 1)}
        failed = any(t is None for ts in got.values() for t in ts)

        def cell(ts):
            ts = [t for t in ts if t is not None]
            if not ts:
                return "failed"
            return "%.2f / %.2f s" % (statistics.median(ts), max(ts))
        worst = max((t for t in got[None] if t is not None), default=None)
        ref_worst = max((t for t in got[1] if t is not None), default=None)
        row("time to notice: %s (median / worst of %d runs; ref.: one query "
            "a pass)" % (change[0], repeats), cell(got[None]), cell(got[1]),
            "%.3f" % (worst / ref_worst) if worst and ref_worst else "-",
            "worst ≤ 2 s",
            "met" if not failed and worst is not None and worst <= 2
            else "NOT MET")


if __name__ == "__main__":
    main()
