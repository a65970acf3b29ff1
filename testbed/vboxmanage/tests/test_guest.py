# SPDX-License-Identifier: LGPL-3.0-or-later
"""Guest scripts: what the software inside the VM does, and start-up
failures of the VM."""

import os
import re
import time
import unittest

from support import DoubleTest, FAILURE, processes_mentioning

STAMP = r"\d\d:\d\d:\d\d\.\d{6} "


class GuestScript(DoubleTest):

    def start(self, name):
        return self.ok('startvm "%s" --type headless' % name)

    def read(self, name):
        with open(os.path.join(self.shared, name)) as f:
            return f.read()

    def test_guest_writes_the_exchange_files_in_guest_time(self):
        self.scenario({"guest": {"script": [
            {"at": 0.1, "write": "progress", "text": "0.25\n"},
            {"at": 0.6, "append": "progress", "text": "0.5\n"},
            {"every": 0.1, "until": 0.5, "touch": "heartbeat"},
            {"at": 0.2, "write": "trickle_up_1", "text": "<msg>{n}</msg>"},
            {"at": 0.3, "symlink": "link", "target": "/etc/hostname"},
            {"at": 3.0, "write": "completion", "text": "0\n1\ndone\n"},
        ]}})
        name = self.create_vm(disk=False)
        self.start(name)
        self.wait_for(lambda: os.path.exists(self.shared + "/link"), 5,
                      "symlink")
        self.ok('controlvm "%s" pause' % name)
        time.sleep(1.0)
        # Guest time stands still while paused.
        self.assertFalse(os.path.exists(self.shared + "/completion"))
        self.ok('controlvm "%s" resume' % name)
        self.wait_for(lambda: os.path.exists(self.shared + "/completion"), 10,
                      "completion file")
        self.assertEqual(self.read("progress"), "0.25\n0.5\n")
        self.assertEqual(self.read("trickle_up_1"), "<msg>1</msg>")
        self.assertEqual(self.read("completion"), "0\n1\ndone\n")
        self.assertEqual(os.readlink(self.shared + "/link"), "/etc/hostname")
        beat = os.stat(self.shared + "/heartbeat").st_mtime
        time.sleep(0.4)
        self.assertEqual(os.stat(self.shared + "/heartbeat").st_mtime, beat,
                         "heartbeat stops after its until")
        self.ok('controlvm "%s" poweroff' % name)

    def test_guest_log_lines_and_self_poweroff(self):
        self.scenario({"guest": {"script": [
            {"at": 0.1, "log": "VBoxService 6.1.50 r161033 starting 100%"},
            {"at": 0.2, "log": "job: EXIT_OUT_OF_MEMORY"},
            {"at": 0.3, "vboxlog": "VMSetError: out of memory VERR_NO_MEMORY"},
            {"at": 0.4, "poweroff": True},
        ]}})
        name = self.create_vm(disk=False)
        self.start(name)
        self.wait_for(lambda: self.vm_state(name) == "poweroff", 5,
                      "guest power-off")
        log = self.vm_log(name)
        self.assertRegex(log, "(?m)^%sVMMDev: Guest Log: VBoxService 6.1.50 "
                         "r161033 starting 100%%$" % STAMP)
        self.assertRegex(log, "(?m)^%sVMMDev: Guest Log: job: "
                         "EXIT_OUT_OF_MEMORY$" % STAMP)
        self.assertRegex(log, "(?m)^%sVMSetError: .*VERR_NO_MEMORY$" % STAMP)
        stamps = re.findall(r"(?m)^(\d\d:\d\d:\d\d\.\d{6}) ", log)
        self.assertEqual(stamps, sorted(stamps))
        self.wait_for(lambda: not processes_mentioning(self.home), 5,
                      "VM process to end")

    def test_crashes(self):
        for how, final in (("aborted", "aborted"),
                           ("gurumeditation", "gurumeditation")):
            with self.subTest(how=how):
                self.scenario({"guest": {"script": [
                    {"at": 0.2, "crash": how}]}})
                name = self.create_vm("tavri_" + how, disk=False)
                self.start(name)
                self.wait_for(lambda: self.vm_state(name) == final, 5,
                              "state " + final)
                if how == "gurumeditation":
                    self.assertIn("Guru Meditation", self.vm_log(name))
                    self.assertTrue(processes_mentioning(self.home),
                                    "a stuck VM keeps its process")
                    self.ok('controlvm "%s" poweroff' % name)
                    self.assertEqual(self.vm_state(name), "poweroff")
                self.wait_for(lambda: not processes_mentioning(self.home), 5,
                              "no VM process")

    def test_floppy_message_and_answer(self):
        self.scenario({"guest": {"script": [
            {"at": 0.1, "floppy": {"wait": True, "save_to": "from_host",
                                   "reply": "hello host"}}]}})
        name = self.create_vm(disk=False, floppy=True)
        image = os.path.join(self.slot, "vm_floppy.img")
        self.start(name)
        time.sleep(0.4)
        self.assertFalse(os.path.exists(self.shared + "/from_host"),
                         "guest waits for the host's message")
        with open(image, "r+b") as f:
            f.write("TAVRI_USERNAME=José\n".encode("utf-8"))
            f.seek(28670)
            f.write(b"\1")
        self.wait_for(lambda: os.path.exists(self.shared + "/from_host"), 5,
                      "guest to read the floppy")
        with open(self.shared + "/from_host", "rb") as f:
            self.assertEqual(f.read(), "TAVRI_USERNAME=José\n".encode())
        with open(image, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 28672)
        self.assertEqual(data[14335:14335 + 11], b"hello host\0")
        self.assertEqual(data[28670], 0, "guest cleared the host's flag")
        self.assertEqual(data[28671], 1, "guest raised its own flag")
        self.ok('controlvm "%s" poweroff' % name)

    def test_guest_without_the_shared_folder_cannot_write(self):
        self.scenario({"guest": {"script": [
            {"at": 0.1, "write": "progress", "text": "0.5"},
            {"at": 0.1, "write": "x", "folder": "scratch", "text": "1"},
            {"at": 0.1, "write": "../escape", "text": "1"}]}})
        name = self.create_vm(disk=False)
        self.start(name)
        self.wait_for(lambda: os.path.exists(self.shared + "/progress"), 5,
                      "progress")
        self.wait_for(lambda: "shared folder 'scratch'" in self.vm_log(name),
                      5, "mount failure in the log")
        self.assertFalse(os.path.exists(os.path.join(self.slot, "escape")))
        self.ok('controlvm "%s" poweroff' % name)

    def test_acpi_power_button(self):
        for ignore in (False, True):
            with self.subTest(ignore_acpi=ignore):
                self.scenario({"guest": {"ignore_acpi": ignore}})
                name = self.create_vm("tavri_acpi%d" % ignore, disk=False)
                self.start(name)
                self.ok('controlvm "%s" acpipowerbutton' % name)
                if ignore:
                    time.sleep(0.6)
                    self.assertEqual(self.vm_state(name), "running")
                    self.ok('controlvm "%s" poweroff' % name)
                else:
                    self.wait_for(lambda: self.vm_state(name) == "poweroff",
                                  5, "ACPI power-off")

    def test_per_vm_profiles_and_missing_process_id(self):
        self.scenario({"guest": {"script": [
            {"at": 0.1, "write": "who", "text": "default"}]},
                       "vms": {"tavri_quiet*": {"omit_process_id": True,
                                                "script": []}}})
        loud = self.create_vm("tavri_loud", disk=False)
        self.start(loud)
        self.wait_for(lambda: os.path.exists(self.shared + "/who"), 5, "who")
        self.ok('controlvm "%s" poweroff' % loud)
        os.unlink(self.shared + "/who")
        quiet = self.create_vm("tavri_quiet1", disk=False)
        self.start(quiet)
        time.sleep(0.3)
        self.assertIsNone(self.vm_pid(quiet))
        self.assertFalse(os.path.exists(self.shared + "/who"))
        self.assertEqual(self.vm_state(quiet), "running")
        self.ok('controlvm "%s" poweroff' % quiet)


