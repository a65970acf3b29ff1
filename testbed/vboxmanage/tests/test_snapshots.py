# SPDX-License-Identifier: LGPL-3.0-or-later
"""Snapshots: taking them live, listing, deleting and restoring."""

import unittest

from support import (DoubleTest, INVALID_VM_STATE, NOT_FOUND,
                     processes_mentioning)


def cleanup_like_the_wrapper(test, name, delete_active):
    """Walks the list output from its last line to its first and deletes
    every snapshot not marked current (all with delete_active)."""
    out = " \n" + test.vbm('snapshot "%s" list ' % name)[0]
    deleted = []
    lines = out.split("\n")[:-1]
    for line in reversed(lines):
        if "does not have any snapshots" in line:
            break
        if (delete_active or "*" not in line) and "(UUID: " in line:
            uuid = line.split("(UUID: ")[1].split(")")[0]
            test.ok('snapshot "%s" delete "%s" ' % (name, uuid))
            deleted.append(line.split("Name: ")[1].split(" (")[0])
    return deleted


class Snapshots(DoubleTest):

    def test_checkpoint_cycle_on_a_running_vm(self):
        name = self.create_vm()
        self.ok('startvm "%s" --type headless' % name)
        out, code = self.vbm('snapshot "%s" list ' % name)
        self.assertEqual(out, "This machine does not have any snapshots\n")
        self.assertEqual(self.last_exit, 1)
        for n in (10, 20, 30):
            self.ok('controlvm "%s" pause' % name)
            out = self.ok('snapshot "%s" take tavri_%d' % (name, n))
            self.assertRegex(out, r"Snapshot taken\. UUID: [0-9a-f-]{36}")
            self.ok('controlvm "%s" resume' % name)
        self.assertEqual(self.vm_state(name), "running")
        listing = self.ok('snapshot "%s" list ' % name)
        lines = listing.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[0].startswith("   Name: tavri_10 (UUID: "))
        self.assertTrue(lines[1].startswith("      Name: tavri_20 (UUID: "))
        self.assertTrue(lines[2].endswith(") *"))
        self.assertEqual(sum("*" in l for l in lines), 1)
        self.assertEqual(cleanup_like_the_wrapper(self, name, False),
                         ["tavri_20", "tavri_10"])
        remaining = self.ok('snapshot "%s" list ' % name)
        self.assertRegex(remaining, r"^   Name: tavri_30 \(UUID: [^)]+\) \*\n$")
        self.assertEqual(self.vm_info(name)["CurrentSnapshotName"], "tavri_30")
        # Restoring is refused while the VM runs.
        out = self.fails('snapshot "%s" restorecurrent ' % name,
                         INVALID_VM_STATE, "Cannot delete the current state "
                         "of the running machine (machine state: Running)")
        self.assertIn("Restoring snapshot 'tavri_30'", out)
        self.ok('controlvm "%s" poweroff' % name)
        self.ok('snapshot "%s" restorecurrent ' % name)
        self.assertEqual(self.vm_state(name), "saved",
                         "a live snapshot restores a saved state")
        self.assertEqual(cleanup_like_the_wrapper(self, name, True),
                         ["tavri_30"])
        self.assertIn("does not have any snapshots",
                      self.vbm('snapshot "%s" list ' % name)[0])
        self.assertNotIn("CurrentSnapshotName", self.vm_info(name))

    def test_restored_vm_continues_the_guest_clock_of_the_snapshot(self):
        self.scenario({"guest": {"script": [
            {"every": 0.2, "append": "ticks", "text": "{t}\n"}]}})
        name = self.create_vm(disk=False)

        def ticks():
            try:
                with open(self.shared + "/ticks") as f:
                    return [float(t) for t in f.read().split()]
            except (OSError, ValueError):  # not yet there, or half written
                return []

        self.ok('startvm "%s" --type headless' % name)
        self.wait_for(lambda: any(t > 0.6 for t in ticks()), 60,
                      "the guest clock to pass 0.6 s")
        self.ok('snapshot "%s" take tavri_1 --live' % name)
        self.ok('controlvm "%s" poweroff' % name)
        self.ok('snapshot "%s" restorecurrent ' % name)
        before = ticks()
        self.ok('startvm "%s" --type headless' % name)
        self.wait_for(lambda: len(ticks()) > len(before), 60,
                      "the guest to tick after the restore")
        self.ok('controlvm "%s" poweroff' % name)
        after = ticks()[len(before):]
        self.assertTrue(after, "guest ran after the restore")
        self.assertGreater(after[0], 0.5, "clock starts from the snapshot")

    def test_snapshot_of_a_powered_off_vm_restores_powered_off(self):
        name = self.create_vm(disk=False)
        self.ok('snapshot "%s" take base' % name)
        self.ok('snapshot "%s" restorecurrent ' % name)
        self.assertEqual(self.vm_state(name), "poweroff")
        self.fails('snapshot "%s" delete "00000000-0000-0000-0000-'
                   '000000000000" ' % name, NOT_FOUND,
                   "Could not find a snapshot with UUID")
        self.fails('snapshot "%s" delete "nosuch" ' % name, NOT_FOUND,
                   "Could not find a snapshot named 'nosuch'")

    def test_machine_readable_list_keeps_the_whole_tree(self):
        name = self.create_vm(disk=False)
        for snap in ("s1", "s2", "s3"):
            self.ok('snapshot "%s" take %s' % (name, snap))
        self.ok('snapshot "%s" restore s1' % name)
        self.ok('snapshot "%s" take s4' % name)
        out = self.ok('snapshot "%s" list --machinereadable' % name)
        names = [l for l in out.splitlines() if l.startswith("SnapshotName")]
        self.assertEqual(names, ['SnapshotName="s1"', 'SnapshotName-1="s2"',
                                 'SnapshotName-1-1="s3"',
                                 'SnapshotName-2="s4"'])
        self.assertEqual(len([l for l in out.splitlines()
                              if l.startswith("SnapshotUUID")]), 4)
        self.assertIn('CurrentSnapshotNode="SnapshotName-2"\n', out)
        self.assertIn('CurrentSnapshotName="s4"\n', out)

    def test_states_during_live_snapshot_and_deletion(self):
        name = self.create_vm(disk=False)
        self.ok('startvm "%s" --type headless' % name)

        def seen_while(args, state):
            # The command is held in its transitional state until the test
            # has seen that state, then released by a shorter hold.
            self.scenario({"snapshot_seconds": 3600})
            proc = self.vbm_background(args)
            try:
                self.wait_for(lambda: self.vm_state(name) == state, 120,
                              "state " + state)
            finally:
                self.scenario({"snapshot_seconds": 0})
                out, _ = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0, out)

        seen_while('snapshot "%s" take tavri_1' % name, "livesnapshotting")
        self.ok('snapshot "%s" take tavri_2' % name)
        seen_while('snapshot "%s" delete tavri_1 ' % name,
                   "deletingsnapshotlive")
        self.assertEqual(self.vm_state(name), "running")
        self.ok('controlvm "%s" poweroff' % name)
        self.assertEqual(processes_mentioning(self.home), [])


if __name__ == "__main__":
    unittest.main()
