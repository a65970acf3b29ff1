# SPDX-License-Identifier: LGPL-3.0-or-later
"""Sub-commands that start, control and inspect a running VM."""

import fnmatch
import os
import re
import select
import signal
import struct
import sys
import time
import uuid as uuidlib
import zlib

from . import machine as VM
from . import messages as M
from . import scenario as S
from . import store

READY_TIMEOUT = 30.0
EXIT_TIMEOUT = 10.0
ACK_TIMEOUT = 10.0


# --- the VM process ---------------------------------------------------------

def spawn_vm_process(home, vm_uuid, token):
    """Double-forks the VM process into its own session; returns the read
    end of the pipe on which it reports "ok <pid>" or "fail <why>"."""
    r, w = os.pipe()
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "vmprocess.py")
    argv = [sys.executable, "-X", "utf8", script, "--home", home, "--uuid",
            vm_uuid, "--token", token, "--ready-fd", str(w)]
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            os.closerange(3, w)
            os.closerange(w + 1, 4096)
            os.set_inheritable(w, True)
            os.execv(sys.executable, argv)
        finally:
            os._exit(127)
    os.close(w)
    os.waitpid(pid, 0)
    return r


def read_report(fd, timeout):
    end = time.time() + timeout
    data = b""
    try:
        while b"\n" not in data:
            left = end - time.time()
            if left <= 0:
                break
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(fd)
    return data.decode("utf-8", "surrogateescape").strip()


