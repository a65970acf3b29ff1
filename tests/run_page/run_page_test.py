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


def make_run(root, finish=None, temporary_exit=None, report=REPORT):
    slot = os.path.join(root, "slot")
    os.makedirs(slot, exist_ok=True)
    with open(os.path.join(slot, "stderr.txt"), "w") as f:
        f.write(LOG)
    if finish is not None:
        with open(os.path.join(slot, "tavri_finish_called"), "w") as f:
            f.write(finish)
    if temporary_exit is not None:
        with open(os.path.join(slot, "tavri_temporary_exit"), "w") as f:
            f.write(temporary_exit)
    report_path = os.path.join(root, "client.json")
    with open(report_path, "w") as f:
        for e in report:
            f.write(json.dumps(e) + "\n")
    page = os.path.join(root, "run.html")
    subprocess.run([sys.executable, RUN_PAGE, "--report", report_path, "--slot", slot,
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
