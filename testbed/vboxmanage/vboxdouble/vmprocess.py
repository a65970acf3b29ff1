# SPDX-License-Identifier: LGPL-3.0-or-later
"""The VM process: what VBoxHeadless is to a real VM.

startvm double-forks this program into its own session. Its pid is the
"Process ID: " of Logs/VBox.log; it forks one child that burns a little CPU
(the guest's work), so the VM's process tree has real CPU time. It follows
the VM's state in the user home (pause stops the child, poweroff and
savestate end the process), runs the guest script of its scenario, and
writes a runtime file with the guest clock and network counters.

It ends when powered off, when its VM or token is no longer in the state,
when the user home's state dir or the VM folder disappears, or after its
maximum lifetime, so that a test can never leak it.
"""

import argparse
import ctypes
import mmap
import os
import signal
import struct
import sys
import time

HERE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from vboxdouble import guest  # noqa: E402
from vboxdouble import machine as VM  # noqa: E402
from vboxdouble import store  # noqa: E402

TICK = 0.05
RUNTIME_EVERY = 0.2
BURN_PERIOD = 0.02

FAILURE_TEXTS = {
    "VERR_VMX_MSR_ALL_VMX_DISABLED":
        "VT-x is disabled in the BIOS for all CPU modes",
    "VERR_VMX_MSR_VMX_DISABLED": "VT-x is disabled in the BIOS",
    "VERR_VMX_MSR_LOCKED_OR_DISABLED":
        "VT-x features locked or unavailable in MSR",
    "VERR_VMX_MSR_VMXON_DISABLED": "VT-x is disabled in the BIOS",
    "VERR_VMX_MSR_SMX_VMXON_DISABLED":
        "VT-x is disabled in the BIOS for SMX mode",
    "VERR_VMX_MSR_LOCKING_FAILED": "Failed to lock VT-x features in MSR",
    "VERR_VMX_NO_VMX": "VT-x is not available",
    "VERR_VMX_IN_VMX_ROOT_MODE": "VT-x is being used by another hypervisor",
    "VERR_SVM_NO_SVM": "AMD-V is not available",
    "VERR_SVM_DISABLED": "AMD-V is disabled in the BIOS (or by the host OS)",
    "VERR_SVM_IN_USE": "AMD-V is being used by another hypervisor",
    "VERR_NO_MEMORY": "Failed to allocate memory",
    "VERR_EM_NO_MEMORY": "Unable to allocate and lock memory. The virtual "
                         "machine will be paused. Please close applications "
                         "to free up memory or close the VM",
    "VERR_NO_LOW_MEMORY": "Failed to allocate low memory",
}