def wait_gone(pid, start_time, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if not store.process_alive(pid, start_time):
            return True
        time.sleep(0.02)
    return False


def kill_vm_process(run):
    pid = run.get("pid")
    if pid and store.process_alive(pid, run.get("starttime")):
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_gone(pid, run.get("starttime"), 2.0)


def read_runtime(paths, vm):
    data = store.read_json(paths.runtime_file(vm["uuid"]))
    run = vm.get("run") or {}
    if not data or data.get("token") != run.get("token"):
        return None
    return data


def wait_ack(paths, vm, seq):
    """Waits until the VM process has seen the change numbered seq."""
    run = vm.get("run") or {}
    end = time.time() + ACK_TIMEOUT
    while time.time() < end:
        data = store.read_json(paths.runtime_file(vm["uuid"])) or {}
        if data.get("token") == run.get("token") and \
                data.get("ack_seq", 0) >= seq:
            return True
        if not store.process_alive(run.get("pid"), run.get("starttime")):
            return False
        time.sleep(0.01)
    return False


def bump(vm):
    vm["run"]["seq"] = vm["run"].get("seq", 0) + 1
    return vm["run"]["seq"]


# --- startvm -------------------------------------------------------------------

def medium_problem(paths, state, vm):
    """Why an attached medium cannot be used, or None: VirtualBox checks
    every attachment when it powers the VM up."""
    from . import media
    for ctl in vm["storage"]:
        for att in ctl["attachments"]:
            if att["medium"]:
                problem = media.access_error(
                    paths, state["media"].get(att["medium"]) or {},
                    att["medium"])
                if problem:
                    return problem
    return None


def startvm_failure(vm, failure):
    name = vm["name"]
    if failure == "medium":
        return M.api_error(vm["run"]["medium_error"], M.FAILURE,
                           "MediumWrap", "IMedium", callee=False)
    if failure == "powerup":
        return M.api_error("The VM session was aborted", M.FAILURE,
                           "SessionMachine", "ISession", callee=False)
    if failure == "terminated":
        return M.api_error(
            "The virtual machine '%s' has terminated unexpectedly during "
            "startup with exit code 1 (0x1).  More details may be available "
            "in '%s'" % (name, os.path.join(VM.log_dir(vm),
                                            "VBoxHardening.log")),
            M.FAILURE, "MachineWrap", "IMachine", callee=False)
    from .vmprocess import FAILURE_TEXTS
    return M.api_error("%s (%s)" % (FAILURE_TEXTS.get(failure, failure),
                                    failure), M.FAILURE, "ConsoleWrap",
                       "IConsole", callee=False)


def cmd_startvm(ctx, args):
    from .commands import getopts, last, need_vm_arg
    opts, pos = getopts(ctx, args, {"--type": 1, "-E": 1, "--putenv": 1,
                                    "--password": 1, "--password-id": 1})
    ref = need_vm_arg(ctx, pos, "startvm")
    session = {"gui": "GUI/Qt", "sdl": "GUI/SDL", "headless": "headless",
               "separate": "headless"}.get(last(opts, "--type", "gui"))
    if session is None:
        raise ctx.syntax_error("Invalid session type '%s'" %
                               last(opts, "--type"), 1)
    token = uuidlib.uuid4().hex
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref)
        if VM.is_locked(vm):
            M.raise_api("The machine '%s' is already locked by a session (or "
                        "being locked or unlocked)" % vm["name"],
                        M.INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                        ("LaunchVMProcess(a->session, sessionType.raw(), "
                         "ComSafeArrayAsInParam(aBstrEnv), "
                         "progress.asOutParam())", 881, "VBoxManageMisc.cpp"),
                        svclog=ctx.svclog)
        prof = S.profile_for(ctx.scen, vm["name"])
        from_saved = vm["state"] == "saved"
        run = {"token": token, "session": session, "profile": prof,
               "seq": 0, "started": time.time(),
               "guest_time0": (vm.get("saved_guest_time") or 0.0)
               if from_saved else 0.0,
               "version": ".".join(str(x) for x in ctx.version.triple),
               "revision": ctx.version.revision}
        if ctx.scen.get("kernel_module_warning"):
            run["start_failure"] = "terminated"
        problem = medium_problem(ctx.paths, lk.state, vm)
        if problem:
            run["start_failure"] = "medium"
            run["medium_error"] = problem
        vm["run"] = run
        VM.set_state(vm, "restoring" if from_saved else "starting")
        lk.dirty = True
    ctx.out('Waiting for VM "%s" to power on...\n' % ref)
    fd = spawn_vm_process(ctx.paths.home, vm["uuid"], token)
    report = read_report(fd, READY_TIMEOUT)
    if report.startswith("ok "):
        ctx.out('VM "%s" has been successfully started.\n' % ref)
        return 0
    failure = report[5:] if report.startswith("fail ") else "powerup"
    with ctx.locked() as lk:
        cur = lk.state["machines"].get(vm["uuid"])
        if cur is not None and cur.get("run") and \
                cur["run"].get("token") == token:
            kill_vm_process(cur["run"])
            cur["run"] = None
            VM.set_state(cur, "saved" if from_saved else "poweroff")
            lk.dirty = True
    if failure.startswith("internal") or failure == "gone":
        failure = "powerup"
    raise M.CommandError(startvm_failure(vm, failure))


# --- controlvm ------------------------------------------------------------------

def is_hex_byte(text):
    return re.match(r"^[0-9a-fA-F]{2}$", text) is not None


def png_bytes(width, height, seed):
    """A small valid PNG: a colour gradient that differs per VM."""
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            row += bytes(((x * 4 + seed) % 256, (y * 5 + seed // 3) % 256,
                          (seed * 7) % 256))
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + \
            struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0,
                                       0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows))) +
            chunk(b"IEND", b""))


