# SPDX-License-Identifier: LGPL-3.0-or-later
"""The snapshot sub-command: take, list, delete, restore."""

import time
import uuid as uuidlib

from . import machine as VM
from . import messages as M
from . import running
from . import scenario as S

NONE_TEXT = "This machine does not have any snapshots\n"
TAKEABLE = {"poweroff", "saved", "aborted", "running", "paused"}


def _transition(ctx, vm_uuid, during, seconds):
    """Holds a VM in a transitional state for a moment without holding the
    lock, as VirtualBox's progress objects do; returns the state before."""
    with ctx.locked() as lk:
        vm = lk.state["machines"][vm_uuid]
        before = vm["state"]
        if during and before == "running":
            VM.set_state(vm, during)
            lk.dirty = True
    _hold(ctx, seconds)
    return before


def _hold(ctx, seconds):
    """Sleeps for `seconds`, or less once the scenario in force asks for a
    shorter snapshot_seconds: a test holds a VM in a transitional state for
    as long as it needs to see it, then lets the command go on."""
    start = time.time()
    while True:
        left = start + seconds - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 0.1))
        try:
            seconds = min(seconds, float(
                S.load(ctx.paths).get("snapshot_seconds", seconds)))
        except S.ScenarioError:
            pass


def _restore_state(ctx, vm_uuid, during, before):
    with ctx.locked() as lk:
        vm = lk.state["machines"].get(vm_uuid)
        if vm is not None and vm["state"] == during:
            VM.set_state(vm, before)
            lk.dirty = True
        return vm


def cmd_snapshot(ctx, args):
    if len(args) < 2:
        raise ctx.syntax_error("Not enough parameters")
    ref, action, params = args[0], args[1], args[2:]
    delay = float(ctx.scen.get("snapshot_seconds", 0.2))
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref)
    if action == "take":
        return take(ctx, vm, params, delay)
    if action == "list":
        return list_snapshots(ctx, vm, params)
    if action == "delete":
        return delete(ctx, vm, params, delay)
    if action in ("restorecurrent", "restore"):
        return restore(ctx, vm, action, params)
    raise ctx.syntax_error("Invalid parameter '%s'" % action, 1)


def take(ctx, vm, params, delay):
    from .commands import getopts, last
    opts, pos = getopts(ctx, params, {"--description": 1, "--live": 0,
                                      "--uniquename": 1})
    if not pos:
        raise ctx.syntax_error("Missing snapshot name", 1)
    name = pos[0]
    if vm["state"] not in TAKEABLE:
        M.raise_api("Invalid machine state: %s" % VM.API_STATE.get(
            vm["state"], vm["state"]), M.INVALID_VM_STATE, "SessionMachine",
            "IMachine")
    before = _transition(ctx, vm["uuid"], "livesnapshotting", delay)
    runtime = running.read_runtime(ctx.paths, vm) if vm.get("run") else None
    new = str(uuidlib.uuid4())
    with ctx.locked() as lk:
        cur = lk.state["machines"].get(vm["uuid"])
        if cur is None:
            raise M.CommandError(M.not_found_block(vm["name"]))
        if cur["state"] == "livesnapshotting":
            VM.set_state(cur, before)
        st = cur["state"]
        if st in ("running", "paused"):
            guest_time = (runtime or {}).get("guest_time", 0.0)
        elif st == "saved":
            guest_time = cur.get("saved_guest_time") or 0.0
        else:
            guest_time = 0.0
        cur["snapshots"].append({
            "uuid": new, "name": name,
            "description": last(opts, "--description", ""),
            "parent": cur["current_snapshot"], "time": time.time(),
            "online": st in ("running", "paused", "saved"),
            "guest_time": guest_time})
        cur["current_snapshot"] = new
        lk.dirty = True
        lk.on_save.append(lambda: VM.export_vbox(cur))
    M.progress()
    ctx.out("Snapshot taken. UUID: %s\n" % new)
    return 0


def list_snapshots(ctx, vm, params):
    from .commands import getopts, has
    opts, pos = getopts(ctx, params, {"--details": 0, "--machinereadable": 0})
    if not vm["snapshots"]:
        ctx.out(NONE_TEXT)
        return 1
    out = ""
    if has(opts, "--machinereadable"):
        for line in VM.machine_readable(vm, {"media": {}},
                                        ctx.version).splitlines():
            if line.startswith(("SnapshotName", "SnapshotUUID",
                                "CurrentSnapshot", "SnapshotDescription")):
                out += line + "\n"
        ctx.out(out)
        return 0
    for depth, s, node in VM.snapshot_walk(vm):
        indent = "   " * (depth + 1)
        out += "%sName: %s (UUID: %s)%s\n" % (
            indent, s["name"], s["uuid"],
            " *" if s["uuid"] == vm["current_snapshot"] else "")
        if s["description"]:
            out += "%sDescription:\n%s%s\n" % (indent + "   ", indent + "   ",
                                               s["description"])
    ctx.out(out)
    return 0


