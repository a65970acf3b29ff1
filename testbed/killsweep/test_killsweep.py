# SPDX-License-Identifier: LGPL-3.0-or-later
"""The kill sweep's judgement of a killed job against the unkilled one, on
made-up jobs: a sweep that passed a lost or doubled message would hide the
faults it is there to find."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import killsweep  # noqa: E402

TRICKLE = "<variety>status_trickle</variety>\n<stage>half way</stage>\n"
OWN = "<variety>cpu_time</variety>\n<cpu_time>1</cpu_time>\n"


class FakeSample:
    trickle_files = ["status_trickle"]


class FakeJob:

    def __init__(self, status="0", runs=1, trickles=(TRICKLE,), writes=1,
                 elapsed=20, settings=None, uploads=(), leftovers=()):
        self.sample = FakeSample()
        self.runs = [{"kind": "killed"}] * (runs - 1) + [
            {"kind": "final", "status": status, "exit": int(status),
             "finish_file": status + "\n", "text": "finish " + status}]
        self.trickles = list(trickles)
        self.writes = ["status_trickle"] * writes
        self.elapsed_time = elapsed
        self.settings = settings
        self.uploads = list(uploads)
        self.problems = []
        self.leftovers = list(leftovers)

    def guest_writes(self):
        return self.writes

    def guest_settings(self):
        return self.settings


class CompareTest(unittest.TestCase):

    def test_verdicts(self):
        base = FakeJob(settings="ticks=12", uploads=["result"])
        cases = [
            ("the same end", FakeJob(runs=2, settings="ticks=12",
                                     uploads=["result"]), []),
            ("a restart from the start: the guest sent it twice",
             FakeJob(runs=2, trickles=[TRICKLE] * 2, writes=2,
                     settings="ticks=12", uploads=["result"]), []),
            ("another status", FakeJob(status="1", runs=2,
                                       settings="ticks=12",
                                       uploads=["result"]),
             ["ended \"1\\n\" (exit 1), not \"0\\n\""]),
            ("a trickle lost", FakeJob(runs=2, trickles=[],
                                       settings="ticks=12",
                                       uploads=["result"]),
             ["trickle lost (status_trickle: 0 of 1)"]),
            ("a trickle sent more often than the guest wrote it",
             FakeJob(runs=2, trickles=[TRICKLE] * 2, settings="ticks=12",
                     uploads=["result"]),
             ["trickle duplicated (status_trickle: 2, the guest sent 1)"]),
            ("an upload request lost", FakeJob(runs=2, settings="ticks=12"),
             ["upload request lost (result)"]),
            ("elapsed time lost", FakeJob(runs=2, elapsed=6,
                                          settings="ticks=12",
                                          uploads=["result"]),
             ["elapsed time lost (6 s in the checkpoint, not 20 s)"]),
            ("the guest without its floppy message",
             FakeJob(runs=2, settings="", uploads=["result"]),
             ["the guest booted with settings \"\", not \"ticks=12\" (its "
              "floppy message)"]),
            ("a VM left", FakeJob(runs=2, settings="ticks=12",
                                  uploads=["result"],
                                  leftovers=["VM left registered"]),
             ["VM left registered"]),
        ]
        for name, job, wrong in cases:
            with self.subTest(name):
                self.assertEqual(killsweep.compare(base, job), wrong)

    def test_own_messages_may_come_once_a_start(self):
        base = FakeJob(trickles=[OWN], writes=0)
        self.assertEqual(killsweep.compare(base, FakeJob(
            runs=2, trickles=[OWN] * 2, writes=0)), [])
        self.assertEqual(killsweep.compare(base, FakeJob(
            runs=2, trickles=[OWN] * 3, writes=0)),
            ["trickle duplicated (cpu_time: 3, 2 in 2 starts)"])

    def test_a_line_is_known_only_for_the_faults_it_is_known_for(self):
        known = {("qemu", "Starting VM."): "QEMU runs on: QEMU outlived the "
                 "killed orvane"}
        rec = {"sample": "qemu", "line": "Starting VM.",
               "wrong": ["QEMU outlived the killed orvane"]}
        self.assertTrue(killsweep.is_known(known, rec))
        rec["wrong"].append("VM left registered")
        self.assertFalse(killsweep.is_known(known, rec))

    def test_lines_lose_what_differs_from_job_to_job(self):
        self.assertEqual(killsweep.normalize(
            "Create VM. (tavri_a42fd5712f0c36a1, slot#0) in /tmp/x/slot",
            "/tmp/x"), "Create VM. (tavri_#, slot##) in ROOT/slot")


if __name__ == "__main__":
    unittest.main()