def cmd_controlvm(ctx, args):
    if len(args) < 2:
        raise ctx.syntax_error("Not enough parameters")
    ref, action, params = args[0], args[1], args[2:]
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref)
        VM.require_running(vm, ctx.version)
        st = vm["state"]
        seq = None
        wait = None
        if action == "pause":
            if st == "paused":
                M.raise_api("Already paused", M.INVALID_VM_STATE,
                            "ConsoleWrap", "IConsole",
                            ("Pause()", 373, "VBoxManageControlVM.cpp"),
                            svclog=ctx.svclog)
            if st != "running":
                M.raise_api("Invalid machine state: %s" % VM.API_STATE.get(
                    st, st), M.INVALID_VM_STATE, "ConsoleWrap", "IConsole",
                    svclog=ctx.svclog)
            VM.set_state(vm, "paused")
            seq = bump(vm)
        elif action == "resume":
            if st != "paused":
                M.raise_api("Cannot resume the machine as it is not paused "
                            "(machine state: %s)" % VM.API_STATE.get(st, st),
                            M.INVALID_VM_STATE, "ConsoleWrap", "IConsole",
                            ("Resume()", 383, "VBoxManageControlVM.cpp"),
                            svclog=ctx.svclog)
            VM.set_state(vm, "running")
            seq = bump(vm)
        elif action == "poweroff":
            VM.set_state(vm, "stopping")
            wait = "poweroff"
        elif action == "savestate":
            if st not in ("running", "paused"):
                raise M.CommandError(M.error_lines(
                    "Machine in invalid state %d -- %s." % (
                        8 if ctx.version.at_least(7, 0, 0) else 7,
                        VM.HUMAN_STATE.get(st, st))))
            VM.set_state(vm, "saving")
            wait = "saved"
        elif action == "acpipowerbutton":
            vm["run"]["acpi"] = True
            seq = bump(vm)
        elif re.match(r"^setlinkstate[1-8]$", action):
            if not params or params[0] not in ("on", "off"):
                raise ctx.syntax_error("Invalid link state '%s'" % (
                    params[0] if params else ""), 1)
            vm["settings"]["cableconnected" + action[12:]] = params[0]
            seq = bump(vm)
        elif action == "cpuexecutioncap":
            value = params[0] if params else ""
            try:
                n = int(value)
            except ValueError:
                raise M.CommandError(M.error_lines(
                    "Invalid ExecutionCap number '%s'." % value) +
                    M.api_error("Invalid CPU execution cap value: 0 (must be "
                                "in range [1, 100])", M.INVALID_ARG,
                                "SessionMachine", "IMachine"))
            if not 1 <= n <= 100:
                M.raise_api("Invalid CPU execution cap value: %d (must be in "
                            "range [1, 100])" % n, M.INVALID_ARG,
                            "SessionMachine", "IMachine", svclog=ctx.svclog)
            vm["settings"]["cpuexecutioncap"] = str(n)
            seq = bump(vm)
        elif action == "keyboardputscancode":
            if not params:
                raise ctx.syntax_error("Missing argument to "
                                       "'keyboardputscancode'", 1)
            for p in params:
                if not is_hex_byte(p):
                    prefix = "" if ctx.version.at_least(7, 0, 0) else \
                        "Error: "
                    raise M.CommandError(M.error_lines(
                        "%s'%s' is not a hex byte!" % (prefix, p)))
            vm["run"].setdefault("scancodes", []).extend(
                p.lower() for p in params)
        elif action == "screenshotpng":
            if not params:
                raise ctx.syntax_error("Missing argument to 'screenshotpng'",
                                       1)
            path = os.path.abspath(params[0])
            try:
                with open(path, "wb") as f:
                    f.write(png_bytes(64, 48, int(vm["uuid"][:2], 16)))
            except OSError as e:
                raise M.CommandError(M.error_lines(
                    "Failed to create file '%s' (%s)." % (params[0],
                                                          "VERR_FILE_NOT_FOUND"
                                                          if e.errno == 2 else
                                                          "VERR_ACCESS_DENIED"
                                                          )))
        elif re.match(r"^natpf[1-8]$", action):
            from .commands import add_natpf, delete_natpf
            if len(params) >= 2 and params[0] == "delete":
                delete_natpf(ctx, vm, params[1])
            elif params:
                add_natpf(ctx, vm, int(action[5:]), params[0])
            else:
                raise ctx.syntax_error("Missing argument to '%s'" % action, 1)
        elif action in ("vrde", "vrdeport"):
            if not params:
                raise ctx.syntax_error("Missing argument to '%s'" % action, 1)
            vm["settings"][action] = params[0]
        else:
            raise ctx.syntax_error("Invalid parameter '%s'" % action, 1)
        run = dict(vm["run"] or {})
        lk.dirty = True
        lk.on_save.append(lambda: VM.export_vbox(vm))
    if seq is not None:
        wait_ack(ctx.paths, vm, seq)
    if wait:
        finish_stop(ctx, vm, run, wait)
        M.progress()
    return 0