def _snapshot_not_found(ref):
    if M.looks_like_uuid(ref):
        msg = "Could not find a snapshot with UUID {%s}" % ref.strip("{}")
    else:
        msg = "Could not find a snapshot named '%s'" % ref
    M.raise_api(msg, M.OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                ("FindSnapshot(Bstr(a->argv[2]).raw(), "
                 "pSnapshot.asOutParam())", 614, "VBoxManageSnapshot.cpp"))


def delete(ctx, vm, params, delay):
    if not params:
        raise ctx.syntax_error("Missing snapshot name", 1)
    snap = VM.find_snapshot(vm, params[0])
    if snap is None:
        _snapshot_not_found(params[0])
    kids = VM.snapshot_children(vm, snap["uuid"])
    if len(kids) > 1:
        M.raise_api("Snapshot '%s' of the machine '%s' has more than one "
                    "child snapshot (%d)" % (snap["name"], vm["name"],
                                             len(kids)),
                    M.INVALID_OBJECT_STATE, "SessionMachine", "IMachine")
    if vm["state"] not in TAKEABLE:
        M.raise_api("Invalid machine state: %s" % VM.API_STATE.get(
            vm["state"], vm["state"]), M.INVALID_VM_STATE, "SessionMachine",
            "IMachine")
    ctx.out("Deleting snapshot '%s' (%s)\n" % (snap["name"], snap["uuid"]))
    during = "deletingsnapshotlive"
    before = _transition(ctx, vm["uuid"], during, delay)
    with ctx.locked() as lk:
        cur = lk.state["machines"].get(vm["uuid"])
        if cur is None:
            raise M.CommandError(M.not_found_block(vm["name"]))
        if cur["state"] == during:
            VM.set_state(cur, before)
        target = VM.find_snapshot(cur, snap["uuid"])
        if target is not None:
            for s in cur["snapshots"]:
                if s["parent"] == target["uuid"]:
                    s["parent"] = target["parent"]
            if cur["current_snapshot"] == target["uuid"]:
                cur["current_snapshot"] = target["parent"]
            cur["snapshots"].remove(target)
            lk.dirty = True
            lk.on_save.append(lambda: VM.export_vbox(cur))
    M.progress()
    return 0


def restore(ctx, vm, action, params):
    if action == "restorecurrent":
        if not vm["current_snapshot"]:
            ctx.out(NONE_TEXT)
            return 1
        snap = VM.find_snapshot(vm, vm["current_snapshot"])
    else:
        if not params:
            raise ctx.syntax_error("Missing snapshot name", 1)
        snap = VM.find_snapshot(vm, params[0])
        if snap is None:
            _snapshot_not_found(params[0])
    ctx.out("Restoring snapshot '%s' (%s)\n" % (snap["name"], snap["uuid"]))
    if VM.is_locked(vm):
        M.raise_api("Cannot delete the current state of the running machine "
                    "(machine state: %s)" % VM.API_STATE.get(vm["state"],
                                                             vm["state"]),
                    M.INVALID_VM_STATE, "SessionMachine", "IMachine",
                    ("RestoreSnapshot(pSnapshot, progress.asOutParam())", 709,
                     "VBoxManageSnapshot.cpp"))
    with ctx.locked() as lk:
        cur = lk.state["machines"][vm["uuid"]]
        if VM.is_locked(cur):
            M.raise_api("Cannot delete the current state of the running "
                        "machine (machine state: %s)" % VM.API_STATE.get(
                            cur["state"], cur["state"]), M.INVALID_VM_STATE,
                        "SessionMachine", "IMachine")
        cur["current_snapshot"] = snap["uuid"]
        if snap["online"]:
            VM.set_state(cur, "saved")
            cur["saved_guest_time"] = snap["guest_time"]
        else:
            VM.set_state(cur, "poweroff")
            cur["saved_guest_time"] = None
        lk.dirty = True
        lk.on_save.append(lambda: VM.export_vbox(cur))
    M.progress()
    return 0
