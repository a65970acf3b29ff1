#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Tells a run of a job as a person reads it.

    run_story.py follow --report client.json --slot SLOT [--log-from BYTES]
                        [--pid PID] [--verbose]
    run_story.py summary --report client.json [--report ...] --slot SLOT
                         --statuses exit_statuses.md

`follow` prints the run as it goes, from the client double's JSON lines
report and the slot's log: time, the VM's state, progress and CPU time (a
status line at most every 5 s), and each event on a line of its own; what
orvane is busy with when nothing else shows. It ends with the report's end
(or when the process PID is gone). `summary` prints how the task ended, what
that status means (from the reference, exit_statuses.md) and, when it is not
a success, the log line that decided it.
"""

import argparse
import gzip
import json
import os
import re
import sys
import time

STATUS_EVERY = 5.0   # seconds between status lines
POLL = 0.2

LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \((\d+)\): (.*)$")
STATE_CHANGE = re.compile(r"VM state change detected\. \(old = '([^']*)', new = '([^']*)'\)")

# What orvane is busy with, from the log line that starts it.
PHASES = [
    ("Create VM.", "building the VM (one VBoxManage command a setting)"),
    ("Restore from previously saved snapshot.", "restoring the VM from its last checkpoint"),
    ("Starting VM.", "starting the VM and waiting for it to run"),
    ("Creating new snapshot for VM.", "taking a checkpoint (a snapshot of the VM)"),
    ("Stopping VM.", "saving the VM's state"),
    ("Powering off VM.", "stopping the VM"),
    ("Deregistering VM.", "removing the VM"),
]
# Log lines that are events of their own.
EVENTS = [
    ("Checkpoint completed.", "checkpoint taken"),
    ("VM Completion File Detected.", "the guest wrote its completion file"),
    ("VM Completion Message:", None),
    ("VM Temporary Exit File Detected.", "the guest asked for a temporary exit"),
    ("VM Temporary Exit Message:", None),
    ("VM Premature Shutdown Detected.", "the VM stopped before the job was done"),
    ("Virtual machine exited.", "the VM powered itself off"),
    ("VM Heartbeat file specified, but missing", "the guest's heartbeat is missing"),
    ("Removing VM from VirtualBox.", "VM removed"),
    ("ERROR:", None),
]


def element(text, tag):
    m = re.search(r"<%s>([^<]*)</%s>" % (tag, tag), text or "")
    if not m:
        return None
    try:
        return float(m.group(1))
    except ValueError:
        return None


def log_message(line):
    m = LOG_LINE.match(line)
    return m.group(3) if m else None


def clock(t):
    return "%7.1fs" % t


class Follower:
    def __init__(self, out, verbose):
        self.out = out
        self.verbose = verbose
        self.state = "not running yet"
        self.progress = None
        self.cpu = None
        self.last_status_t = -STATUS_EVERY
        self.last_status = None
        self.last_said_t = 0.0
        self.phase = None

    def say(self, t, text):
        # Two clocks (the report's and ours for the log) never run back.
        t = max(t, self.last_said_t)
        self.out.write("%s  %s\n" % (clock(t), text))
        self.out.flush()
        self.last_said_t = t

    def status_line(self):
        parts = ["VM %s" % self.state]
        if self.progress is not None:
            parts.append("progress %d%%" % round(self.progress * 100))
        if self.cpu is not None:
            parts.append("CPU time %.1f s" % self.cpu)
        return ", ".join(parts)

    def maybe_status(self, t):
        line = self.status_line()
        if line != self.last_status and t - self.last_status_t >= STATUS_EVERY:
            self.say(t, line)
            self.last_status, self.last_status_t = line, t

    def report_event(self, e):
        t = float(e.get("t", 0.0))
        kind = e.get("event")
        if kind == "start":
            self.say(t, "orvane started (pid %s)" % e.get("pid"))
        elif kind == "sent" and e.get("channel") == "control":
            verb = re.sub(r"[<>/\s]", "", e.get("text", "")) or e.get("text", "")
            self.say(t, "client asks the task to %s" % verb)
        elif kind == "received" and e.get("channel") == "status":
            done = element(e.get("text"), "fraction_done")
            cpu = element(e.get("text"), "current_cpu_time")
            if done is not None:
                self.progress = done
            if cpu is not None:
                self.cpu = cpu
            self.maybe_status(t)
        elif kind == "trickle_up":
            variety = re.search(r"<variety>([^<]*)</variety>", e.get("text") or "")
            self.say(t, "trickle message sent to the project (%s)"
                     % (variety.group(1) if variety else "no variety"))
        elif kind == "upload_request":
            self.say(t, "upload asked for: %s" % (e.get("name") or "?"))
        elif kind == "upload_status":
            self.say(t, "upload verdict for %s: %s" % (e.get("name"), e.get("status")))
        elif kind == "time_limit":
            self.say(t, "time limit reached: the client kills the task")
        elif kind == "end":
            if e.get("timed_out"):
                self.say(t, "the task was killed at the time limit")
            elif e.get("signal") is not None:
                self.say(t, "orvane died by signal %s" % e.get("signal"))
            else:
                self.say(t, "orvane exited with status %s" % e.get("exit_status"))

    def log_event(self, t, message):
        change = STATE_CHANGE.search(message)
        if change:
            self.state = change.group(2)
            self.say(t, "VM state: %s (was %s)" % (change.group(2), change.group(1)))
            self.last_status = None
            return
        for prefix, words in PHASES:
            if message.startswith(prefix):
                self.phase = words
                self.say(t, words + " ...")
                return
        if message.startswith("Successfully started VM."):
            self.phase = None
            return
        if message.startswith("Successfully stopped VM.") or message.startswith(
                "VM was successfully terminated."):
            self.state, self.phase = "stopped", None
            self.say(t, "VM stopped")
            return
        for prefix, words in EVENTS:
            if message.startswith(prefix):
                self.say(t, message if words is None else "%s (%s)" % (words, message))
                if prefix == "Removing VM from VirtualBox.":
                    self.state = "removed"
                    self.phase = "finishing: orvane gathers the VM's logs and reports the end to the client"
                return

    def quiet(self, t):
        """Says what is going on when nothing has been said for a while."""
        if t - self.last_said_t < STATUS_EVERY:
            return
        if self.phase:
            self.say(t, "still " + self.phase)
        elif self.state == "not running yet":
            self.say(t, "orvane is starting up (asking VirtualBox about the host)")
        else:
            line = self.status_line()
            self.say(t, line)
            self.last_status, self.last_status_t = line, t


class Tail:
    """New complete lines of a file that may not exist yet."""

    def __init__(self, path, offset=0):
        self.path = path
        self.offset = offset
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.rest + data
        parts = data.split(b"\n")
        self.rest = parts.pop()
        return [p.decode("utf-8", "replace") for p in parts]


def alive(pid):
    if pid is None:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A child that has exited but not been waited for is a zombie.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return True


def tell_log(story, log, now, out, verbose):
    for line in log.lines():
        message = log_message(line)
        if verbose:
            out.write("          | %s\n" % line)
        if message is not None:
            story.log_event(max(now, story.last_said_t), message)


def follow(args, out=sys.stdout):
    story = Follower(out, args.verbose)
    report = Tail(args.report)
    log = Tail(os.path.join(args.slot, "stderr.txt"), args.log_from)
    started = time.monotonic()
    ended = False
    while True:
        gone = not alive(args.pid)
        now = time.monotonic() - started
        # The log first: what orvane did comes before the end of its process.
        tell_log(story, log, now, out, args.verbose)
        for line in report.lines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("event") == "end":
                tell_log(story, log, now, out, args.verbose)
                ended = True
            story.report_event(e)
        if ended or gone:
            return 0
        story.quiet(now)
        time.sleep(POLL)


# --- the end of a task ------------------------------------------------------

def read_doc(path):
    for candidate in (path, path + ".gz"):
        try:
            if candidate.endswith(".gz"):
                with gzip.open(candidate, "rt", encoding="utf-8") as f:
                    return f.read()
            with open(candidate, encoding="utf-8") as f:
                return f.read()
        except OSError:
            continue
    return ""


def table(doc, heading):
    """The rows of the first table under `heading`, as lists of cells."""
    rows, inside = [], False
    for line in doc.splitlines():
        if line.startswith("## "):
            inside = line[3:].strip() == heading
            continue
        if inside and line.startswith("|") and not line.startswith("|---"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            rows.append(cells)
    return rows[1:]  # without the header


def plain(text):
    """Markdown cell text as plain text."""
    text = re.sub(r"\*\*([^*]*)\*\*|\*([^*]*)\*", lambda m: m.group(1) or m.group(2), text)
    return text.replace("`", "")


def quoted_lines(cell):
    """The log lines a cell quotes, each cut at its first "..." (a
    placeholder), for matching the start of a log message."""
    out = []
    for q in re.findall(r"\"([^\"]+)\"", cell):
        head = re.split(r"\.\.\.|…", q)[0].strip()
        if head:
            out.append(head)
    return out


def status_number(cell):
    cell = cell.replace("\u2212", "-")
    return int(cell) if re.fullmatch(r"-?\d+", cell) else None


class Ending:
    """How the task ended, from the reports of its runs and its log."""

    def __init__(self, reports, log_text, statuses_doc):
        self.ends = [next((e for e in reversed(r) if e.get("event") == "end"), None)
                     for r in reports]
        self.log = [l for l in (log_text or "").splitlines()]
        self.doc = statuses_doc
        last = self.ends[-1] if self.ends else None
        self.end = last or {}

    def last_run_log(self):
        start = 0
        for i, line in enumerate(self.log):
            message = log_message(line)
            if message and message.startswith("orvane ("):
                start = i
        return list(enumerate(self.log))[start:]

    def cause(self, patterns):
        """The last log line of the last run that starts with one of
        `patterns`, or its last ERROR line: (line number, text)."""
        found = None
        for i, line in self.last_run_log():
            message = log_message(line)
            if message is None:
                continue
            if any(message.startswith(p) for p in patterns):
                found = (i + 1, line)
        if found is None:
            for i, line in self.last_run_log():
                message = log_message(line)
                if message and message.startswith("ERROR:"):
                    found = (i + 1, line)
        return found

    def describe(self):
        """(headline, meaning, cause or None, success)."""
        e = self.end
        finish = e.get("finish_file")
        later = e.get("temporary_exit_file")
        if finish is not None:
            lines = finish.split("\n")
            code = status_number(lines[0].strip())
            message = lines[1].strip() if len(lines) > 1 else ""
            head = "finished with status %s" % lines[0].strip()
            if message:
                head += ": " + message
            meaning, patterns = self.finish_meaning(code)
            if code == 0:
                return head + " (success)", meaning, None, True
            return head, meaning, self.cause(patterns), False
        if later is not None:
            lines = later.split("\n")
            reason = lines[1].strip() if len(lines) > 1 else ""
            head = "temporary exit: the client starts the task again after %s s" % lines[0].strip()
            meaning = self.temporary_meaning(reason)
            return head + (" (%s)" % reason if reason else ""), meaning, None, True
        if e.get("interrupted"):
            return ("interrupted: the client double was stopped (Ctrl-C) and ended the task",
                    "the run was cut short; the task did not end by itself", None, False)
        if e.get("timed_out"):
            return ("killed at the time limit (ORVANE_TIME_LIMIT)",
                    "the task did not end by itself in time; the guest never wrote its "
                    "completion file, or the limit is too short for the job", None, False)
        if e.get("signal") is not None:
            return ("orvane was killed by signal %s" % e["signal"],
                    "orvane ended without a finish or temporary-exit file",
                    self.cause(["Exiting"]), False)
        if e.get("exit_status") is not None:
            return ("exited with status %s without telling the client" % e["exit_status"],
                    "orvane ended without a finish or temporary-exit file",
                    self.cause(["Exiting"]), False)
        return "no end recorded", "the client double recorded no end of the task", None, False

    def finish_meaning(self, code):
        rows = table(self.doc, "Finish statuses")
        numbered = [r for r in rows if len(r) >= 3 and status_number(r[0]) == code]
        if numbered:
            matched = [r for r in numbered if self.cause(quoted_lines(r[2]))]
            chosen = matched[:1] or numbered
            meaning = "; or ".join(plain(r[1]) for r in chosen)
            patterns = [p for r in chosen for p in quoted_lines(r[2])]
            return meaning, patterns
        # A status that is not a fixed number: the guest's, the VM's.
        for r in rows:
            if len(r) >= 3 and status_number(r[0]) is None:
                patterns = quoted_lines(r[2])
                if patterns and self.cause(patterns):
                    return plain(r[1]), patterns
        return "not a status the reference lists; see exit_statuses.md", []

    def temporary_meaning(self, reason):
        for r in table(self.doc, "Temporary exits"):
            if len(r) >= 2 and reason and reason in r[0]:
                return plain(r[1])
        return plain("the guest or the client asked for it; the task goes on from its last checkpoint")


def read_report(path):
    events = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    events.append(json.loads(line))
                except ValueError:
                    continue
    except OSError:
        pass
    return events


def summary(args, out=sys.stdout):
    reports = [read_report(p) for p in args.report]
    log_path = os.path.join(args.slot, "stderr.txt")
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log_text = f.read()
    except OSError:
        log_text = ""
    ending = Ending(reports, log_text, read_doc(args.statuses))
    head, meaning, cause, _ = ending.describe()
    if len(reports) > 1:
        head += " (after %d runs)" % len(reports)
    out.write("== end: %s\n" % head)
    out.write("   meaning: %s\n" % meaning)
    if cause:
        out.write("   cause (stderr.txt line %d): %s\n" % cause)
    return 0


def main(argv):
    p = argparse.ArgumentParser(description="Tell a run of a job as a person reads it.")
    sub = p.add_subparsers(dest="command", required=True)
    f = sub.add_parser("follow")
    f.add_argument("--report", required=True)
    f.add_argument("--slot", required=True)
    f.add_argument("--log-from", type=int, default=0, help="bytes of stderr.txt already told")
    f.add_argument("--pid", type=int, help="stop when this process is gone")
    f.add_argument("--verbose", action="store_true", help="also every line of the log")
    s = sub.add_parser("summary")
    s.add_argument("--report", required=True, action="append", help="a run's report, in order")
    s.add_argument("--slot", required=True)
    s.add_argument("--statuses", required=True, help="doc/exit_statuses.md")
    args = p.parse_args(argv)
    try:
        return follow(args) if args.command == "follow" else summary(args)
    except KeyboardInterrupt:
        return 130  # run_job.sh says what happens next


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
