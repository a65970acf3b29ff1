# SPDX-License-Identifier: LGPL-3.0-or-later
"""Injected VirtualBox failures and what the double reports about the
host and the installation."""

import json
import os
import signal
import subprocess
import time
import unittest

from support import DoubleTest, SESSION_LOCKED, processes_mentioning, store


class Faults(DoubleTest):

    def test_injected_errors_carry_virtualbox_codes(self):
        cases = [
            ("session_locked", SESSION_LOCKED, "VBOX_E_INVALID_OBJECT_STATE"),
            ("service_unreachable", 0x80080005, "CO_E_SERVER_EXEC_FAILURE"),
            ("rpc_unavailable", 0x800706BA, "RPC_S_SERVER_UNAVAILABLE"),
            ("not_found", 0x80BB0001, "VBOX_E_OBJECT_NOT_FOUND"),
            ("0x80bb0003", 0x80BB0003, "VBOX_E_VM_ERROR"),
        ]
        self.create_vm(disk=False)
        for kind, code, name in cases:
            with self.subTest(kind=kind):
                self.scenario({"faults": [{"command": "modifyvm",
                                           "error": kind}]})
                self.fails('modifyvm "tavri_test" --memory 64 ', code, name)
        self.scenario({})
        self.assertEqual(self.vm_info("tavri_test")["memory"], "256",
                         "a failed command changes nothing")

    def test_first_n_times_after_m_and_per_vm(self):
        self.create_vm("tavri_a", disk=False)
        self.create_vm("tavri_b", disk=False)
        self.scenario({"faults": [
            {"command": "showvminfo", "vm": "tavri_a", "error":
             "session_locked", "times": 2},
            {"command": "showvminfo", "vm": "tavri_b", "error":
             "service_unreachable", "after": 1, "times": 1}]})
        a = 'showvminfo "tavri_a" --machinereadable '
        b = 'showvminfo "tavri_b" --machinereadable '
        self.assertEqual([self.vbm(a)[1] for _ in range(3)],
                         [SESSION_LOCKED, SESSION_LOCKED, 0])
        self.assertEqual([self.vbm(b)[1] for _ in range(3)],
                         [0, 0x80080005, 0])

    def test_action_words_select_the_failing_sub_command(self):
        name = self.create_vm(disk=False)
        self.scenario({"faults": [
            {"command": "snapshot take", "error": "failure"},
            {"command": "list hostinfo", "output": "", "exit": 1},
            {"command": "--version", "output": "garbage\n"}]})
        self.assertIn("does not have any snapshots", self.vbm(
            'snapshot "%s" list ' % name)[0])
        self.fails('snapshot "%s" take tavri_1' % name, 0x80004005,
                   "Injected failure")
        self.assertEqual(self.vbm("list hostinfo ")[0], "")
        self.assertEqual(self.last_exit, 1)
        self.assertIn("Default Guest Additions ISO:",
                      self.ok("list systemproperties"))
        self.assertEqual(self.vbm("--version ")[0], "garbage\n")

    def test_every_matrix_fault_kind_answers_every_job_command(self):
        name = self.create_vm(disk=False)
        image = os.path.join(self.slot, "disk.vdi")
        commands = [
            ("--version", "--version"),
            ("list hostinfo", "list hostinfo"),
            ("list systemproperties", "list systemproperties"),
            ("list extpacks", "list extpacks"),
            ("list bridgedifs", "list bridgedifs"),
            ("createvm", 'createvm --name "other" --basefolder "%s" '
             '--register' % self.slot),
            ("registervm", 'registervm "%s/%s/%s.vbox"' % (self.slot, name,
                                                           name)),
            ("showvminfo", 'showvminfo "%s" --machinereadable' % name),
            ("modifyvm", 'modifyvm "%s" --memory 64' % name),
            ("storagectl", 'storagectl "%s" --name "c" --add sata' % name),
            ("storageattach", 'storageattach "%s" --storagectl "c" --port 0 '
             '--device 0 --type hdd --medium "%s"' % (name, image)),
            ("showhdinfo", 'showhdinfo "%s"' % image),
            ("closemedium disk", 'closemedium disk "%s"' % image),
            ("closemedium dvd", 'closemedium dvd "%s"' % image),
            ("closemedium floppy", 'closemedium floppy "%s"' % image),
            ("sharedfolder add", 'sharedfolder add "%s" --name "s" '
             '--hostpath "%s"' % (name, self.shared)),
            ("bandwidthctl add", 'bandwidthctl "%s" add "n" --type network '
             '--limit 1K' % name),
            ("bandwidthctl set", 'bandwidthctl "%s" set "n" --limit 1K' % name),
            ("startvm", 'startvm "%s" --type headless' % name),
            ("debugvm statistics", 'debugvm "%s" statistics --pattern "*"'
             % name),
            ("snapshot take", 'snapshot "%s" take tavri_1' % name),
            ("snapshot list", 'snapshot "%s" list' % name),
            ("snapshot delete", 'snapshot "%s" delete tavri_1' % name),
            ("snapshot restorecurrent", 'snapshot "%s" restorecurrent' %
             name),
            ("unregistervm", 'unregistervm "%s" --delete' % name),
        ]
        for action in ("pause", "resume", "poweroff", "savestate",
                       "acpipowerbutton", "setlinkstate1 off",
                       "cpuexecutioncap 50", "keyboardputscancode 39",
                       "screenshotpng shot.png", "natpf1 delete x"):
            commands.append(("controlvm " + action.split()[0],
                             'controlvm "%s" %s' % (name, action)))
        garbage = "\u0001%$# no such \u00ff output\n"
        kinds = [
            # (fault, result code as the program reads it, exit, text)
            ({"error": "session_locked"}, SESSION_LOCKED, 1,
             "is already locked for a session"),
            ({"error": "service_unreachable"}, 0x80080005, 1,
             "CO_E_SERVER_EXEC_FAILURE"),
            ({"error": "rpc_unavailable"}, 0x800706BA, 1,
             "RPC_S_SERVER_UNAVAILABLE"),
            ({"output": ""}, 0, 0, ""),
            ({"output": garbage}, 0, 0, garbage),
            ({"output": "", "exit": 1}, 0, 1, ""),
        ]
        for fault, code, exit_code, text in kinds:
            self.scenario({"faults": [dict(fault, command=key, times=1)
                                      for key, _ in commands]})
            for key, line in commands:
                with self.subTest(fault=fault, command=key):
                    out, got = self.vbm(line)
                    self.assertEqual((got, self.last_exit), (code, exit_code),
                                     out)
                    if text:
                        self.assertIn(text, out)
                    else:
                        self.assertEqual(out, "")
        self.scenario({})
        # Each fired once, at the first call, and was noted before it acted;
        # the faults changed nothing.
        fired = store.read_calls(self.paths.faults)
        self.assertEqual(len(fired), len(kinds) * len(commands))
        self.assertEqual({f["call"] for f in fired}, {0})
        self.assertEqual({f["command"] for f in fired},
                         {key for key, _ in commands})
        self.assertEqual(self.ok("list vms"), '"%s" {%s}\n' % (
            name, self.vm_info(name)["UUID"]))
        self.assertEqual(self.vm_state(name), "poweroff")

    def test_persistent_fault_fires_from_its_call_on(self):
        name = self.create_vm(disk=False)
        self.scenario({"faults": [{"command": "snapshot take", "after": 1,
                                   "error": "session_locked"}]})
        take = 'snapshot "%s" take tavri_1' % name
        self.assertEqual([self.vbm(take)[1] for _ in range(4)],
                         [0] + [SESSION_LOCKED] * 3)
        self.assertEqual([f["call"] for f in store.read_calls(
            self.paths.faults)], [1, 2, 3])

    def test_command_hanging_past_its_timeout_can_be_killed(self):
        name = self.create_vm(disk=False)
        self.scenario({"faults": [{"command": "controlvm pause",
                                   "hang": 3600, "times": 1}]})
        self.ok('startvm "%s" --type headless' % name)
        proc = subprocess.Popen(
            ["VBoxManage", "-q", "controlvm", name, "pause"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            self.wait_for(lambda: store.read_calls(self.paths.faults), 10,
                          "the hang to begin")
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        # The hang held no lock and changed nothing; the next call runs.
        self.assertEqual(self.vm_state(name), "running")
        # A hang whose caller is killed ends with it.
        self.scenario({"faults": [{"command": "list vms", "hang": 3600}]})
        caller = subprocess.Popen(["sh", "-c", "VBoxManage -q list vms; :"],
                                  env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        hung = self.wait_for(lambda: [f["pid"] for f in store.read_calls(
            self.paths.faults) if f["command"] == "list vms"], 10,
            "the second hang to begin")[0]
        caller.kill()
        caller.wait()
        self.wait_for(lambda: store.process_start_time(hung) is None, 10,
                      "the orphaned hang to end")
        self.scenario({"faults": [{"command": "controlvm pause",
                                   "hang": 3600, "times": 1}]})
        self.ok('controlvm "%s" pause' % name)
        self.assertEqual(self.vm_state(name), "paused")
        self.ok('controlvm "%s" poweroff' % name)

    def test_hang_then_answer(self):
        name = self.create_vm(disk=False)
        self.scenario({"faults": [{"command": "controlvm pause", "hang": 2.0,
                                   "times": 1}]})
        self.ok('startvm "%s" --type headless' % name)
        t0 = time.time()
        self.ok('controlvm "%s" pause' % name)
        self.assertGreaterEqual(time.time() - t0, 2.0)
        self.assertEqual(self.vm_state(name), "paused")
        # Once only: the next pause answers at once.
        self.ok('controlvm "%s" resume' % name)
        self.ok('controlvm "%s" pause' % name)
        self.assertEqual([f["command"] for f in store.read_calls(
            self.paths.faults)], ["controlvm pause"])
        self.ok('controlvm "%s" poweroff' % name)

    def test_broken_scenario_is_refused_naming_the_key(self):
        name = self.create_vm(disk=False)
        cases = [
            ("{not json", "cannot read scenario"),
            ([1, 2], "not a JSON object"),
            ({"fault": []}, 'unknown key "fault"'),
            ({"faults": "notalist"}, "faults must be a list"),
            ({"faults": [{"command": "startvm", "error": "session_locked",
                          "times": "abc"}]}, "faults[0].times"),
            ({"faults": [{"command": "startvm", "output": "", "exit": "y"}]},
             "faults[0].exit"),
            ({"faults": [{"command": "startvm", "hang": "x"}]},
             "faults[0].hang"),
            ({"faults": [{"command": "startvm", "error": "explode"}]},
             "faults[0].error"),
            ({"faults": [{"error": "failure"}]}, 'faults[0] needs "command"'),
            ({"faults": [{"command": "startvm"}]}, "faults[0] needs"),
            ({"hostinfo": "str"}, "hostinfo must be an object"),
            ({"snapshot_seconds": "abc"}, "snapshot_seconds"),
            ({"max_lifetime": "x"}, "max_lifetime"),
            ({"guest": {"cpu_duty": "x"}}, "guest.cpu_duty"),
            ({"guest": {"network": {"tx_per_sec": -1}}},
             "guest.network.tx_per_sec"),
            ({"vms": {"tavri_*": {"ignore_acpi": "yes"}}},
             'vms["tavri_*"].ignore_acpi'),
            ({"guest": {"script": [{"at": 1, "explode": True}]}},
             'guest.script[0]: unknown key "explode"'),
            ({"guest": {"script": [{"at": 1}]}},
             "guest.script[0] needs exactly one of"),
            ({"guest": {"script": [{"every": 0, "touch": "x"}]}},
             "guest.script[0].every"),
        ]
        for scen, key in cases:
            with self.subTest(key=key):
                with open(self.scenario_file, "w") as f:
                    f.write(scen if isinstance(scen, str)
                            else json.dumps(scen))
                for command in ("list vms", "--version",
                                'startvm "%s" --type headless' % name):
                    out, code = self.vbm(command)
                    self.assertEqual(self.last_exit, 3, out)
                    self.assertIn(key, out)
                    self.assertNotIn("Traceback", out)
                    # Read as a failure, and as none of VirtualBox's.
                    self.assertEqual(code, 0x80DB0003, out)
                    self.assertNotIn("successfully started", out)
        self.scenario({})
        self.assertEqual(self.vm_state(name), "poweroff")
        self.assertEqual(processes_mentioning(self.home), [])


class HostReports(DoubleTest):

    def test_version_output(self):
        for version, expect in (({}, "6.1.50r161033\n"),
                                ({"version": "4.2.18"}, "4.2.18r161033\n"),
                                ({"version": "4.3.0", "revision": "91118"},
                                 "4.3.0r91118\n"),
                                ({"version": "5.1.26r117224"},
                                 "5.1.26r117224\n"),
                                ({"version": "garbage"}, "garbage\n")):
            with self.subTest(version=version):
                self.scenario(version)
                self.assertEqual(self.ok("--version "), expect)

    def test_hostinfo_and_warnings(self):
        self.assertIn("Processor count: ", self.ok("list hostinfo "))
        self.scenario({"hostinfo": {"drop_processor_count": True}})
        out = self.ok("list hostinfo ")
        self.assertIn("Processor online count:", out)
        self.assertNotIn("Processor count:", out)
        self.scenario({"hostinfo": {"empty": True}})
        self.assertEqual(self.ok("list hostinfo "), "")
        for kind, text in (
                (True, "WARNING: The vboxdrv kernel module is not loaded."),
                ("modules",
                 "WARNING: The VirtualBox kernel modules are not loaded.")):
            with self.subTest(kernel_module_warning=kind):
                self.scenario({"kernel_module_warning": kind})
                out = self.ok("list hostinfo ")
                self.assertTrue(out.startswith(text), out)
                self.assertIn("Processor count:", out)
        self.scenario({"dependency_warning": True})
        out = self.ok("list hostinfo ")
        self.assertIn("Warning: program compiled against ", out)
        self.assertIn(" using older ", out)

    def test_guest_additions_extension_pack_and_interfaces(self):
        out = self.ok("list systemproperties")
        line = [l for l in out.splitlines()
                if l.startswith("Default Guest Additions ISO:")][0]
        iso = line.split(":", 1)[1].strip()
        self.assertTrue(os.path.isfile(iso))
        ext = self.ok("list extpacks")
        self.assertIn("Oracle VM VirtualBox Extension Pack", ext)
        self.assertIn("VBoxVRDP", ext)
        self.assertIn("Name:            eth0\n", self.ok("list bridgedifs"))
        self.scenario({"guest_additions": False, "extpack": False,
                       "bridged_interfaces": []})
        out = self.ok("list systemproperties")
        self.assertIn("Default Guest Additions ISO:     \n", out)
        self.assertEqual(self.ok("list extpacks"), "Extension Packs: 0\n")
        self.assertEqual(self.ok("list bridgedifs"), "")
        self.scenario({"guest_additions": "/nonexistent/VBoxGuestAdditions.iso"})
        self.assertIn("/nonexistent/VBoxGuestAdditions.iso",
                      self.ok("list systemproperties"))


if __name__ == "__main__":
    unittest.main()
