# SPDX-License-Identifier: LGPL-3.0-or-later
"""The run page: made from a client double report and a slot, self-contained,
and rendered by headless Chromium without a script error.

    python3 run_page_test.py            (ARTIFACT_DIR: where the screenshot goes)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_PAGE = os.path.join(HERE, "..", "..", "testbed", "run_page.py")
RUN_STORY = os.path.join(HERE, "..", "..", "testbed", "run_story.py")
STATUSES = os.path.join(HERE, "..", "..", "doc", "exit_statuses.md")

LOG = """\
2026-12-24 09:00:00 (90): orvane (7.7.26199): starting
2026-12-24 09:00:01 (90): Starting VM. (tavri_0123456789abcdef, slot#0)
2026-12-24 09:00:02 (90): Checkpoint completed.
2026-12-24 10:00:00 (100): orvane (7.7.26199): starting
2026-12-24 10:00:01 (100): Starting VM. (tavri_0123456789abcdef, slot#0)
2026-12-24 10:00:02 (100): Successfully started VM. (PID = '200')
2026-12-24 10:00:02 (100): VM state change detected. (old = 'poweroff', new = 'running')
2026-12-24 10:00:05 (100): VM state change detected. (old = 'running', new = 'paused')
2026-12-24 10:00:07 (100): VM state change detected. (old = 'paused', new = 'running')
2026-12-24 10:00:09 (100): Creating new snapshot for VM.
2026-12-24 10:00:10 (100): Checkpoint completed.
2026-12-24 10:00:14 (100): VM Completion File Detected.
2026-12-24 10:00:14 (100): Powering off VM.
2026-12-24 10:00:15 (100): Successfully stopped VM.
a line of VirtualBox's log <with> & markup
"""


def status(t, cpu, done):
    return {"t": t, "event": "received", "channel": "status",
            "text": "<current_cpu_time>%e</current_cpu_time>\n"
                    "<fraction_done>%e</fraction_done>\n" % (cpu, done)}


REPORT = [
    {"t": 0.0, "event": "start", "pid": 100, "slot": "/x"},
    {"t": 5.0, "event": "sent", "channel": "control", "text": "<suspend/>"},
    {"t": 7.0, "event": "sent", "channel": "control", "text": "<resume/>"},
    status(3.0, 0.0, 0.1), status(8.0, 1.5, 0.4), status(12.0, 3.0, 0.9),
    {"t": 9.5, "event": "trickle_up", "text": "<variety>status</variety>\n<step>3</step>"},
    {"t": 11.0, "event": "upload_request", "name": "part.dat", "exists": True},
    {"t": 16.0, "event": "end", "exit_status": 0, "timed_out": False},
]


def write_report(path, events):
    with open(path, "w") as f:
        for e in events:
            f.write(json.dumps(e) + "\n")


def make_run(root, finish=None, temporary_exit=None, report=REPORT, log=LOG, runs=None):
    """Writes a slot and its report(s) and draws the page; `runs` is a list
    of reports, one a run, in place of `report`."""
    slot = os.path.join(root, "slot")
    os.makedirs(slot, exist_ok=True)
    with open(os.path.join(slot, "stderr.txt"), "w") as f:
        f.write(log)
    if finish is not None:
        with open(os.path.join(slot, "tavri_finish_called"), "w") as f:
            f.write(finish)
    if temporary_exit is not None:
        with open(os.path.join(slot, "tavri_temporary_exit"), "w") as f:
            f.write(temporary_exit)
    reports = []
    for i, events in enumerate(runs or [report]):
        reports += ["--report", os.path.join(root, "client.%d.json" % i)]
        write_report(reports[-1], events)
    page = os.path.join(root, "run.html")
    subprocess.run([sys.executable, RUN_PAGE] + reports +
                   ["--slot", slot, "--statuses", STATUSES,
                    "-o", page, "--title", "sample job"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(page, encoding="utf-8") as f:
        return page, f.read()


class RunPageTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvane_run_page_")
        self.addCleanup(shutil.rmtree, self.root, True)

    # The slot's log holds an earlier run too: only the last one, which the
    # report is about, is drawn.
    def test_shows_the_runs_events_and_loads_nothing_from_outside(self):
        _, page = make_run(self.root, finish="0\n")
        self.assertIn('<p id="status" class="ok">Finished with status 0 (success)</p>', page)
        self.assertIn("suspend at 5s, resume at 7s", page)
        self.assertEqual(page.count('class="checkpoint"'), 1)
        self.assertEqual(page.count('class="trickle"'), 1)
        self.assertEqual(page.count('class="upload"'), 1)
        bands = re.findall(r"<title>(\w+) from", page)
        self.assertEqual(bands, ["starting", "running", "paused", "running", "stopping", "stopped"])
        self.assertRegex(page, r'(?s)<svg id="progress".*<path d="M[^"]+" class="series"/>')
        self.assertRegex(page, r'(?s)<svg id="cpu".*<path d="M[^"]+" class="series"/>')
        # The log is shown as text, not as markup.
        self.assertIn("&lt;with&gt; &amp; markup", page)
        for outside in (r"<link\b", r"\bsrc=", r"@import", r"url\(", r"https?://(?!www\.w3\.org/2000/svg)"):
            self.assertIsNone(re.search(outside, page), outside)

    def test_end_status_in_words(self):
        cases = [
            ("finished with a status and message", {"finish": "3\nout of input\nnotice\n"},
             "bad", "Finished with status 3: out of input"),
            ("temporary exit", {"temporary_exit": "86400\nVM job unmanageable, restarting later.\n"},
             "ok", "Temporary exit: restart after 86400 s (VM job unmanageable, restarting later.)"),
            ("killed", {"report": REPORT[:-1] + [{"t": 60.0, "event": "end", "timed_out": True}]},
             "bad", "Killed: time limit reached"),
        ]
        for what, args, cls, words in cases:
            with self.subTest(what):
                root = tempfile.mkdtemp(dir=self.root)
                _, page = make_run(root, **args)
                self.assertIn('<p id="status" class="%s">%s</p>' % (cls, words), page)


# A task run twice: the first run leaves with a temporary exit after its
# checkpoint, the second completes; and a crash.
TWO_RUNS_LOG = """\
2026-12-24 10:00:00 (100): orvane (7.7.26199): starting
2026-12-24 10:00:01 (100): Starting VM. (tavri_0123456789abcdef, slot#0)
2026-12-24 10:00:02 (100): VM state change detected. (old = 'poweroff', new = 'running')
2026-12-24 10:00:10 (100): VM Temporary Exit File Detected.
2026-12-24 10:00:10 (100): Creating new snapshot for VM.
2026-12-24 10:00:11 (100): Checkpoint completed.
2026-12-24 10:00:11 (100): Powering off VM.
2026-12-24 10:00:12 (100): Successfully stopped VM.
2026-12-24 10:00:20 (200): orvane (7.7.26199): starting
2026-12-24 10:00:21 (200): Restore from previously saved snapshot.
2026-12-24 10:00:22 (200): VM state change detected. (old = 'poweroff', new = 'running')
2026-12-24 10:00:25 (200): Checkpoint completed.
2026-12-24 10:00:30 (200): VM Completion File Detected.
"""
FIRST_RUN = [{"t": 0.0, "event": "start", "pid": 100},
             {"t": 12.5, "event": "end", "exit_status": 0, "finish_file": None,
              "temporary_exit_file": "60\nWaiting for input data.\n"}]
SECOND_RUN = [{"t": 0.0, "event": "start", "pid": 200},
              {"t": 11.0, "event": "end", "exit_status": 0, "finish_file": "0\n"}]
CRASH_LOG = """\
2026-12-24 10:00:00 (100): orvane (7.7.26199): starting
2026-12-24 10:00:01 (100): Starting VM. (tavri_0123456789abcdef, slot#0)
2026-12-24 10:00:02 (100): VM state change detected. (old = 'poweroff', new = 'running')
2026-12-24 10:00:06 (100): VM state change detected. (old = 'running', new = 'aborted')
2026-12-24 10:00:06 (100): Powering off VM.
2026-12-24 10:00:06 (100): Deregistering VM. (tavri_0123456789abcdef, slot#0)
2026-12-24 10:00:11 (100): VM Premature Shutdown Detected.
"""


class RunPageStoryTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvane_run_page_")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_draws_every_run_of_the_task_with_its_exits_and_checkpoints(self):
        _, page = make_run(self.root, finish="0\n", log=TWO_RUNS_LOG,
                           runs=[FIRST_RUN, SECOND_RUN])
        self.assertEqual(page.count('class="checkpoint"'), 2)
        self.assertIn("<title>run 2 starts at 20s</title>", page)
        self.assertIn("<title>temporary exit: restart after 60 s (Waiting for input data.) "
                      "at 12.5s</title>", page)
        bands = re.findall(r"<title>(\w+) from (\d+)s", page)
        self.assertEqual(bands, [("starting", "1"), ("running", "2"), ("stopping", "11"),
                                 ("stopped", "12"), ("starting", "21"), ("running", "22")])
        self.assertIn("<tr><td>runs</td><td>2</td></tr>", page)

    def test_a_crash_is_drawn_aborted_and_its_status_explained(self):
        crash_end = [{"t": 0.0, "event": "start", "pid": 100},
                     {"t": 12.0, "event": "end", "exit_status": 194}]
        _, page = make_run(self.root, finish="194\n", log=CRASH_LOG, report=crash_end)
        bands = re.findall(r"<title>(\w+) from", page)
        self.assertEqual(bands, ["starting", "running", "aborted"])
        self.assertIn('<p id="meaning">The VM stopped before job_duration without an exit '
                      'code of its own', page)
        self.assertIn("Decided by log line 7: <code>2026-12-24 10:00:11 (100): VM Premature "
                      "Shutdown Detected.</code>", page)

    # orvane sees a pause when it next looks, and the log tells the second
    # only: the paused band still lies between the suspend and resume marks.
    def test_a_pause_lies_between_its_suspend_and_resume(self):
        log = LOG.replace("10:00:05 (100): VM state change detected. (old = 'running', new = 'paused')",
                          "10:00:07 (100): VM state change detected. (old = 'running', new = 'paused')"
                          ).replace("10:00:07 (100): VM state change detected. (old = 'paused'",
                                    "10:00:08 (100): VM state change detected. (old = 'paused'")
        report = [e for e in REPORT if e.get("text") not in ("<suspend/>", "<resume/>")] + [
            {"t": 4.4, "event": "sent", "channel": "control", "text": "<suspend/>"},
            {"t": 6.4, "event": "sent", "channel": "control", "text": "<resume/>"}]
        _, page = make_run(self.root, finish="0\n", log=log, report=report)
        bands = dict((state, float(t)) for t, state in
                     [(m[1], m[0]) for m in re.findall(r"<title>(\w+) from ([\d.]+)s", page)]
                     if state == "paused")
        self.assertEqual(bands, {"paused": 4.4})
        self.assertRegex(page, r"<title>running from 6.4s</title>")


class RunStoryTest(unittest.TestCase):
    """What run_job.sh prints: the run as it goes, then how it ended."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvane_run_story_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.slot = os.path.join(self.root, "slot")
        os.makedirs(self.slot)

    def story(self, *args):
        done = subprocess.run([sys.executable, RUN_STORY] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_follow_tells_events_and_at_most_a_status_line_every_five_seconds(self):
        with open(os.path.join(self.slot, "stderr.txt"), "w") as f:
            f.write(LOG)
        report = os.path.join(self.root, "client.json")
        events = [REPORT[0]] + [status(t / 2.0, t / 10.0, t / 100.0) for t in range(1, 60)] + \
            REPORT[1:]
        write_report(report, events)
        out = self.story("follow", "--report", report, "--slot", self.slot)
        lines = out.splitlines()
        status_times = [float(l.split("s", 1)[0]) for l in lines if "progress" in l]
        self.assertTrue(status_times, out)
        self.assertTrue(all(b - a >= 5 for a, b in zip(status_times, status_times[1:])), out)
        for event in ("client asks the task to suspend", "client asks the task to resume",
                      "trickle message sent to the project (status)",
                      "upload asked for: part.dat", "VM state: paused (was running)",
                      "checkpoint taken (Checkpoint completed.)",
                      "the guest wrote its completion file (VM Completion File Detected.)",
                      "orvane exited with status 0"):
            self.assertIn(event, out)
        self.assertNotIn("<fraction_done>", out)
        self.assertTrue(lines[-1].endswith("orvane exited with status 0"), out)

    def test_summary_gives_the_status_its_meaning_and_the_deciding_line(self):
        cases = [
            ("crash", CRASH_LOG, [{"event": "end", "exit_status": 194, "finish_file": "194\n"}],
             ["== end: finished with status 194\n",
              "   meaning: The VM stopped before job_duration without an exit code of its own",
              "   cause (stderr.txt line 7): 2026-12-24 10:00:11 (100): VM Premature Shutdown "
              "Detected.\n"]),
            ("success after a temporary exit", TWO_RUNS_LOG, None,
             ["== end: finished with status 0 (success) (after 2 runs)\n",
              "   meaning: The guest wrote the completion file with status 0"]),
            ("killed", LOG, [{"event": "end", "timed_out": True}],
             ["== end: killed at the time limit (ORVANE_TIME_LIMIT)"]),
        ]
        for what, log, report, wanted in cases:
            with self.subTest(what):
                with open(os.path.join(self.slot, "stderr.txt"), "w") as f:
                    f.write(log)
                args = []
                for i, events in enumerate([report] if report else [FIRST_RUN, SECOND_RUN]):
                    path = os.path.join(self.root, "r%d.json" % i)
                    write_report(path, events)
                    args += ["--report", path]
                out = self.story("summary", *args, "--slot", self.slot, "--statuses", STATUSES)
                for text in wanted:
                    self.assertIn(text, out)
                if what != "crash":
                    self.assertNotIn("cause", out)


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


@unittest.skipUnless(chromium(), "chromium is not installed")
class RunPageInChromiumTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvane_run_page_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.page, _ = make_run(self.root, finish="0\n")

    def browse(self, *extra):
        profile = tempfile.mkdtemp(dir=self.root)  # new and empty every time
        args = [chromium(), "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root otherwise
        args += list(extra) + ["file://" + self.page]
        env = dict(os.environ)
        env.setdefault("HOME", self.root)  # CI may start us without one
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=240, text=True, errors="replace", env=env)

    def test_renders_without_a_script_error_and_shows_the_end_status(self):
        done = self.browse("--dump-dom")
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        dom = done.stdout
        # The page's script ran to its end and filled in the line count.
        self.assertTrue('data-ready="yes"' in dom, "the script did not finish")
        self.assertTrue("15 of 15 lines" in dom, "the script did not count the log")
        self.assertRegex(dom, r'<p id="status" class="ok">Finished with status 0 \(success\)</p>')
        self.assertNotRegex(done.stderr, r"Uncaught|SyntaxError|TypeError|ReferenceError")

        artifacts = os.environ.get("ARTIFACT_DIR") or self.root
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "run_page.png")
        if os.path.exists(shot):
            os.remove(shot)
        taken = self.browse("--window-size=1100,1400", "--screenshot=" + shot)
        self.assertEqual(taken.returncode, 0, taken.stderr[-2000:])
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
