# SPDX-License-Identifier: LGPL-3.0-or-later
"""Creating, configuring, registering and removing VMs and media."""

import json
import os
import shutil
import subprocess
import unittest

from support import (ACCESS_DENIED, DoubleTest, FAILURE, FILE_ERROR,
                     INVALID_ARG, NOT_FOUND, OBJECT_IN_USE,
                     processes_mentioning)


class CreateAndRegister(DoubleTest):

    def test_createvm_makes_machine_folder_and_registers(self):
        out = self.ok('createvm --name "tavri_a" --basefolder "%s" --ostype '
                      '"Linux26_64" --register' % self.slot)
        cfg = os.path.join(self.slot, "tavri_a", "tavri_a.vbox")
        self.assertIn("Virtual machine 'tavri_a' is created and registered.",
                      out)
        self.assertIn("Settings file: '%s'" % cfg, out)
        self.assertTrue(os.path.isfile(cfg))
        self.assertTrue(os.path.isdir(os.path.join(self.slot, "tavri_a",
                                                   "Logs")))
        info = self.vm_info("tavri_a")
        self.assertEqual(info["name"], "tavri_a")
        self.assertEqual(info["VMState"], "poweroff")
        self.assertEqual(info["CfgFile"], cfg)
        self.assertIn('"tavri_a" {%s}' % info["UUID"], self.ok("list vms"))
        # The same VM by UUID, and a second createvm over the same file.
        self.assertEqual(self.vm_info(info["UUID"])["name"], "tavri_a")
        self.fails('createvm --name "tavri_a" --basefolder "%s" --register' %
                   self.slot, FILE_ERROR, "already exists")

    def test_unknown_vm_is_object_not_found_for_every_vm_command(self):
        for cmd in ('showvminfo "nope" --machinereadable ',
                    'modifyvm "nope" --memory 64 ',
                    'storagectl "nope" --name "x" --add ide ',
                    'unregistervm "nope" --delete ',
                    'startvm "nope" --type headless',
                    'controlvm "nope" poweroff',
                    'snapshot "nope" list ',
                    'debugvm "nope" statistics --pattern "*" ',
                    'bandwidthctl "nope" set "nope_net" --limit 1K '):
            with self.subTest(cmd=cmd):
                out = self.fails(cmd, NOT_FOUND, "VBOX_E_OBJECT_NOT_FOUND")
                self.assertIn("Could not find a registered machine named "
                              "'nope'", out)

    def test_unregister_and_registervm_keep_configuration(self):
        name = self.create_vm()
        self.ok('modifyvm "%s" --natpf1 ",tcp,127.0.0.1,8080,,80" ' % name)
        before = self.vm_info(name)
        cfg = before["CfgFile"]
        self.ok('unregistervm "%s" ' % name)
        self.fails('showvminfo "%s" --machinereadable ' % name, NOT_FOUND)
        self.assertTrue(os.path.exists(cfg))
        self.ok('registervm "%s" ' % cfg)
        after = self.vm_info(name)
        for key in ("UUID", "memory", "Forwarding(0)", "cableconnected1",
                    "Hard Disk Controller-0-0",
                    "SharedFolderPathMachineMapping1"):
            self.assertEqual(after[key], before[key], key)
        self.fails('registervm "%s" ' % cfg, FAILURE, "same UUID")
        self.fails('registervm "%s/none/none.vbox" ' % self.slot, FAILURE,
                   "File not found")

    def test_unregistervm_delete_removes_folder_and_attached_disk(self):
        name = self.create_vm()
        image = os.path.join(self.slot, name + "_image.vdi")
        self.ok('unregistervm "%s" --delete ' % name)
        self.assertFalse(os.path.exists(os.path.join(self.slot, name)))
        self.assertFalse(os.path.exists(image))
        self.assertNotIn(name, self.ok("list vms"))
        self.assertEqual(self.ok("list hdds"), "")

    def test_wrapper_cleanup_sequence_deletes_media_with_closemedium(self):
        name = self.create_vm(floppy=True)
        image = os.path.join(self.slot, name + "_image.vdi")
        floppy = os.path.join(self.slot, "vm_floppy.img")
        self.ok('bandwidthctl "%s" add "%s_net" --type network --limit 1024G '
                % (name, name))
        self.ok('modifyvm "%s" --nicbandwidthgroup1 "%s_net" ' % (name, name))
        # Media still attached cannot be closed.
        self.fails('closemedium disk "%s" ' % image, OBJECT_IN_USE,
                   "still attached to 1 virtual machines")
        # Nor can a group an adapter is bound to be removed.
        self.fails('bandwidthctl "%s" remove "%s_net" ' % (name, name),
                   OBJECT_IN_USE, "The bandwidth group '%s_net' is still in use"
                   % name)
        self.ok('modifyvm "%s" --nicbandwidthgroup1 none ' % name)
        self.ok('bandwidthctl "%s" remove "%s_net" ' % (name, name))
        self.ok('storagectl "%s" --name "Hard Disk Controller" --remove ' %
                name)
        self.ok('storagectl "%s" --name "Floppy Controller" --remove ' % name)
        self.ok('unregistervm "%s" --delete ' % name)
        self.assertTrue(os.path.exists(image), "detached disk is kept")
        self.ok('closemedium disk "%s" --delete ' % image)
        self.ok('closemedium floppy "%s" --delete ' % floppy)
        self.assertFalse(os.path.exists(image))
        self.assertFalse(os.path.exists(floppy))
        self.assertFalse(os.path.exists(os.path.join(self.slot, name)))
        self.fails('closemedium disk "%s" ' % image, FILE_ERROR,
                   "VBOX_E_FILE_ERROR")


    def test_vm_whose_folder_is_deleted_is_inaccessible(self):
        name = self.create_vm(disk=False)
        uuid = self.vm_info(name)["UUID"]
        shutil.rmtree(os.path.join(self.slot, name))
        self.assertEqual(self.ok("list vms"), '"<inaccessible>" {%s}\n' % uuid)
        self.assertEqual(self.ok('showvminfo "%s" --machinereadable ' % uuid),
                         'name="<inaccessible>"\nUUID="%s"\n' % uuid)
        # It has no name any more, and cannot start or change.
        self.fails('showvminfo "%s" --machinereadable ' % name, NOT_FOUND)
        self.fails('startvm "%s" --type headless' % name, NOT_FOUND)
        for cmd in ('startvm "%s" --type headless', 'modifyvm "%s" --cpus 2 ',
                    'snapshot "%s" take tavri_1'):
            with self.subTest(cmd=cmd):
                out = self.fails(cmd % uuid, ACCESS_DENIED)
                self.assertNotIn("successfully", out)
        self.assertFalse(os.path.exists(os.path.join(self.slot, name)),
                         "nothing recreates the folder")
        self.assertEqual(processes_mentioning(self.home), [])
        self.ok('unregistervm "%s" --delete ' % uuid)
        self.assertEqual(self.ok("list vms"), "")


