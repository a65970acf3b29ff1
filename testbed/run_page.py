#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Draws one run of a job as a self-contained HTML page.

    run_page.py --report client.json --slot SLOT [-o run.html]

Reads the client double's JSON lines report and the slot's files (the log
stderr.txt, tavri_finish_called, tavri_temporary_exit) and writes a page
with the run's end status, a timeline of the VM's state, the client's
requests, checkpoints, trickles and uploads, plots of progress and of the
VM's CPU time over elapsed time, and the job's log below. The page loads
nothing from outside: styles, the SVG pictures and its one small script
are inline.
"""

import argparse
import datetime
import html
import json
import os
import re
import sys

LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \((\d+)\): (.*)$")
STATE_CHANGE = re.compile(r"VM state change detected\. \(old = '([^']*)', new = '([^']*)'\)")

# VirtualBox's states, as the page shows them.
STATE_NAMES = {
    "running": "running", "paused": "paused", "saved": "saved",
    "poweroff": "stopped", "aborted": "stopped", "stopped": "stopped",
    "starting": "starting", "restoring": "starting", "saving": "saving",
    "livesnapshotting": "running", "snapshotting": "paused",
    "deletingsnapshotlive": "running", "stopping": "stopping",
}
STATE_COLOURS = {
    "creating": "#d8d2b8", "starting": "#f2c14e", "running": "#3a9d5d", "paused": "#8e7cc3",
    "saving": "#d98c3f", "saved": "#4a78b5", "stopping": "#c7604f",
    "stopped": "#9a9a9a",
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


def read_report(path):
    events = []
    for line in (read_text(path) or "").splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            continue
    return events


def element(text, tag):
    m = re.search(r"<%s>([^<]*)</%s>" % (tag, tag), text)
    if not m:
        return None
    try:
        return float(m.group(1))
    except ValueError:
        return None


class Run:
    """What happened, on one clock: seconds since the client started it."""

    def __init__(self, events, log_text, slot):
        self.events = events
        self.slot = slot
        self.log = []           # (t or None, text)
        self.states = []        # (t, state)
        self.requests = []      # (t, verb)
        self.checkpoints = []   # t
        self.trickles = []      # (t, text)
        self.uploads = []       # (t, name)
        self.progress = []      # (t, fraction)
        self.cpu = []           # (t, seconds)
        self.end = next((e for e in reversed(events) if e.get("event") == "end"), None)
        self.end_t = self.end.get("t", 0.0) if self.end else 0.0
        self._read_report()
        self._read_log(log_text or "")

    def _read_report(self):
        for e in self.events:
            t = float(e.get("t", 0.0))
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

    def _enter(self, t, state):
        # Two lines often report the same state; one band is enough.
        if not self.states or self.states[-1][1] != state:
            self.states.append((t, state))

    def _read_log(self, text):
        # A slot's log holds every run of the task; the report is of the
        # last one, so the clock starts at the last start-up line and the
        # lines of earlier runs are shown in the log only.
        parsed = []
        start = None
        for line in text.splitlines():
            m = LOG_LINE.match(line)
            when = None
            if m:
                when = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
                if start is None or m.group(3).startswith("orvane ("):
                    start = when
            parsed.append((when, m.group(3) if m else None, line))
        for when, message, line in parsed:
            t = (when - start).total_seconds() if when is not None else None
            if t is not None and t < 0:
                t = None
            self.log.append((t, line))
            if t is None or message is None:
                continue
            change = STATE_CHANGE.search(message)
            if change:
                self._enter(t, STATE_NAMES.get(change.group(2), change.group(2)))
            for prefix, state in STATE_LINES:
                if message.startswith(prefix):
                    self._enter(t, state)
            if message.startswith("Checkpoint completed."):
                self.checkpoints.append(t)
        last_log_t = max([t for t, _ in self.log if t is not None] or [0.0])
        self.end_t = max(self.end_t, last_log_t)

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
        if self.end and self.end.get("timed_out"):
            return "Killed: time limit reached", False
        if self.end and self.end.get("exit_status") is not None:
            return "Exited with status %s" % self.end["exit_status"], False
        return "No end recorded", False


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
<table class="facts">
<tr><td>elapsed</td><td>{elapsed}</td></tr>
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
    return PAGE.format(
        job=html.escape(job_name),
        status_text=html.escape(status_text),
        status_class="ok" if ok else "bad",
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
    p.add_argument("--report", required=True, help="the client double's JSON lines report")
    p.add_argument("--slot", required=True, help="the slot directory of the run")
    p.add_argument("-o", "--output", help="the page (default: run.html beside the slot)")
    p.add_argument("--title", help="the job's name on the page (default: the slot's name)")
    args = p.parse_args(argv)
    events = read_report(args.report)
    if not events:
        print("run_page.py: no report in %s" % args.report, file=sys.stderr)
        return 2
    slot = os.path.abspath(args.slot)
    run = Run(events, read_text(os.path.join(slot, "stderr.txt")), slot)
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
