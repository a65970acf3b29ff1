# SPDX-License-Identifier: LGPL-3.0-or-later
"""The lock-wait log: a command that finds the user home's lock held
notes how long it waited; one that takes it at once notes nothing."""

import subprocess
import time

from support import DoubleTest, store


def blocked_on_flock(pid):
    """True when pid waits for an flock (a "->" line of /proc/locks)."""
    with open("/proc/locks") as f:
        for line in f:
            words = line.split()
            if "->" in words and "FLOCK" in words:
                if words[words.index("->") + 4].split(":")[0] == str(pid):
                    return True
    return False


class LockWaits(DoubleTest):

    def test_a_wait_for_the_lock_is_logged_with_its_length(self):
        self.ok("list vms")
        self.assertEqual(store.read_calls(self.paths.lockwaits), [])
        with store.Locked(self.paths):
            proc = subprocess.Popen(
                ["sh", "-c", "exec VBoxManage -q list vms"],
                cwd=self.slot, env=self.env, stdout=subprocess.DEVNULL)
            start = time.monotonic()
            while not blocked_on_flock(proc.pid):
                self.assertIsNone(proc.poll())
                self.assertLess(time.monotonic() - start, 60)
                time.sleep(0.01)
            held = time.monotonic()
            time.sleep(0.2)
            held = time.monotonic() - held
        self.assertEqual(proc.wait(timeout=60), 0)
        waits = store.read_calls(self.paths.lockwaits)
        self.assertEqual([w["pid"] for w in waits], [proc.pid])
        self.assertGreaterEqual(waits[0]["wait"], held - 0.01)
