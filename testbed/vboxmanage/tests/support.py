# SPDX-License-Identifier: LGPL-3.0-or-later
"""Fixture for the double's tests: a fresh user home, slot directory and
PATH per test, commands run the way the wrapper runs them, and no VM
process left behind."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE_DIR = os.path.dirname(HERE)
VBOXMANAGE = os.path.join(DOUBLE_DIR, "VBoxManage")
sys.path.insert(0, DOUBLE_DIR)

from vboxdouble import store  # noqa: E402

SESSION_LOCKED = 0x80BB0007
NOT_FOUND = 0x80BB0001
FILE_ERROR = 0x80BB0004
INVALID_VM_STATE = 0x80BB0002
OBJECT_IN_USE = 0x80BB000C
FAILURE = 0x80004005
INVALID_ARG = 0x80070057
ACCESS_DENIED = 0x80070005


def result_code(output):
    """The wrapper's reading of a command's output: the first "(0x" opens
    a hexadecimal code; RPC_S_SERVER_UNAVAILABLE counts as 0x800706BA."""
    code = 0
    i = output.find("(0x")
    if i >= 0:
        end = output.find(")", i)
        text = output[i + 1:end if end >= 0 else len(output)]
        m = re.match(r"0[xX]([0-9a-fA-F]+)", text)
        if m:
            code = int(m.group(1), 16) & 0xFFFFFFFF
    if "RPC_S_SERVER_UNAVAILABLE" in output:
        code = 0x800706BA
    return code


processes_mentioning = store.processes_mentioning


class DoubleTest(unittest.TestCase):
    """Base class: self.vbm(...) runs one VBoxManage command line."""

    slot_name = "slot"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vboxdouble-")
        self.home = os.path.join(self.tmp, "home")
        self.slot = os.path.join(self.tmp, self.slot_name)
        self.shared = os.path.join(self.slot, "shared")
        os.makedirs(self.shared)
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        os.symlink(VBOXMANAGE, os.path.join(bindir, "VBoxManage"))
        self.scenario_file = os.path.join(self.tmp, "scenario.json")
        self.env = dict(os.environ)
        self.env.update({"VBOX_USER_HOME": self.home,
                         "VBOXDOUBLE_SCENARIO": self.scenario_file,
                         "PATH": bindir + os.pathsep + os.environ["PATH"],
                         "LC_MESSAGES": "C"})
        self.paths = store.Paths(self.home)
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        leftover = processes_mentioning(self.home)
        for pid in leftover:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- running commands -------------------------------------------------

    def scenario(self, data):
        with open(self.scenario_file, "w", encoding="utf-8") as f:
            json.dump(data, f)

    def vbm(self, args, cwd=None, env=None, timeout=60):
        """Runs "VBoxManage -q <args> 2>&1" through sh, as the wrapper does.
        Returns (output, result code as the wrapper reads it)."""
        proc = subprocess.run(
            ["sh", "-c", "VBoxManage -q " + args + " 2>&1"],
            cwd=cwd or self.slot, env=env or self.env, stdout=subprocess.PIPE,
            timeout=timeout)
        out = proc.stdout.decode("utf-8", "replace")
        self.last_exit = proc.returncode
        return out, result_code(out)

    def vbm_background(self, args):
        """Starts "VBoxManage -q <args> 2>&1" without waiting for it."""
        return subprocess.Popen(
            ["sh", "-c", "VBoxManage -q " + args + " 2>&1"], cwd=self.slot,
            env=self.env, stdout=subprocess.PIPE, text=True)

    def ok(self, args, **kw):
        out, code = self.vbm(args, **kw)
        self.assertEqual(code, 0, "%s\n%s" % (args, out))
        self.assertEqual(self.last_exit, 0, "%s\n%s" % (args, out))
        return out

    def refused(self, args, text, **kw):
        """A failure VirtualBox reports without a result code: the exit
        status is non-zero, the wrapper's reading is 0."""
        out, code = self.vbm(args, **kw)
        self.assertEqual(code, 0, "%s\n%s" % (args, out))
        self.assertNotEqual(self.last_exit, 0, "%s\n%s" % (args, out))
        self.assertIn(text, out)
        return out

    def fails(self, args, code, text=None, **kw):
        out, got = self.vbm(args, **kw)
        self.assertEqual(got, code, "%s\n%s" % (args, out))
        if text is not None:
            self.assertIn(text, out)
        return out

    def calls(self):
        return store.read_calls(self.paths.calls)

    # --- VM life helpers --------------------------------------------------

    def create_vm(self, name="tavri_test", disk=True, floppy=False):
        """Builds a VM the way the wrapper's creation does."""
        slot = self.slot
        self.ok('createvm --name "%s" --basefolder "%s" --ostype "Linux26" '
                '--register' % (name, slot))
        self.ok('modifyvm "%s" --memory 256 ' % name)
        self.ok('modifyvm "%s" --nic1 nat --natdnsproxy1 on '
                '--cableconnected1 off ' % name)
        self.ok('modifyvm "%s" --cableconnected1 on ' % name)
        self.ok('storagectl "%s" --name "Hard Disk Controller" --add "ide" '
                '--controller "PIIX4" ' % name)
        if disk:
            image = os.path.join(slot, name + "_image.vdi")
            self.ok('createmedium disk --filename "%s" --size 2' % image)
            self.ok('storageattach "%s" --storagectl "Hard Disk Controller" '
                    '--port 0 --device 0 --type hdd --setuuid "" --medium '
                    '"%s" ' % (name, image))
        if floppy:
            with open(os.path.join(slot, "vm_floppy.img"), "wb") as f:
                f.write(b"\0" * 28672)
            self.ok('storagectl "%s" --name "Floppy Controller" --add floppy '
                    % name)
            self.ok('storageattach "%s" --storagectl "Floppy Controller" '
                    '--port 0 --device 0 --medium "%s/vm_floppy.img" ' %
                    (name, slot))
        self.ok('sharedfolder add "%s" --name "shared" --hostpath "%s"' %
                (name, self.shared))
        return name

    def vm_info(self, name):
        out = self.ok('showvminfo "%s" --machinereadable ' % name)
        info = {}
        for line in out.splitlines():
            k, _, v = line.partition("=")
            info[k.strip('"')] = v.strip('"')
        return info

    def vm_state(self, name):
        return self.vm_info(name)["VMState"]

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        # The bound only ends a test that has already failed: on a loaded
        # machine an event a test waits for may come late, never too late.
        end = time.time() + max(timeout, 60.0)
        while time.time() < end:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def vm_log(self, name):
        path = os.path.join(self.slot, name, "Logs", "VBox.log")
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def vm_pid(self, name):
        m = re.search(r"Process ID: (\d+)", self.vm_log(name))
        return int(m.group(1)) if m else None
