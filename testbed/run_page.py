#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Draws the runs of a task as a self-contained HTML page.

    run_page.py --report client.json [--report ...] --slot SLOT
                [--statuses exit_statuses.md] [-o run.html]

Reads the client double's JSON lines report of each run of the task, in
order, and the slot's files (the log stderr.txt, tavri_finish_called,
tavri_temporary_exit) and writes a page with the task's end status and what
it means (from the reference's exit_statuses.md), a timeline of the VM's
state over every run with the client's requests, temporary exits,
checkpoints, trickles and uploads, plots of progress and of the VM's CPU
time over elapsed time, and the job's log below. The page loads nothing
from outside: styles, the SVG pictures and its one small script are inline.
"""

import argparse
import datetime
import html
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_story  # noqa: E402  (beside this file)


# VirtualBox's states, as the page shows them.
STATE_NAMES = {
    "running": "running", "paused": "paused", "saved": "saved",
    "poweroff": "stopped", "aborted": "aborted", "stopped": "stopped",
    "starting": "starting", "restoring": "starting", "saving": "saving",
    "livesnapshotting": "running", "snapshotting": "paused",
    "deletingsnapshotlive": "running", "stopping": "stopping",
}
STATE_COLOURS = {
    "creating": "#d8d2b8", "starting": "#f2c14e", "running": "#3a9d5d", "paused": "#8e7cc3",
    "saving": "#d98c3f", "saved": "#4a78b5", "stopping": "#c7604f",
    "stopped": "#9a9a9a", "aborted": "#7b1f1f",
}
# Log lines that move the VM to a state, besides VirtualBox's own reports.
STATE_LINES = [
    ("Create VM.", "creating"),
    ("Register VM.", "creating"),
    ("Starting VM.", "starting"),
    ("Restore from previously saved snapshot.", "starting"),
    ("Successfully started VM.", "running"),
    ("Stopping VM.", "saving"),
    ("Powering off VM.", "stopping"),
    ("Successfully stopped VM.", "stopped"),
    ("VM was successfully terminated.", "stopped"),
]
REQUESTS = ("suspend", "resume", "quit", "abort")


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


read_report = run_story.read_report
element = run_story.element


def parse_log(text):
    """The log's lines as (wall time or None, message or None, line)."""
    parsed = []
    for line in text.splitlines():
        m = run_story.LOG_LINE.match(line)
        when = None
        if m:
            when = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
        parsed.append((when, m.group(3) if m else None, int(m.group(2)) if m else None, line))
    return parsed


def run_starts(parsed):
    """When each run in the log started: [(wall time, pid)]."""
    return [(when, pid) for when, message, pid, _ in parsed
            if when is not None and message.startswith("orvane (")]


class Run:
    """What happened over the task's runs, on one clock: seconds since the
    first run given was started. `reports` holds one report (a list of
    events) per run, in order; the log holds every run of the slot, and each
    report is set on the clock by its run's start-up line (the same pid)."""

    def __init__(self, reports, log_text, slot, statuses_doc=""):
        if reports and isinstance(reports[0], dict):
            reports = [reports]  # one run's events
        self.reports = reports
        self.events = [e for r in reports for e in r]
        self.slot = slot
        self.statuses_doc = statuses_doc
        self.log_text = log_text or ""
        self.log = []           # (t or None, text)
        self.states = []        # (t, state)
        self.requests = []      # (t, verb)
        self.checkpoints = []   # t
        self.trickles = []      # (t, text)
        self.uploads = []       # (t, name)
        self.progress = []      # (t, fraction)
        self.cpu = []           # (t, seconds)
        self.run_marks = []     # (t, number) where the second and later runs start
        self.temporary_exits = []  # (t, delay and reason)
        self.end = next((e for e in reversed(self.events) if e.get("event") == "end"), None)
        parsed = parse_log(self.log_text)
        self.offsets = self._offsets(parsed)
        self.end_t = 0.0
        for i, report in enumerate(reports):
            self._read_report(report, self.offsets[i], i)
        self._read_log(parsed)
        self._order_pauses()

    def _offsets(self, parsed):
        """Where each run's report starts on the page's clock; the clock
        starts with the first report's run in the log (or the last run the
        log holds, when no start-up line has that run's pid)."""
        starts = run_starts(parsed)
        walls = []
        for report in self.reports:
            start = next((e for e in report if e.get("event") == "start"), {})
            wall = next((w for w, pid in starts if pid == start.get("pid")), None)
            walls.append(wall)
        if walls and walls[0] is None:
            walls[0] = starts[-len(self.reports)][0] if len(starts) >= len(self.reports) else (
                starts[-1][0] if starts else None)
        self.origin = walls[0] if walls else None
        offsets = []
        for i, wall in enumerate(walls):
            if wall is not None and self.origin is not None:
                offsets.append((wall - self.origin).total_seconds())
            else:
                # No start-up line to go by: the runs follow one another.
                prev = offsets[-1] if offsets else 0.0
                prev_end = max([float(e.get("t", 0)) for e in self.reports[i - 1]] or [0]) if i else 0.0
                offsets.append(prev + prev_end)
        return offsets

    def _read_report(self, events, offset, index):
        if index > 0:
            self.run_marks.append((offset, index + 1))
        for e in events:
            t = float(e.get("t", 0.0)) + offset
            self.end_t = max(self.end_t, t)
            if e.get("event") == "end" and e.get("temporary_exit_file"):
                lines = e["temporary_exit_file"].split("\n")
                what = "temporary exit: restart after %s s" % lines[0].strip()
                if len(lines) > 1 and lines[1].strip():
                    what += " (%s)" % lines[1].strip()
                self.temporary_exits.append((t, what))
            kind = e.get("event")
            if kind == "sent" and e.get("channel") == "control":
                for verb in REQUESTS:
                    if "<%s/>" % verb in e.get("text", ""):
                        self.requests.append((t, verb))
            elif kind == "received" and e.get("channel") == "status":
                text = e.get("text", "")
                done = element(text, "fraction_done")
                cpu = element(text, "current_cpu_time")
                if done is not None:
                    self.progress.append((t, done))
                if cpu is not None:
                    self.cpu.append((t, cpu))
            elif kind == "trickle_up":
                variety = re.search(r"<variety>([^<]*)</variety>", e.get("text") or "")
                self.trickles.append((t, variety.group(1) if variety else "trickle"))
            elif kind == "upload_request":
                self.uploads.append((t, e.get("name") or ""))

    def _enter(self, t, state, reported=False):
        # Two lines often report the same state; one band is enough. A VM
        # that crashed stays aborted while orvane goes through its stopping
        # steps: there is nothing left to stop.
        if self.states and self.states[-1][1] == "aborted" and not reported and \
                state in ("saving", "stopping", "stopped"):
            return
        if not self.states or self.states[-1][1] != state:
            self.states.append((t, state))

    def _read_log(self, parsed):
        # A slot's log holds every run of the task; lines before the first
        # run given are shown in the log only.
        start = self.origin
        for when, message, _, line in parsed:
            t = (when - start).total_seconds() if when is not None and start is not None else None
            if t is not None and t < 0:
                t = None
            self.log.append((t, line))
            if t is None or message is None:
                continue
            change = run_story.STATE_CHANGE.search(message)
            if change:
                self._enter(t, STATE_NAMES.get(change.group(2), change.group(2)), True)
            if message.startswith("orvane (") and self.states and \
                    self.states[-1][1] == "aborted":
                self.states.append((t, "stopped"))
            for prefix, state in STATE_LINES:
                if message.startswith(prefix):
                    self._enter(t, state)
            if message.startswith("Checkpoint completed."):
                self.checkpoints.append(t)
        last_log_t = max([t for t, _ in self.log if t is not None] or [0.0])
        self.end_t = max(self.end_t, last_log_t)

    def _order_pauses(self):
        """The log tells a pause or resume when orvane next looks at the
        VM, and to the second only: a band it starts is set back to the
        client's request that caused it, so that the paused band lies
        between the suspend and the resume marks."""
        wanted = {"paused": ("running", "suspend"), "running": ("paused", "resume")}
        for i in range(1, len(self.states)):
            t, state = self.states[i]
            before, verb = wanted.get(state, (None, None))
            if self.states[i - 1][1] != before:
                continue
            since = self.states[i - 1][0]
            asked = [r for r, v in self.requests if v == verb and since <= r <= t + 1.0]
            if asked:
                self.states[i] = (max(since, asked[-1]), state)

    def status(self):
        """The end of the run in words, and whether it was a success."""
        finish = read_text(os.path.join(self.slot, "tavri_finish_called"))
        later = read_text(os.path.join(self.slot, "tavri_temporary_exit"))
        if finish is not None:
            lines = finish.split("\n")
            code = lines[0].strip()
            words = "Finished with status %s" % code
            if len(lines) > 1 and lines[1].strip():
                words += ": " + lines[1].strip()
            return words + (" (success)" if code == "0" else ""), code == "0"
        if later is not None:
            lines = later.split("\n")
            words = "Temporary exit: restart after %s s" % lines[0].strip()
            if len(lines) > 1 and lines[1].strip():
                words += " (%s)" % lines[1].strip()
            return words, True
        if self.end and self.end.get("interrupted"):
            return "Interrupted: the run was stopped by hand", False
        if self.end and self.end.get("timed_out"):
            return "Killed: time limit reached", False
        if self.end and self.end.get("signal") is not None:
            return "Killed by signal %s" % self.end["signal"], False
        if self.end and self.end.get("exit_status") is not None:
            return "Exited with status %s" % self.end["exit_status"], False
        return "No end recorded", False

    def meaning(self):
        """What the end status means, from the reference, and the log line
        that decided it when it is not a success: (meaning, cause or None)."""
        end = dict(self.end or {})
        for key, name in (("finish_file", "tavri_finish_called"),
                          ("temporary_exit_file", "tavri_temporary_exit")):
            text = read_text(os.path.join(self.slot, name))
            if text is not None:
                end[key] = text
        if "finish_file" in end and end.get("finish_file") is not None:
            end.pop("temporary_exit_file", None)
        ending = run_story.Ending(self.reports, self.log_text, self.statuses_doc)
        ending.end = end
        _, meaning, cause, _ = ending.describe()
        return meaning, cause


# --- drawing ---------------------------------------------------------------

WIDTH = 960
LEFT = 110
RIGHT = 20


def x_of(t, span):
    return LEFT + (WIDTH - LEFT - RIGHT) * (t / span if span > 0 else 0)


def axis(span, top, height):
    """Tick marks and labels of elapsed seconds below a band."""
    out = []
    step = nice_step(span)
    t = 0.0
    while t <= span + 1e-9:
        x = x_of(t, span)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" class="grid"/>'
                   % (x, top, x, top + height))
        out.append('<text x="%.1f" y="%d" class="tick" text-anchor="middle">%s</text>'
                   % (x, top + height + 14, fmt_seconds(t)))
        t += step
    return out


