# SPDX-License-Identifier: LGPL-3.0-or-later
"""Every change a running VM can undergo leaves a trace that a program can
watch without asking VirtualBox: the VM log grows, or the VM process ends.
A wrapper that asks only when one of them moved must see each change."""

import json
import os
import signal
import unittest

from support import DoubleTest, processes_mentioning
from vboxdouble import store

RPC_UNAVAILABLE = 0x800706BA


class TraceTest(DoubleTest):

    def signs(self, name, pid):
        """What a watcher sees: the VM log's size, the process alive."""
        path = os.path.join(self.slot, name, "Logs", "VBox.log")
        try:
            size = os.stat(path).st_size
        except OSError:
            size = None
        return size, store.process_start_time(pid) is not None

    def start(self, name):
        self.ok('startvm "%s" --type headless' % name)
        return self.vm_pid(name)

    def test_each_change_of_a_running_vm_leaves_a_trace(self):
        def outside(action):
            return lambda name, pid: self.ok('controlvm "%s" %s' %
                                             (name, action))

        def kill(name, pid):
            os.kill(pid, signal.SIGKILL)

        def nothing(name, pid):
            pass

        # (what, guest script, change, state it ends in, process ends)
        cases = [
            ("paused", [], outside("pause"), "paused", False),
            ("saved", [], outside("savestate"), "saved", True),
            ("powered off", [], outside("poweroff"), "poweroff", True),
            ("power button", [], outside("acpipowerbutton"), "poweroff",
             True),
            ("killed", [], kill, "aborted", True),
            ("guest power-off", [{"at": 0.3, "poweroff": True}], nothing,
             "poweroff", True),
            ("crash", [{"at": 0.3, "crash": "aborted"}], nothing, "aborted",
             True),
            ("guru meditation", [{"at": 0.3, "crash": "gurumeditation"}],
             nothing, "gurumeditation", False),
        ]
        for what, script, change, final, ends in cases:
            with self.subTest(what=what):
                self.scenario({"guest": {"script": script}})
                name = self.create_vm("tavri_" + what.replace(" ", "_"),
                                      disk=False)
                pid = self.start(name)
                before = self.signs(name, pid)
                change(name, pid)
                self.wait_for(lambda: self.vm_state(name) == final, 10,
                              "state " + final)
                after = self.signs(name, pid)
                if ends:
                    self.wait_for(lambda: not self.signs(name, pid)[1], 10,
                                  "VM process to end")
                else:
                    self.assertNotEqual(after[0], before[0],
                                        "the VM log tells of it")
                if final == "paused":
                    before = after
                    self.ok('controlvm "%s" resume' % name)
                    self.assertEqual(self.vm_state(name), "running")
                    self.wait_for(lambda: self.signs(name, pid)[0] !=
                                  before[0], 10, "resume in the VM log")
                if self.signs(name, pid)[1]:
                    self.ok('controlvm "%s" poweroff' % name)
        self.wait_for(lambda: not processes_mentioning(self.home), 10,
                      "no VM process")

    def test_service_going_away_ends_the_vm_and_every_command(self):
        self.scenario({"guest": {"script": [
            {"at": 0.3, "service_gone": "rpc_unavailable"}]}})
        name = self.create_vm(disk=False)
        pid = self.start(name)
        self.wait_for(lambda: store.process_start_time(pid) is None, 10,
                      "VM process to end")
        self.assertIn("VBoxHeadless: VBoxSVC became unavailable, exiting.",
                      self.vm_log(name))
        for args in ('showvminfo "%s" --machinereadable ' % name,
                     'controlvm "%s" poweroff' % name, "list vms"):
            self.fails(args, RPC_UNAVAILABLE, "RPC_S_SERVER_UNAVAILABLE")
        with open(self.paths.events, encoding="utf-8") as f:
            events = [json.loads(line) for line in f]
        self.assertEqual([(e["vm"], e["event"]) for e in events],
                         [(name, "service gone")])

    def test_service_gone_takes_only_the_errors_of_a_missing_service(self):
        self.scenario({"guest": {"script": [
            {"at": 0.3, "service_gone": "session_locked"}]}})
        out, _ = self.vbm("list vms")
        self.assertEqual(self.last_exit, 3, out)
        self.assertIn("service_gone", out)


if __name__ == "__main__":
    unittest.main()