class Media(DoubleTest):

    def test_showhdinfo_names_the_vm_using_the_disk(self):
        name = self.create_vm()
        uuid = self.vm_info(name)["UUID"]
        out = self.ok('showhdinfo "%s/%s_image.vdi" ' % (self.slot, name))
        self.assertIn("In use by VMs:  %s (UUID: %s)" % (name, uuid), out)
        self.assertIn("Storage format: VDI", out)
        self.fails('showhdinfo "%s/missing.vdi" ' % self.slot, FILE_ERROR,
                   "VBOX_E_FILE_ERROR")

    def test_copies_of_one_image_clash_unless_given_a_new_uuid(self):
        self.create_vm("tavri_a", disk=False)
        self.create_vm("tavri_b", disk=False)
        a = os.path.join(self.slot, "a.vdi")
        b = os.path.join(self.slot, "b.vdi")
        self.ok('createmedium disk --filename "%s" --size 1' % a)
        shutil.copy(a, b)
        attach = ('storageattach "%s" --storagectl "Hard Disk Controller" '
                  '--port 0 --device 0 --type hdd %s--medium "%s" ')
        self.ok(attach % ("tavri_a", "", a))
        self.fails(attach % ("tavri_b", "", b), INVALID_ARG,
                   "already exists")
        self.ok(attach % ("tavri_b", '--setuuid "" ', b))
        self.assertNotEqual(self.vm_info("tavri_a")[
            "Hard Disk Controller-ImageUUID-0-0"], self.vm_info("tavri_b")[
            "Hard Disk Controller-ImageUUID-0-0"])

    def test_replaced_image_does_not_match_the_registry(self):
        for fmt in ("vdi", "raw"):
            with self.subTest(fmt=fmt):
                path = os.path.join(self.slot, "disk." + fmt)
                if fmt == "vdi":
                    self.ok('createmedium disk --filename "%s" --size 1' %
                            path)
                else:
                    with open(path, "wb") as f:
                        f.write(b"\0" * 4096)
                self.ok('showhdinfo "%s" ' % path)
                # A fresh copy of the image put in its place.
                if fmt == "vdi":
                    os.unlink(path)
                    self.vbm('createmedium disk --filename "%s" --size 1' %
                             path)
                else:
                    os.rename(path, path + ".old")
                    shutil.copy(path + ".old", path)
                out = self.ok('showhdinfo "%s" ' % path)
                self.assertIn("does not match the value", out)
                self.assertIn("State:          inaccessible", out)

    def test_refused_attach_with_a_new_uuid_leaves_the_image_alone(self):
        name = self.create_vm()
        image = os.path.join(self.slot, name + "_image.vdi")
        registered = self.vm_info(name)["Hard Disk Controller-ImageUUID-0-0"]
        with open(image, "rb") as f:
            header = f.read(512)
        # The same image once more on another port of the same VM.
        self.fails('storageattach "%s" --storagectl "Hard Disk Controller" '
                   '--port 1 --device 0 --type hdd --setuuid "" --medium '
                   '"%s" ' % (name, image), OBJECT_IN_USE,
                   "already associated")
        with open(image, "rb") as f:
            self.assertEqual(f.read(512), header)
        out = self.ok('showhdinfo "%s" ' % image)
        self.assertIn("UUID:           %s\n" % registered, out)
        self.assertIn("State:          created", out)
        self.ok('startvm "%s" --type headless' % name)
        self.ok('controlvm "%s" poweroff' % name)

    def test_createmedium_sizes_are_numbers(self):
        image = os.path.join(self.slot, "disk.vdi")
        for size in ("--sizebyte abc", "--size abc", "--size -1",
                     "--sizebyte 1e9", "--size ''"):
            with self.subTest(size=size):
                out, _ = self.vbm('createmedium disk --filename "%s" %s' %
                                  (image, size))
                self.assertEqual(self.last_exit, 2, out)
                self.assertIn("Invalid argument format", out)
                self.assertNotIn("Traceback", out)
                self.assertFalse(os.path.exists(image))
        self.fails('createmedium disk --filename "%s" --size 3000000' % image,
                   FILE_ERROR, "VERR_VD_INVALID_SIZE")
        self.ok('createmedium disk --filename "%s" --sizebyte 3145728' % image)
        self.assertIn("Capacity:       3 MBytes",
                      self.ok('showhdinfo "%s" ' % image))

    def test_closemedium_with_the_wrong_type_is_refused(self):
        iso = os.path.join(self.slot, "ctx.iso")
        with open(iso, "wb") as f:
            f.write(b"\0" * 2048)
        self.create_vm(disk=False)
        self.ok('storageattach "tavri_test" --storagectl "Hard Disk '
                'Controller" --port 0 --device 0 --type dvddrive --medium '
                '"%s" ' % iso)
        self.ok('storagectl "tavri_test" --name "Hard Disk Controller" '
                '--remove ')
        out, code = self.vbm('closemedium disk "%s" ' % iso)
        self.assertNotEqual(code, 0, out)
        self.ok('closemedium dvd "%s" ' % iso)
        self.assertTrue(os.path.exists(iso))