def nice_step(span):
    for step in (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600,
                 7200, 14400, 21600, 43200, 86400):
        if span / step <= 10:
            return step
    return span / 10


def fmt_seconds(t):
    if t >= 3600:
        return "%gh" % round(t / 3600, 2)
    if t >= 120:
        return "%gm" % round(t / 60, 1)
    return "%gs" % round(t, 1)


def timeline_svg(run):
    span = max(run.end_t, 1.0)
    lanes = [("VM state", 20), ("client", 60), ("checkpoints", 90),
             ("trickles", 120), ("uploads", 150)]
    height = 190
    out = ['<svg id="timeline" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'role="img" aria-label="timeline">' % (WIDTH, height)]
    out += axis(span, 10, 160)
    for name, y in lanes:
        out.append('<text x="8" y="%d" class="lane">%s</text>' % (y + 14, name))
    states = run.states or []
    for i, (t, state) in enumerate(states):
        t_next = states[i + 1][0] if i + 1 < len(states) else span
        x0, x1 = x_of(t, span), x_of(max(t_next, t), span)
        out.append('<rect x="%.1f" y="20" width="%.1f" height="24" fill="%s">'
                   '<title>%s from %s</title></rect>'
                   % (x0, max(x1 - x0, 1.5), STATE_COLOURS.get(state, "#777"),
                      html.escape(state), fmt_seconds(t)))
    for t, number in run.run_marks:
        x = x_of(t, span)
        out.append('<g class="run"><line x1="%.1f" y1="10" x2="%.1f" y2="170"/>'
                   '<text x="%.1f" y="18">run %d</text><title>run %d starts at %s</title></g>'
                   % (x, x, x + 3, number, number, fmt_seconds(t)))
    for t, what in run.temporary_exits:
        x = x_of(t, span)
        out.append('<g class="temporary-exit"><line x1="%.1f" y1="58" x2="%.1f" y2="80"/>'
                   '<text x="%.1f" y="88">exit</text><title>%s at %s</title></g>'
                   % (x, x, x + 3, html.escape(what), fmt_seconds(t)))
    for t, verb in run.requests:
        x = x_of(t, span)
        out.append('<g class="request"><line x1="%.1f" y1="58" x2="%.1f" y2="80"/>'
                   '<text x="%.1f" y="76">%s</text><title>%s at %s</title></g>'
                   % (x, x, x + 3, verb, verb, fmt_seconds(t)))
    for t in run.checkpoints:
        x = x_of(t, span)
        out.append('<path d="M%.1f 92 l6 9 l-6 9 l-6 -9 z" class="checkpoint">'
                   '<title>checkpoint at %s</title></path>' % (x, fmt_seconds(t)))
    for lane_y, items, cls in ((120, run.trickles, "trickle"), (150, run.uploads, "upload")):
        for t, what in items:
            out.append('<circle cx="%.1f" cy="%d" r="6" class="%s"><title>%s at %s</title></circle>'
                       % (x_of(t, span), lane_y + 10, cls, html.escape(what), fmt_seconds(t)))
    out.append("</svg>")
    legend = " ".join('<span class="key" style="background:%s"></span>%s' % (c, s)
                      for s, c in STATE_COLOURS.items())
    return "\n".join(out) + '\n<p class="legend">%s</p>' % legend


def plot_svg(ident, title, points, span, y_max, y_label):
    height = 178
    top, band = 24, 120
    out = ['<svg id="%s" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'role="img" aria-label="%s">' % (ident, WIDTH, height, title)]
    out.append('<text x="%d" y="12" class="lane">%s</text>' % (LEFT, title))
    out += axis(span, top, band)
    y_max = y_max or 1.0
    for frac in (0, 0.5, 1):
        y = top + band - band * frac
        out.append('<text x="%d" y="%.1f" class="tick" text-anchor="end">%s</text>'
                   % (LEFT - 6, y + 4, y_label(y_max * frac)))
    if points:
        path = " ".join("%s%.1f %.1f" % ("M" if i == 0 else "L", x_of(t, span),
                                          top + band - band * min(v / y_max, 1.0))
                        for i, (t, v) in enumerate(points))
        out.append('<path d="%s" class="series"/>' % path)
    else:
        out.append('<text x="%d" y="%d" class="tick">no reports</text>' % (LEFT + 10, top + 60))
    out.append("</svg>")
    return "\n".join(out)


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>orvane run: {status_text}</title>
<style>
body {{ font-family: sans-serif; margin: 1.5em; color: #222; }}
h1 {{ font-size: 1.3em; }}
#status {{ font-size: 1.2em; padding: .4em .8em; border-radius: 4px; display: inline-block; }}
#status.ok {{ background: #dff3e4; }} #status.bad {{ background: #f8dcd8; }}
table.facts td {{ padding: 0 1em 0 0; }}
svg {{ display: block; margin: .5em 0; }}
svg .grid {{ stroke: #e4e4e4; }} svg .tick {{ font-size: 11px; fill: #666; }}
svg .lane {{ font-size: 12px; fill: #333; }}
svg .request line {{ stroke: #c0392b; stroke-width: 2; }} svg .request text {{ font-size: 11px; fill: #c0392b; }}
svg .run line {{ stroke: #333; stroke-dasharray: 4 3; }} svg .run text {{ font-size: 11px; fill: #333; }}
svg .temporary-exit line {{ stroke: #8e44ad; stroke-width: 2; }} svg .temporary-exit text {{ font-size: 11px; fill: #8e44ad; }}
svg .checkpoint {{ fill: #2c6fbb; }} svg .trickle {{ fill: #e67e22; }} svg .upload {{ fill: #16a085; }}
svg .series {{ fill: none; stroke: #2c6fbb; stroke-width: 2; }}
.legend {{ font-size: 12px; }} .key {{ display: inline-block; width: 12px; height: 12px; margin: 0 4px 0 10px; vertical-align: middle; }}
#log {{ background: #f7f7f7; border: 1px solid #ddd; padding: .5em; font: 12px monospace; white-space: pre-wrap; }}
#log .hidden {{ display: none; }}
</style>
</head>
<body>
<h1>Run of {job}</h1>
<p id="status" class="{status_class}">{status_text}</p>
<p id="meaning">{meaning}</p>
{cause}
<table class="facts">
<tr><td>runs</td><td>{runs}</td></tr>
<tr><td>elapsed</td><td>{elapsed}</td></tr>
<tr><td>temporary exits</td><td>{temporary_exits}</td></tr>
<tr><td>client requests</td><td>{requests}</td></tr>
<tr><td>checkpoints</td><td>{checkpoints}</td></tr>
<tr><td>trickles / uploads</td><td>{trickles} / {uploads}</td></tr>
</table>
<h2>Timeline</h2>
{timeline}
<h2>Progress</h2>
{progress}
<h2>VM CPU time</h2>
{cpu}
<h2>Log</h2>
<p><label>Show lines containing <input id="filter" type="search"></label> <span id="shown"></span></p>
<div id="log">{log}</div>
<script>
(function () {{
  var lines = document.querySelectorAll("#log div");
  var shown = document.getElementById("shown");
  function apply() {{
    var want = document.getElementById("filter").value.toLowerCase();
    var n = 0;
    for (var i = 0; i < lines.length; i++) {{
      var hit = lines[i].textContent.toLowerCase().indexOf(want) >= 0;
      lines[i].className = hit ? "" : "hidden";
      if (hit) n++;
    }}
    shown.textContent = n + " of " + lines.length + " lines";
  }}
  document.getElementById("filter").addEventListener("input", apply);
  apply();
  document.body.setAttribute("data-ready", "yes");
}})();
</script>
</body>
</html>
"""


def render(run, job_name):
    status_text, ok = run.status()
    span = max(run.end_t, 1.0)
    cpu_max = max([v for _, v in run.cpu] + [1.0])
    log = "".join('<div>%s</div>' % html.escape(text) for _, text in run.log)
    meaning, cause = run.meaning()
    return PAGE.format(
        job=html.escape(job_name),
        status_text=html.escape(status_text),
        status_class="ok" if ok else "bad",
        meaning=html.escape(meaning),
        cause=('<p id="cause">Decided by log line %d: <code>%s</code></p>'
               % (cause[0], html.escape(cause[1]))) if cause and not ok else "",
        runs=len(run.reports),
        temporary_exits=html.escape("; ".join("%s at %s" % (w, fmt_seconds(t))
                                              for t, w in run.temporary_exits) or "none"),
        elapsed=fmt_seconds(run.end_t),
        requests=html.escape(", ".join("%s at %s" % (v, fmt_seconds(t))
                                       for t, v in run.requests) or "none"),
        checkpoints=len(run.checkpoints),
        trickles=len(run.trickles),
        uploads=len(run.uploads),
        timeline=timeline_svg(run),
        progress=plot_svg("progress", "fraction done", run.progress, span, 1.0,
                          lambda v: "%d%%" % round(v * 100)),
        cpu=plot_svg("cpu", "CPU seconds", run.cpu, span, cpu_max,
                     lambda v: "%gs" % round(v, 1)),
        log=log,
    )


def main(argv):
    p = argparse.ArgumentParser(description="Draw one run of a job as an HTML page.")
    p.add_argument("--report", required=True, action="append",
                   help="the client double's JSON lines report of a run; one per run, in order")
    p.add_argument("--statuses", help="the reference's exit_statuses.md (default: "
                   "doc/exit_statuses.md of the source tree)")
    p.add_argument("--slot", required=True, help="the slot directory of the run")
    p.add_argument("-o", "--output", help="the page (default: run.html beside the slot)")
    p.add_argument("--title", help="the job's name on the page (default: the slot's name)")
    args = p.parse_args(argv)
    reports = [read_report(path) for path in args.report]
    for path, events in zip(args.report, reports):
        if not events:
            print("run_page.py: no report in %s" % path, file=sys.stderr)
            return 2
    statuses = args.statuses or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "..", "doc", "exit_statuses.md")
    slot = os.path.abspath(args.slot)
    run = Run(reports, read_text(os.path.join(slot, "stderr.txt")), slot,
              run_story.read_doc(statuses))
    output = args.output or os.path.join(os.path.dirname(slot), "run.html")
    page = render(run, args.title or os.path.basename(slot))
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, output)
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