def finish_stop(ctx, vm, run, final):
    """Waits for the VM process to end after poweroff or savestate. The
    process records the final state itself, so that a VBoxManage killed
    meanwhile leaves no false crash; only a process that had to be killed
    gets its state recorded here."""
    if wait_gone(run.get("pid"), run.get("starttime"), EXIT_TIMEOUT):
        return
    kill_vm_process(run)
    data = store.read_json(ctx.paths.runtime_file(vm["uuid"])) or {}
    with ctx.locked() as lk:
        cur = lk.state["machines"].get(vm["uuid"])
        if cur is None or not cur.get("run") or \
                cur["run"].get("token") != run.get("token"):
            return
        if final == "saved":
            cur["saved_guest_time"] = data.get("guest_time", 0.0) \
                if data.get("token") == run.get("token") else 0.0
        else:
            cur["saved_guest_time"] = None
        cur["run"] = None
        VM.set_state(cur, final)
        lk.dirty = True
        lk.on_save.append(lambda: VM.export_vbox(cur))


# --- debugvm ---------------------------------------------------------------------

def counters(vm, runtime, version):
    """(name, value) of the network statistics the VM exposes."""
    out = []
    tx = int(runtime.get("tx", 0)) if runtime else 0
    rx = int(runtime.get("rx", 0)) if runtime else 0
    for n in range(1, 9):
        if vm["settings"].get("nic%d" % n, "none") in ("none", "null"):
            continue
        dev = {"82540EM": "e1000", "82543GC": "e1000", "82545EM": "e1000",
               "Am79C970A": "pcnet", "Am79C973": "pcnet",
               "virtio": "virtio-net"}.get(
            vm["settings"].get("nictype%d" % n, "82540EM"), "e1000")
        i = n - 1
        if version.at_least(6, 0, 0):
            base = "/Devices/%s#%d" % (dev, i)
        else:
            base = "/Devices/%s%d" % ({"e1000": "E1k", "pcnet": "PCNet",
                                       "virtio-net": "VNet"}[dev], i)
        t, r = (tx, rx) if n == 1 else (0, 0)
        out += [(base + "/ReceiveBytes", r), (base + "/TransmitBytes", t),
                ("/Public/NetAdapter/%d/BytesReceived" % i, r),
                ("/Public/NetAdapter/%d/BytesTransmitted" % i, t)]
    return out


def pattern_match(pattern, name):
    for alt in pattern.split("|"):
        if fnmatch.fnmatchcase(name, alt.replace("[", "[[]")):
            return True
    return False


def cmd_debugvm(ctx, args):
    if len(args) < 2:
        raise ctx.syntax_error("Not enough parameters")
    ref, action = args[0], args[1]
    if action != "statistics":
        raise ctx.syntax_error("Invalid sub-command '%s'" % action, 1)
    from .commands import getopts, last
    opts, pos = getopts(ctx, args[2:], {"--pattern": 1, "--reset": 0,
                                        "--descriptions": 0})
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref)
        VM.require_running(vm, ctx.version)
    runtime = read_runtime(ctx.paths, vm)
    pattern = last(opts, "--pattern", "*")
    lines = ['<?xml version="1.0" encoding="UTF-8" standalone="no"?>',
             "<Statistics>"]
    for name, value in counters(vm, runtime, ctx.version):
        if pattern_match(pattern, name):
            lines.append('<Counter c="%d" unit="bytes" name="%s"/>' %
                         (value, name))
    lines.append("</Statistics>")
    ctx.out("\n".join(lines) + "\n\n")
    return 0