class Settings(DoubleTest):

    def test_modifyvm_rejects_what_virtualbox_rejects(self):
        self.create_vm(disk=False)
        cases = [
            ("--memory lots", "Invalid --memory argument 'lots'"),
            ("--cpus 0", "Invalid --cpus argument '0'"),
            ("--acpi yes", "Invalid --acpi argument 'yes'"),
            ("--nic1 wifi", "Invalid --nic1 argument 'wifi'"),
            ("--no-such-option 1", "Unknown option: --no-such-option"),
            ('--natpf1 "tcp,127.0.0.1,1,,2"', "Invalid --natpf1 argument"),
        ]
        for opts, text in cases:
            with self.subTest(opts=opts):
                self.refused('modifyvm "tavri_test" %s ' % opts, text)
        self.assertEqual(self.vm_info("tavri_test")["memory"], "256")

    def test_port_forwarding_rules(self):
        self.create_vm(disk=False)
        self.ok('modifyvm "tavri_test" --natpf1 ",tcp,127.0.0.1,8080,,80" ')
        self.ok('modifyvm "tavri_test" --natpf1 ",tcp,,2222,,22" ')
        self.fails('modifyvm "tavri_test" --natpf1 ",tcp,127.0.0.1,8080,,81" ',
                   INVALID_ARG, "host port")
        self.fails('modifyvm "tavri_test" --natpf1 "tcp_2222_22,tcp,,2223,,22"'
                   ' ', INVALID_ARG, "name already exists")
        info = self.vm_info("tavri_test")
        self.assertEqual(info["Forwarding(0)"],
                         "tcp_8080_80,tcp,127.0.0.1,8080,,80")
        self.assertEqual(info["Forwarding(1)"], "tcp_2222_22,tcp,,2222,,22")
        self.ok('modifyvm "tavri_test" --natpf1 delete tcp_8080_80 ')
        self.assertNotIn("tcp_8080_80", self.vm_info("tavri_test")[
            "Forwarding(0)"])

    def test_storage_controllers(self):
        self.create_vm("tavri_s", disk=False)
        self.ok('storagectl "tavri_s" --name "SATA" --add "sata" --controller '
                '"IntelAHCI" --hostiocache off --portcount 3')
        info = self.vm_info("tavri_s")
        self.assertEqual(info["storagecontrollertype1"], "IntelAhci")
        self.assertEqual(info["storagecontrollerportcount1"], "3")
        self.fails('storagectl "tavri_s" --name "SATA" --add sata ',
                   OBJECT_IN_USE, "already exists")
        iso = os.path.join(self.slot, "x.iso")
        open(iso, "wb").close()
        self.fails('storageattach "tavri_s" --storagectl "SATA" --port 3 '
                   '--device 0 --type dvddrive --medium "%s" ' % iso,
                   INVALID_ARG, "out of range")
        self.refused('storageattach "tavri_s" --storagectl "NoSuch" --port 0 '
                     '--device 0 --type dvddrive --medium "%s" ' % iso,
                     "Could not find a controller named 'NoSuch'")
        self.ok('storageattach "tavri_s" --storagectl "SATA" --port 2 '
                '--device 0 --type dvddrive --medium "%s" ' % iso)
        self.assertEqual(self.vm_info("tavri_s")["SATA-2-0"], iso)

    def test_port_count_option_follows_the_version(self):
        for version, option, accepted in (("4.2.18", "--portcount", False),
                                          ("4.2.18", "--sataportcount", True),
                                          ("4.3.0", "--portcount", True)):
            with self.subTest(version=version, option=option):
                self.scenario({"version": version})
                name = "tavri_%s_%s" % (version.replace(".", ""), option[2:])
                self.ok('createvm --name "%s" --basefolder "%s" --register' %
                        (name, self.slot))
                self.vbm('storagectl "%s" --name "S" --add "sata" %s 3' %
                         (name, option))
                self.assertEqual(self.last_exit == 0, accepted)
                info = self.vm_info(name)
                self.assertEqual(info.get("storagecontrollerportcount0") == "3",
                                 accepted)

    def test_shared_folders(self):
        self.create_vm(disk=False)
        self.fails('sharedfolder add "tavri_test" --name "shared" --hostpath '
                   '"%s"' % self.shared, OBJECT_IN_USE, "already exists")
        self.fails('sharedfolder add "tavri_test" --name "scratch" --hostpath '
                   '"relative/dir"', INVALID_ARG, "is not absolute")
        self.fails('sharedfolder add "tavri_test" --name "scratch" --hostpath '
                   '"%s/none"' % self.slot, INVALID_ARG, "VERR_FILE_NOT_FOUND")
        self.ok('sharedfolder remove "tavri_test" --name "shared"')
        self.assertNotIn("SharedFolderNameMachineMapping1",
                         self.vm_info("tavri_test"))

    def test_bandwidth_groups(self):
        self.create_vm(disk=False)
        self.ok('bandwidthctl "tavri_test" add "tavri_test_net" --type network '
                '--limit 1024G ')
        self.fails('bandwidthctl "tavri_test" add "tavri_test_net" --type '
                   'network --limit 1K ', OBJECT_IN_USE, "already exists")
        self.ok('bandwidthctl "tavri_test" set "tavri_test_net" --limit 250K ')
        self.assertIn("Limit: 256000 bytes/sec",
                      self.ok('bandwidthctl "tavri_test" list'))
        self.fails('bandwidthctl "tavri_test" set "other" --limit 1K ',
                   NOT_FOUND, "Could not find a bandwidth group")
        self.scenario({"version": "4.1.0"})
        self.refused('bandwidthctl "tavri_test" list',
                     "Invalid command 'bandwidthctl'")


