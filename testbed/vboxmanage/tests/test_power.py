# SPDX-License-Identifier: LGPL-3.0-or-later
"""Starting, polling, pausing, saving and powering off VMs."""

import os
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest
import uuid as uuidlib
import zlib

from support import (DoubleTest, FAILURE, INVALID_VM_STATE, SESSION_LOCKED,
                     processes_mentioning, store)
from vboxdouble import media


def tree_cpu_seconds(pid):
    """utime + stime of pid and its children, from /proc."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(name) == pid or int(fields[1]) == pid:
            total += int(fields[11]) + int(fields[12])
    return total / tick


def children_of(pid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append((int(name), fields[0]))
    return out


class Power(DoubleTest):

    def start(self, name):
        out = self.ok('startvm "%s" --type headless' % name)
        self.assertIn('Waiting for VM "%s" to power on...' % name, out)
        self.assertIn('VM "%s" has been successfully started.' % name, out)
        return self.vm_pid(name)

    def test_life_of_a_vm_through_pause_save_and_poweroff(self):
        self.scenario({"guest": {"cpu_duty": 0.3}})
        name = self.create_vm()
        pid = self.start(name)
        log = self.vm_log(name)
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d\.\d{6} Process ID: %d$" %
                         pid)
        info = self.vm_info(name)
        self.assertEqual(info["VMState"], "running")
        self.assertEqual(info["SessionName"], "headless")
        # The reported process has the VM's worker as its child, and the
        # tree uses CPU.
        self.assertEqual(len(children_of(pid)), 1)
        self.wait_for(lambda: tree_cpu_seconds(pid) >= 0.1, 10,
                      "CPU time of the VM process tree")

        self.ok('controlvm "%s" pause' % name)
        self.assertEqual(self.vm_state(name), "paused")
        self.assertEqual(children_of(pid)[0][1], "T", "worker is stopped")
        cpu = tree_cpu_seconds(pid)
        time.sleep(0.5)
        self.assertLess(tree_cpu_seconds(pid) - cpu, 0.1)
        self.ok('controlvm "%s" resume' % name)
        self.assertEqual(self.vm_state(name), "running")
        self.assertNotEqual(children_of(pid)[0][1], "T")

        self.ok('controlvm "%s" savestate' % name)
        self.assertEqual(self.vm_state(name), "saved")
        self.assertEqual(processes_mentioning(self.home), [])
        self.assertIn("Console: Machine state changed to 'Saved'",
                      self.vm_log(name))

        pid2 = self.start(name)
        self.assertNotEqual(pid2, pid)
        self.assertTrue(os.path.exists(os.path.join(
            self.slot, name, "Logs", "VBox.log.1")), "old log rotated")
        self.ok('controlvm "%s" pause' % name)
        self.ok('snapshot "%s" take tavri_60' % name)
        self.ok('controlvm "%s" resume' % name)
        self.assertIn("Name: tavri_60 (UUID: ",
                      self.ok('snapshot "%s" list ' % name))
        self.ok('controlvm "%s" keyboardputscancode 39' % name)
        self.ok('controlvm "%s" screenshotpng "%s/vbox_screenshot.png"' %
                (name, self.slot))
        self.ok('controlvm "%s" poweroff' % name)
        self.assertEqual(self.vm_state(name), "poweroff")
        self.assertEqual(processes_mentioning(self.home), [])

        # The wrapper's removal of the VM and its media.
        snap = self.vm_info(name)["CurrentSnapshotUUID"]
        self.ok('snapshot "%s" delete "%s" ' % (name, snap))
        self.ok('storagectl "%s" --name "Hard Disk Controller" --remove ' %
                name)
        self.ok('unregistervm "%s" --delete ' % name)
        image = os.path.join(self.slot, name + "_image.vdi")
        self.ok('closemedium disk "%s" --delete ' % image)
        self.assertFalse(os.path.exists(image))
        self.assertFalse(os.path.exists(os.path.join(self.slot, name)))
        self.assertEqual(self.ok("list vms"), "")

    def test_settings_are_locked_while_a_session_runs(self):
        name = self.create_vm()
        self.ok('bandwidthctl "%s" add "%s_net" --type network --limit 1024G '
                % (name, name))
        self.start(name)
        locked = [
            'modifyvm "%s" --cableconnected1 off ',
            'modifyvm "%s" --vrdeaddress "127.0.0.1" ',
            'storagectl "%s" --name "Hard Disk Controller" --remove ',
            'storageattach "%s" --storagectl "Hard Disk Controller" --port 1 '
            '--device 0 --type dvddrive --medium emptydrive ',
            'sharedfolder add "%s" --name "x" --hostpath "/tmp"',
            'unregistervm "%s" --delete ',
        ]
        allowed = [
            'controlvm "%s" setlinkstate1 off',
            'controlvm "%s" cpuexecutioncap 50 ',
            'bandwidthctl "%s" set "%s_net" --limit 10K ' % ("%s", name),
            'debugvm "%s" statistics --pattern "/Devices/*/TransmitBytes" ',
            'snapshot "%s" take tavri_1',
        ]
        for state in ("running", "paused"):
            if state == "paused":
                self.ok('controlvm "%s" pause' % name)
            for cmd in locked:
                with self.subTest(state=state, cmd=cmd):
                    out = self.fails(cmd % name, SESSION_LOCKED,
                                     "VBOX_E_INVALID_OBJECT_STATE")
                    self.assertIn("locked", out)
            for cmd in allowed:
                with self.subTest(state=state, cmd=cmd):
                    self.ok(cmd % name)
        self.fails('startvm "%s" --type headless' % name, SESSION_LOCKED,
                   "already locked by a session")
        info = self.vm_info(name)
        self.assertEqual(info["cableconnected1"], "off")
        self.assertEqual(info["cpuexecutioncap"], "50")
        self.ok('controlvm "%s" poweroff' % name)
        self.ok('modifyvm "%s" --cableconnected1 on ' % name)

    def test_control_errors_follow_the_machine_state(self):
        name = self.create_vm(disk=False)
        # Not running: an error without a result code, as VirtualBox prints.
        for action in ("pause", "resume", "poweroff", "savestate"):
            with self.subTest(action=action):
                self.refused('controlvm "%s" %s' % (name, action),
                             "Machine '%s' is not currently running" % name)
        self.start(name)
        self.fails('controlvm "%s" resume' % name, INVALID_VM_STATE,
                   "Cannot resume the machine as it is not paused (machine "
                   "state: Running)")
        self.ok('controlvm "%s" pause' % name)
        self.fails('controlvm "%s" pause' % name, INVALID_VM_STATE,
                   "Already paused")
        self.ok('controlvm "%s" poweroff' % name)

    def test_a_dead_vm_process_shows_as_aborted(self):
        name = self.create_vm(disk=False)
        pid = self.start(name)
        worker = children_of(pid)[0][0]
        os.kill(pid, signal.SIGKILL)
        self.wait_for(lambda: self.vm_state(name) == "aborted", 5,
                      "aborted state")
        self.wait_for(lambda: store.process_start_time(worker) is None, 5,
                      "worker gone")
        # An aborted VM holds no lock and starts again.
        self.ok('modifyvm "%s" --memory 300 ' % name)
        self.start(name)
        self.ok('controlvm "%s" poweroff' % name)
        self.assertEqual(processes_mentioning(self.home), [])

    def test_interrupted_poweroff_and_savestate_end_in_their_state(self):
        for action, during, final in (("poweroff", "stopping", "poweroff"),
                                      ("savestate", "saving", "saved")):
            with self.subTest(action=action):
                name = self.create_vm("tavri_" + action, disk=False)
                uuid = self.vm_info(name)["UUID"]
                pid = self.start(name)
                # The VM process is held, so that VBoxManage still waits for
                # it when it is killed.
                os.kill(pid, signal.SIGSTOP)
                try:
                    cmd = subprocess.Popen(
                        ["VBoxManage", "-q", "controlvm", name, action],
                        env=self.env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
                    self.wait_for(lambda: store.peek_state(self.paths)[
                        "machines"][uuid]["state"] == during, 10, during)
                    cmd.kill()
                    cmd.wait()
                finally:
                    os.kill(pid, signal.SIGCONT)
                self.wait_for(lambda: store.process_start_time(pid) is None,
                              10, "VM process to end")
                self.assertEqual(self.vm_state(name), final)

    def test_start_fails_on_a_replaced_or_deleted_disk(self):
        cases = [("replaced", "poweroff", "does not match the value"),
                 ("deleted", "poweroff", "Could not open the medium"),
                 ("replaced", "saved", "does not match the value")]
        for i, (what, before, text) in enumerate(cases):
            with self.subTest(disk=what, state=before):
                name = self.create_vm("tavri_m%d" % i)
                image = os.path.join(self.slot, name + "_image.vdi")
                if before == "saved":
                    self.start(name)
                    self.ok('controlvm "%s" savestate' % name)
                os.unlink(image)
                if what == "replaced":
                    media.vdi_create(image, 2, str(uuidlib.uuid4()))
                out = self.fails('startvm "%s" --type headless' % name,
                                 FAILURE, text)
                self.assertEqual(self.last_exit, 1)
                self.assertIn(image, out)
                self.assertTrue(out.startswith(
                    'Waiting for VM "%s" to power on...\n' % name), out)
                self.assertIn("Details: code NS_ERROR_FAILURE (0x80004005), "
                              "component MediumWrap, interface IMedium\n",
                              out)
                self.assertNotIn("successfully started", out)
                self.assertIn("Power up failed", self.vm_log(name))
                self.assertEqual(self.vm_state(name), before)
                self.assertEqual(processes_mentioning(self.home), [])

    def test_vm_process_ends_on_its_own_safety_nets(self):
        cases = [("lifetime", {"max_lifetime": 1}),
                 ("vm folder removed", {}),
                 ("user home removed", {})]
        for what, scen in cases:
            with self.subTest(what=what):
                self.scenario(scen)
                name = self.create_vm("tavri_" + what.split()[0], disk=False)
                pid = self.start(name)
                if what == "vm folder removed":
                    shutil.rmtree(os.path.join(self.slot, name))
                elif what == "user home removed":
                    shutil.rmtree(self.paths.dir)
                self.wait_for(lambda: not processes_mentioning(self.home), 5,
                              "VM process to end (%s)" % what)
                # On a busy machine the pid may belong to another process
                # already, one whose command line may hold those digits too:
                # only a process of this user home is ours.
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        cmd = f.read().decode("utf-8", "replace")
                except OSError:
                    cmd = ""
                self.assertNotIn(self.home, cmd)

    def test_screenshot_and_scancodes(self):
        name = self.create_vm(disk=False)
        self.start(name)
        shot = os.path.join(self.slot, "vbox_screenshot.png")
        self.ok('controlvm "%s" screenshotpng "%s"' % (name, shot))
        with open(shot, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        pos, kinds = 8, []
        while pos < len(data):
            length, kind = struct.unpack(">I4s", data[pos:pos + 8])
            body = data[pos + 4:pos + 8 + length]
            crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 +
                                           length])[0]
            self.assertEqual(zlib.crc32(body) & 0xFFFFFFFF, crc)
            kinds.append(kind)
            pos += 12 + length
        self.assertEqual(kinds, [b"IHDR", b"IDAT", b"IEND"])
        width, height = struct.unpack(">II", data[16:24])
        self.assertGreater(width * height, 0)
        self.ok('controlvm "%s" keyboardputscancode 39' % name)
        self.ok('controlvm "%s" keyboardputscancode e0 1c' % name)
        for bad in ("0x39", "3", "g1", "399"):
            with self.subTest(code=bad):
                self.refused('controlvm "%s" keyboardputscancode %s' %
                             (name, bad), "'%s' is not a hex byte!" % bad)
        self.refused('controlvm "%s" screenshotpng "%s/no/dir/x.png"' %
                     (name, self.slot), "Failed to create file")
        self.ok('controlvm "%s" poweroff' % name)

    def test_many_vms_of_many_slots_on_one_user_home(self):
        names = ["tavri_%d" % i for i in range(4)]
        for n in names:
            self.create_vm(n, disk=False)
        script = ('n=$1; VBoxManage -q startvm "$n" --type headless '
                  '>/dev/null 2>&1 || exit 1; for i in 1 2 3; do '
                  'VBoxManage -q showvminfo "$n" --machinereadable | '
                  'grep -q "VMState=\\"running\\"" || exit 2; '
                  'VBoxManage -q controlvm "$n" pause 2>&1 || exit 3; '
                  'VBoxManage -q controlvm "$n" resume 2>&1 || exit 4; done; '
                  'VBoxManage -q snapshot "$n" take "s_$n" >/dev/null 2>&1 '
                  '|| exit 5; VBoxManage -q controlvm "$n" poweroff '
                  '>/dev/null 2>&1')
        workers = [subprocess.Popen(["sh", "-c", script, "sh", n],
                                    env=self.env, cwd=self.slot,
                                    stdout=subprocess.PIPE) for n in names]
        for w in workers:
            out, _ = w.communicate(timeout=60)
            self.assertEqual((w.returncode, out), (0, b""))
        for n in names:
            info = self.vm_info(n)
            self.assertEqual(info["VMState"], "poweroff")
            self.assertEqual(info["CurrentSnapshotName"], "s_" + n)
        self.assertEqual(processes_mentioning(self.home), [])


class Network(DoubleTest):

    def counter(self, name, which="TransmitBytes"):
        out = self.ok('debugvm "%s" statistics --pattern "/Devices/*/%s" ' %
                      (name, which))
        values = re.findall(r'c="([^"]*)"', out)
        return sum(float(v) for v in values), out

    def test_counters_grow_only_while_the_guest_can_use_the_network(self):
        self.scenario({"guest": {"network": {"tx_per_sec": 10000,
                                             "rx_per_sec": 50000}}})
        name = self.create_vm(disk=False)
        self.ok('startvm "%s" --type headless' % name)
        tx, out = self.counter(name)
        self.assertIn('<?xml version="1.0" encoding="UTF-8" standalone="no"?>',
                      out)
        self.assertRegex(out, r'<Counter c="\d+" unit="bytes" '
                         r'name="/Devices/e1000#0/TransmitBytes"/>')
        self.assertNotIn("ReceiveBytes", out)
        self.wait_for(lambda: self.counter(name)[0] > tx + 1000, 5,
                      "transmit counter to grow")
        rx, _ = self.counter(name, "ReceiveBytes")
        self.assertGreater(rx, 0)
        for stop, go in (("controlvm \"%s\" setlinkstate1 off",
                          "controlvm \"%s\" setlinkstate1 on"),
                         ("controlvm \"%s\" pause", "controlvm \"%s\" resume")):
            with self.subTest(stop=stop):
                self.ok(stop % name)
                time.sleep(0.3)
                before = self.counter(name)[0]
                time.sleep(0.5)
                self.assertEqual(self.counter(name)[0], before)
                self.ok(go % name)
                self.wait_for(lambda: self.counter(name)[0] > before, 5,
                              "counter to grow again")
        self.ok('controlvm "%s" poweroff' % name)
        self.refused('debugvm "%s" statistics --pattern "/Devices/*/'
                     'TransmitBytes" ' % name, "is not currently running")

    def test_bandwidth_limit_applies_to_the_adapter_in_its_group(self):
        self.scenario({"guest": {"network": {"tx_per_sec": 1e6}}})
        name = self.create_vm(disk=False)
        self.ok('bandwidthctl "%s" add "%s_net" --type network --limit 1024G '
                % (name, name))
        self.ok('modifyvm "%s" --nicbandwidthgroup1 "%s_net" ' % (name, name))
        self.ok('startvm "%s" --type headless' % name)
        self.ok('bandwidthctl "%s" set "%s_net" --limit 1K ' % (name, name))
        time.sleep(0.3)
        before = self.counter(name)[0]
        time.sleep(1.0)
        grown = self.counter(name)[0] - before
        # 1 KB/s instead of the guest's 1 MB/s.
        self.assertLess(grown, 20 * 1024)
        self.ok('controlvm "%s" poweroff' % name)

    def test_device_names_follow_the_version(self):
        self.scenario({"version": "5.2.44"})
        name = self.create_vm(disk=False)
        self.ok('startvm "%s" --type headless' % name)
        _, out = self.counter(name)
        self.assertIn('name="/Devices/E1k0/TransmitBytes"', out)
        self.ok('controlvm "%s" poweroff' % name)


if __name__ == "__main__":
    unittest.main()