class StartFailures(DoubleTest):

    def test_power_up_failures(self):
        cases = [
            ({"guest": {"start_failure": "VERR_SVM_DISABLED"}}, FAILURE,
             "AMD-V is disabled in the BIOS (or by the host OS) "
             "(VERR_SVM_DISABLED)",
             "Power up failed (vrc=VERR_SVM_DISABLED, rc=NS_ERROR_FAILURE "
             "(0X80004005))"),
            ({"guest": {"start_failure": "VERR_NO_MEMORY"}}, FAILURE,
             "(VERR_NO_MEMORY)", "VERR_NO_MEMORY"),
            ({"guest": {"start_failure": "VERR_VMX_NO_VMX"}}, FAILURE,
             "VT-x is not available (VERR_VMX_NO_VMX)", "VERR_VMX_NO_VMX"),
            ({"guest": {"start_failure": "powerup"}}, FAILURE,
             "The VM session was aborted",
             "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"),
            # As in VirtualBox, the first code in the output is the exit
            # code of the VM process.
            ({"kernel_module_warning": True}, 0x1,
             "has terminated unexpectedly during startup with exit code 1",
             "Power up failed"),
        ]
        for i, (scen, code, output, log) in enumerate(cases):
            with self.subTest(scenario=scen):
                self.scenario(scen)
                name = self.create_vm("tavri_f%d" % i, disk=False)
                out = self.fails('startvm "%s" --type headless' % name, code,
                                 output)
                self.assertIn('Waiting for VM "%s" to power on...' % name, out)
                self.assertNotIn("successfully started", out)
                self.assertIn(log, self.vm_log(name))
                self.assertIsNotNone(self.vm_pid(name))
                self.scenario({})
                self.assertEqual(self.vm_state(name), "poweroff")
                self.assertEqual(processes_mentioning(self.home), [])


if __name__ == "__main__":
    unittest.main()