class Invocation(DoubleTest):

    def test_call_log_records_argv_as_received(self):
        self.vbm('modifyvm "no vm" --description "a \\"quoted\\" \\$x" ')
        self.vbm('--version')
        calls = self.calls()
        self.assertEqual(calls[0]["argv"], ["-q", "modifyvm", "no vm",
                                            "--description",
                                            'a "quoted" $x'])
        self.assertEqual(calls[1]["argv"], ["-q", "--version"])
        self.assertEqual(calls[0]["cwd"], self.slot)
        self.assertLessEqual(calls[0]["time"], calls[1]["time"])

    def test_utf8_paths_in_any_locale(self):
        slot = os.path.join(self.tmp, "José", "slot")
        os.makedirs(os.path.join(slot, "shared"))
        # The last case keeps Python from coercing the C locale to UTF-8,
        # so the process starts with an ASCII file system encoding.
        self.scenario({"guest": {"script": [
            {"at": 0.1, "write": "progress", "text": "0.5"}]}})
        for lc, extra in (("C", {}), ("C.UTF-8", {}), ("POSIX", {}),
                          ("C", {"PYTHONUTF8": "0",
                                 "PYTHONCOERCECLOCALE": "0"})):
            with self.subTest(lc=lc, env=extra):
                env = dict(self.env, LC_ALL=lc, LC_CTYPE=lc, LANG=lc,
                           **extra)
                name = "tavri_%s%d" % (lc.replace(".", "").replace("-", ""),
                                       len(extra))
                self.ok('createvm --name "%s" --basefolder "%s" --register' %
                        (name, slot), env=env)
                self.ok('sharedfolder add "%s" --name "shared" --hostpath '
                        '"%s/shared"' % (name, slot), env=env)
                cfg = os.path.join(slot, name, name + ".vbox")
                self.assertTrue(os.path.exists(cfg))
                info = self.ok('showvminfo "%s" --machinereadable ' % name,
                               env=env)
                self.assertIn('CfgFile="%s"' % cfg, info)
                self.ok('unregistervm "%s" ' % name, env=env)
                self.ok('registervm "%s" ' % cfg, env=env)
                if extra:
                    self.ok('startvm "%s" --type headless' % name, env=env)
                    self.wait_for(lambda: os.path.exists(
                        os.path.join(slot, "shared", "progress")), 5,
                        "guest write under a UTF-8 path")
                    self.ok('controlvm "%s" poweroff' % name, env=env)
                    with open(os.path.join(slot, name, "Logs",
                                           "VBox.log")) as f:
                        self.assertIn("Process ID: ", f.read())

    def test_many_concurrent_sessions_keep_one_consistent_state(self):
        # Each worker builds its own VM with several commands while the
        # others do the same on the same user home.
        script = (
            'n=$1; VBoxManage -q createvm --name "vm$n" --basefolder "$2" '
            '--register >/dev/null 2>&1 || exit 1; '
            'for m in 64 128 192 256; do VBoxManage -q modifyvm "vm$n" '
            '--memory $m 2>&1 || exit 1; done; '
            'VBoxManage -q storagectl "vm$n" --name "IDE" --add ide 2>&1 '
            '|| exit 1; VBoxManage -q bandwidthctl "vm$n" add "vm${n}_net" '
            '--type network --limit ${n}K 2>&1')
        workers = [subprocess.Popen(["sh", "-c", script, "sh", str(i),
                                     self.slot], env=self.env, cwd=self.slot,
                                    stdout=subprocess.PIPE)
                   for i in range(1, 9)]
        for w in workers:
            out, _ = w.communicate(timeout=60)
            self.assertEqual(w.returncode, 0, out)
            self.assertEqual(out, b"")
        listing = self.ok("list vms")
        for i in range(1, 9):
            self.assertIn('"vm%d"' % i, listing)
            info = self.vm_info("vm%d" % i)
            self.assertEqual(info["memory"], "256")
            self.assertEqual(info["storagecontrollername0"], "IDE")
            self.assertEqual(info["BandwidthGroup0"],
                             "vm%d_net,network,%dK" % (i, i))
        with open(self.paths.state) as f:
            self.assertEqual(len(json.load(f)["machines"]), 8)


if __name__ == "__main__":
    unittest.main()