class VMLog:
    """Logs/VBox.log: every line starts with the time since the process
    started, HH:MM:SS.uuuuuu."""

    def __init__(self, log_dir, t0):
        self.t0 = t0
        os.makedirs(log_dir, exist_ok=True)
        path = os.path.join(log_dir, "VBox.log")
        for i in (2, 1, 0):
            src = path + (".%d" % i if i else "")
            if os.path.exists(src):
                os.replace(src, path + ".%d" % (i + 1))
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                          0o644)

    def stamp(self):
        d = max(0.0, time.monotonic() - self.t0)
        us = int(d * 1e6)
        return "%02d:%02d:%02d.%06d" % (us // 3600000000,
                                        us // 60000000 % 60,
                                        us // 1000000 % 60, us % 1000000)

    def line(self, text):
        data = "".join("%s %s\n" % (self.stamp(), t)
                       for t in str(text).split("\n"))
        try:
            os.write(self.fd, data.encode("utf-8", "surrogateescape"))
        except OSError:
            pass


def set_parent_death_signal():
    """The burner dies with the VM process, even while stopped."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def burner(shared, parent):
    """Burns the shared duty cycle of one CPU until the parent is gone."""
    set_parent_death_signal()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    x = 0
    while os.getppid() == parent:
        duty = struct.unpack_from("d", shared, 0)[0]
        start = time.monotonic()
        busy = BURN_PERIOD * max(0.0, min(1.0, duty))
        while time.monotonic() - start < busy:
            for i in range(200):
                x = (x * 31 + i) % 1000003
        rest = BURN_PERIOD - (time.monotonic() - start)
        if rest > 0:
            time.sleep(rest)
    os._exit(0)


class VMProcess:

    def __init__(self, home, vm_uuid, token, ready_fd):
        self.paths = store.Paths(home)
        self.uuid = vm_uuid
        self.token = token
        self.ready_fd = ready_fd
        self.t0 = time.monotonic()
        self.child = None
        self.paused = False
        self.stuck = False
        self.stat_key = None
        self.vm = None
        self.tx = 0.0
        self.rx = 0.0
        self.last_runtime = 0.0
        self.ack = 0
        self.acpi_at = None

    # --- reporting to startvm -------------------------------------------------

    def report(self, text):
        if self.ready_fd is None:
            return
        try:
            os.write(self.ready_fd, (text + "\n").encode("utf-8",
                                                         "surrogateescape"))
            os.close(self.ready_fd)
        except OSError:
            pass
        self.ready_fd = None

    # --- state ------------------------------------------------------------------

    def reload(self, force=False):
        """Re-reads the VM's record when the state file changed; False when
        this process no longer belongs to the VM."""
        try:
            st = os.stat(self.paths.state)
        except OSError:
            return False
        key = (st.st_ino, st.st_mtime_ns, st.st_size)
        if key == self.stat_key and not force:
            return True
        state = store.peek_state(self.paths)
        if state is None:
            return True  # being replaced; try again next tick
        self.stat_key = key
        vm = state.get("machines", {}).get(self.uuid)
        if vm is None or not vm.get("run") or \
                vm["run"].get("token") != self.token:
            return False
        self.vm = vm
        return True

    def update_state(self, new_state, clear_run=False, **fields):
        """Records a state of this VM (when the VM is still ours); fields
        are set in its record too."""
        with store.Locked(self.paths) as lk:
            vm = lk.state["machines"].get(self.uuid)
            if vm is None or not vm.get("run") or \
                    vm["run"].get("token") != self.token:
                return False
            if new_state == "powered down":
                new_state = "saved" if vm["state"] == "restoring" \
                    else "poweroff"
            VM.set_state(vm, new_state)
            vm.update(fields)
            if clear_run:
                vm["run"] = None
            lk.dirty = True
            lk.on_save.append(lambda: VM.export_vbox(vm))
        return True

    def write_runtime(self, guest_time):
        data = {"token": self.token, "pid": os.getpid(),
                "guest_time": guest_time, "tx": int(self.tx),
                "rx": int(self.rx), "ack_seq": self.ack,
                "paused": self.paused, "updated": time.time()}
        try:
            store.write_json_atomic(self.paths.runtime_file(self.uuid), data)
        except OSError:
            pass
        self.last_runtime = time.monotonic()

    # --- the child ---------------------------------------------------------------

    def start_child(self, duty):
        self.shared = mmap.mmap(-1, 8)
        struct.pack_into("d", self.shared, 0, duty)
        me = os.getpid()
        pid = os.fork()
        if pid == 0:
            try:
                burner(self.shared, me)
            finally:
                os._exit(0)
        self.child = pid

    def set_duty(self, duty):
        struct.pack_into("d", self.shared, 0, duty)

    def signal_child(self, sig):
        if self.child:
            try:
                os.kill(self.child, sig)
            except OSError:
                pass

    def end(self, code=0):
        self.signal_child(signal.SIGKILL)
        if self.child:
            try:
                os.waitpid(self.child, 0)
            except OSError:
                pass
        os._exit(code)

    # --- life ----------------------------------------------------------------------

    def run(self):
        if not self.reload(force=True):
            self.report("fail gone")
            self.end(1)
        vm = self.vm
        run = vm["run"]
        prof = run.get("profile") or {}
        self.log = VMLog(VM.log_dir(vm), self.t0)
        self.header(run, prof)
        failure = run.get("start_failure") or prof.get("start_failure")
        if failure:
            self.fail_start(vm, str(failure))
        self.cap = int(vm["settings"].get("cpuexecutioncap", "100"))
        self.duty = float(prof.get("cpu_duty", 0.1))
        self.start_child(self.duty * self.cap / 100.0)
        try:
            with store.Locked(self.paths) as lk:
                cur = lk.state["machines"].get(self.uuid)
                if cur is None or not cur.get("run") or \
                        cur["run"].get("token") != self.token or \
                        cur["state"] not in ("starting", "restoring"):
                    raise LookupError  # powered off while starting
                VM.set_state(cur, "running")
                cur["run"].update({"pid": os.getpid(),
                                   "starttime": store.process_start_time(
                                       os.getpid()),
                                   "burner": self.child})
                lk.dirty = True
        except LookupError:
            self.report("fail gone")
            self.end(1)
        self.log.line("Changing the VM state from 'POWERING_ON' to 'RUNNING'")
        self.log.line("Console: Machine state changed to 'Running'")
        self.script = guest.Script(self, prof, run.get("guest_time0") or 0.0)
        self.write_runtime(self.script.guest_time)
        self.report("ok %d" % os.getpid())
        self.loop(prof)

    def header(self, run, prof):
        log = self.log
        version = run.get("version", "6.1.50")
        rev = run.get("revision", "161033")
        log.line("VirtualBox VM %s r%s linux.amd64 (Jan 15 2024 15:51:48) "
                 "release log" % (version, rev))
        log.line("Log opened %s" % time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z",
                                                 time.gmtime()))
        log.line("Build Type: release")
        log.line("OS Product: Linux")
        log.line("OS Release: %s" % os.uname().release)
        log.line("Executable: /usr/lib/virtualbox/VBoxHeadless")
        if not prof.get("omit_process_id"):
            log.line("Process ID: %d" % os.getpid())
        log.line("Package type: LINUX_64BITS_GENERIC")
        log.line("VM: Name: %s" % self.vm["name"])
        log.line("Changing the VM state from 'CREATING' to 'CREATED'")
        log.line("Changing the VM state from 'CREATED' to 'POWERING_ON'")

    def fail_start(self, vm, failure):
        log = self.log
        if failure == "medium":
            log.line("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={"
                     "4afe423b-43e0-e9d0-82e8-ceb307940dda} aComponent="
                     "{MediumWrap} aText={%s}, preserve=false "
                     "aResultDetail=0" %
                     vm["run"]["medium_error"].replace("\n", " "))
            log.line("Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE "
                     "(0X80004005))")
        elif failure in ("terminated", "powerup"):
            log.line("Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL "
                     "(0X80004005))")
        else:
            text = FAILURE_TEXTS.get(failure, failure)
            log.line("VMSetError: /build/src/VBox/VMM/VMMR3/HM.cpp(1182) int "
                     "HMR3InitFinalizeR0(PVM); rc=%s" % failure)
            log.line("VMSetError: %s" % text)
            log.line("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={"
                     "872da645-4a9b-1727-bee2-5585105b9eed} aComponent="
                     "{ConsoleWrap} aText={%s (%s)}, preserve=false "
                     "aResultDetail=-4028" % (text, failure))
            log.line("Console: Machine state changed to 'PoweredOff'")
            log.line("Power up failed (vrc=%s, rc=NS_ERROR_FAILURE "
                     "(0X80004005))" % failure)
        # A saved state that fails to restore stays saved.
        self.update_state("powered down", clear_run=True)
        self.report("fail " + failure)
        self.end(1)

    def loop(self, prof):
        lifetime = float(prof.get("max_lifetime", 900))
        vm_dir = VM.folder(self.vm)
        last = time.monotonic()
        while True:
            time.sleep(TICK)
            now = time.monotonic()
            dt = min(now - last, 0.5)
            last = now
            if now - self.t0 > lifetime:
                self.log.line("VBoxDouble: maximum lifetime of %gs reached, "
                              "terminating" % lifetime)
                self.end(2)
            if not os.path.isdir(self.paths.dir) or not os.path.isdir(vm_dir):
                self.end(2)
            if not self.reload():
                self.end(0)
            self.follow_state()
            if not self.paused and not self.stuck:
                self.script.advance(dt)
                self.count_network(dt)
                if self.acpi_at is not None and \
                        self.script.guest_time >= self.acpi_at:
                    self.guest_poweroff("ACPI power button")
            if time.monotonic() - self.last_runtime >= RUNTIME_EVERY:
                self.write_runtime(self.script.guest_time)

    def follow_state(self):
        vm = self.vm
        st = vm["state"]
        run = vm["run"]
        if st in ("paused", "deletingsnapshotlivepaused") and not self.paused:
            self.signal_child(signal.SIGSTOP)
            self.paused = True
            self.log.line("Changing the VM state from 'RUNNING' to "
                          "'SUSPENDING'")
            self.log.line("Changing the VM state from 'SUSPENDING' to "
                          "'SUSPENDED'")
            self.log.line("Console: Machine state changed to 'Paused'")
        elif st in ("running", "livesnapshotting", "deletingsnapshotlive") \
                and self.paused:
            self.signal_child(signal.SIGCONT)
            self.paused = False
            self.log.line("Changing the VM state from 'SUSPENDED' to "
                          "'RESUMING'")
            self.log.line("Changing the VM state from 'RESUMING' to "
                          "'RUNNING'")
            self.log.line("Console: Machine state changed to 'Running'")
        elif st == "stopping":
            self.log.line("Changing the VM state from 'RUNNING' to "
                          "'POWERING_OFF'")
            self.log.line("Changing the VM state from 'POWERING_OFF' to 'OFF'")
            self.log.line("Console: Machine state changed to 'PoweredOff'")
            self.write_runtime(self.script.guest_time)
            self.update_state("poweroff", clear_run=True,
                              saved_guest_time=None)
            self.end(0)
        elif st == "saving":
            self.log.line("Changing the VM state from 'RUNNING' to 'SAVING'")
            self.log.line("SSM: Successfully saved the VM state")
            self.log.line("Changing the VM state from 'SAVING' to 'OFF'")
            self.log.line("Console: Machine state changed to 'Saved'")
            self.write_runtime(self.script.guest_time)
            self.update_state("saved", clear_run=True,
                              saved_guest_time=self.script.guest_time)
            self.end(0)
        elif st in ("poweroff", "saved", "aborted"):
            self.end(0)
        cap = int(vm["settings"].get("cpuexecutioncap", "100"))
        if cap != self.cap:
            self.cap = cap
            self.set_duty(self.duty * cap / 100.0)
        if run.get("acpi") and self.acpi_at is None:
            self.log.line("VMMDev: Guest Log: ACPI power button pressed")
            if not self.script.profile.get("ignore_acpi"):
                self.acpi_at = self.script.guest_time + 0.2
        seq = run.get("seq", 0)
        if seq != self.ack:
            self.ack = seq
            self.write_runtime(self.script.guest_time)

    def network_limit(self):
        """Bytes per second allowed by the bandwidth group bound to the
        first adapter, or None."""
        vm = self.vm
        group = vm["settings"].get("nicbandwidthgroup1")
        for g in vm["bwgroups"]:
            if g["name"] == group:
                return g["limit"]
        return None

    def count_network(self, dt):
        st = self.vm["settings"]
        if st.get("nic1", "none") in ("none", "null") or \
                st.get("cableconnected1") != "on":
            return
        net = self.script.network
        tx = float(net.get("tx_per_sec", 0))
        rx = float(net.get("rx_per_sec", 0))
        limit = self.network_limit()
        if limit is not None:
            tx = min(tx, limit)
            rx = min(rx, limit)
        self.tx += tx * dt
        self.rx += rx * dt

    # --- what the guest can do to the VM -----------------------------------------

    def guest_poweroff(self, why):
        store.append_event(self.paths, self.vm["name"], "poweroff")
        self.log.line("VMMDev: Guest Log: %s: powering off" % why)
        self.log.line("Changing the VM state from 'RUNNING' to "
                      "'POWERING_OFF'")
        self.log.line("Console: Machine state changed to 'PoweredOff'")
        self.write_runtime(self.script.guest_time)
        self.update_state("poweroff", clear_run=True)
        self.end(0)

    def crash(self, how):
        store.append_event(self.paths, self.vm["name"], "crash " + how)
        if how == "gurumeditation":
            self.log.line("!!\n!!\n!!         VCPU0: Guru Meditation -2701 "
                          "(VERR_TRPM_PANIC)\n!!\n!!")
            self.log.line("Changing the VM state from 'RUNNING' to "
                          "'GURU_MEDITATION'")
            self.log.line("Console: Machine state changed to 'Stuck'")
            self.signal_child(signal.SIGKILL)
            self.stuck = True
            self.update_state("gurumeditation")
            return
        # The process just dies; VirtualBox finds the VM aborted.
        self.signal_child(signal.SIGKILL)
        os.kill(os.getpid(), signal.SIGKILL)

    def service_gone(self, error):
        """VirtualBox's service goes away: from now on every command fails
        with `error`, and the VM's front end, which cannot go on without
        the service, logs so and powers the VM down."""
        store.append_event(self.paths, self.vm["name"], "service gone")
        with store.Locked(self.paths) as lk:
            lk.state["service_gone"] = error
            lk.dirty = True
        self.log.line("VBoxHeadless: VBoxSVC became unavailable, exiting.")
        self.log.line("Changing the VM state from 'RUNNING' to "
                      "'POWERING_OFF'")
        self.log.line("Changing the VM state from 'POWERING_OFF' to 'OFF'")
        self.end(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--home", required=True)
    ap.add_argument("--uuid", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--ready-fd", type=int)
    a = ap.parse_args()
    try:
        os.setpgid(0, 0)
    except OSError:
        pass
    signal.signal(signal.SIGTERM, lambda *_: proc.end(3))
    proc = VMProcess(a.home, a.uuid, a.token, a.ready_fd)
    try:
        proc.run()
    except Exception as e:  # never leave the burner behind
        proc.report("fail internal %s" % e)
        try:
            with open(os.path.join(proc.paths.dir, "vmprocess-errors.log"),
                      "a") as f:
                import traceback
                f.write("%s %s\n%s\n" % (time.ctime(), a.uuid,
                                         traceback.format_exc()))
        except OSError:
            pass
        proc.end(4)


if __name__ == "__main__":
    main()
