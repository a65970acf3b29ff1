# SPDX-License-Identifier: LGPL-3.0-or-later
"""VM records: creation, look-up, machine files, states and snapshots."""

import json
import os
import time
import uuid as uuidlib
import xml.etree.ElementTree as ET

from . import messages as M
from . import store

# States in which a VM process (a session) exists.
ACTIVE = {"starting", "running", "paused", "stopping", "saving", "restoring",
          "livesnapshotting", "onlinesnapshotting", "snapshotting",
          "deletingsnapshotlive", "deletingsnapshotlivepaused",
          "gurumeditation"}
# States owned for a moment by a VBoxManage command that waits for the VM
# process; a process that is gone then is not yet a crash.
TRANSITIONAL = {"starting", "stopping", "saving", "restoring"}
TRANSITION_GRACE = 30.0

API_STATE = {"poweroff": "PoweredOff", "saved": "Saved", "aborted": "Aborted",
             "running": "Running", "paused": "Paused",
             "gurumeditation": "GuruMeditation", "starting": "Starting",
             "stopping": "Stopping", "saving": "Saving",
             "restoring": "Restoring",
             "livesnapshotting": "LiveSnapshotting",
             "deletingsnapshotlive": "DeletingSnapshotOnline",
             "deletingsnapshotlivepaused": "DeletingSnapshotPaused"}

DEFAULT_SETTINGS = {
    "memory": "128", "vram": "8", "cpus": "1", "cpuexecutioncap": "100",
    "acpi": "on", "ioapic": "on", "hwvirtex": "on", "pae": "off",
    "boot1": "floppy", "boot2": "dvd", "boot3": "disk", "boot4": "none",
    "nic1": "nat", "nictype1": "82540EM", "cableconnected1": "on",
    "natdnsproxy1": "off", "nicspeed1": "0", "usb": "off", "uart1": "off",
    "uart2": "off", "audio": "none", "clipboard": "disabled",
    "draganddrop": "disabled", "vrde": "off", "vrdeport": "3389",
    "vrdeaddress": "", "vrdeauthtype": "null", "vrdeextpack": "default",
    "vrdeauthlibrary": "default",
}
for _n in range(2, 9):
    DEFAULT_SETTINGS["nic%d" % _n] = "none"


def safe_file_name(name):
    """The folder and file name VirtualBox derives from a VM name."""
    out = []
    for c in name:
        if c.isalnum() or c in " ()-._" or ord(c) >= 0xA0:
            out.append(c)
        else:
            out.append("_")
    if out and out[0] in ".-":
        out[0] = "_"
    if out and out[-1] == ".":
        out[-1] = "_"
    return "".join(out)


def new_vm(name, folder, ostype, vm_uuid=None):
    cfg = os.path.join(folder, safe_file_name(name) + ".vbox")
    return {
        "uuid": vm_uuid or str(uuidlib.uuid4()), "name": name,
        "ostype": ostype or "Other", "cfgfile": cfg, "description": "",
        "settings": dict(DEFAULT_SETTINGS), "storage": [],
        "sharedfolders": [], "bwgroups": [], "natpf": [],
        "state": "poweroff", "state_since": time.time(),
        "snapshots": [], "current_snapshot": None, "saved_guest_time": None,
        "run": None,
    }


def folder(vm):
    return os.path.dirname(vm["cfgfile"])


def log_dir(vm):
    return os.path.join(folder(vm), "Logs")


def accessible(vm):
    """A VM whose machine file is gone (its folder deleted) is inaccessible,
    as VirtualBox finds it: known by its UUID only, with no name."""
    return os.path.isfile(vm["cfgfile"])


def find(state, ref):
    """The registered VM named ref (a name or a UUID), or None. An
    inaccessible VM has no name: only its UUID finds it."""
    if ref is None:
        return None
    u = ref.strip("{}").lower()
    if u in state["machines"]:
        return state["machines"][u]
    for vm in state["machines"].values():
        if vm["name"] == ref and accessible(vm):
            return vm
    return None


def require(state, ref, inaccessible_ok=False):
    """The VM ref names; an inaccessible one only where the command can act
    on it (showvminfo, unregistervm)."""
    vm = find(state, ref)
    if vm is None:
        raise M.CommandError(M.not_found_block(ref))
    if not inaccessible_ok and not accessible(vm):
        M.raise_api("The object functionality is limited", M.ACCESS_DENIED,
                    "MachineWrap", "IMachine")
    return vm


def set_state(vm, st):
    if vm["state"] != st:
        vm["state"] = st
        vm["state_since"] = time.time()


def refresh(state):
    """Marks VMs whose process died as aborted; True when anything changed."""
    changed = False
    now = time.time()
    for vm in state["machines"].values():
        if vm["state"] not in ACTIVE:
            continue
        run = vm.get("run") or {}
        if store.process_alive(run.get("pid"), run.get("starttime")):
            continue
        if vm["state"] in TRANSITIONAL and \
                now - vm["state_since"] < TRANSITION_GRACE:
            continue
        set_state(vm, "aborted")
        vm["run"] = None
        changed = True
    return changed


def is_locked(vm):
    return vm["state"] in ACTIVE


def require_unlocked(vm, svclog=None):
    """Settings changes need the VM's write lock, held by a running VM."""
    if is_locked(vm):
        M.raise_api("The machine '%s' is already locked for a session (or "
                    "being unlocked)" % vm["name"], M.INVALID_OBJECT_STATE,
                    "MachineWrap", "IMachine",
                    ("LockMachine(a->session, LockType_Write)", 640,
                     "VBoxManageModifyVM.cpp"), svclog=svclog)


def require_running(vm, version):
    if vm["state"] not in ACTIVE:
        end = "." if version.at_least(7, 0, 0) else ""
        raise M.CommandError(M.error_lines(
            "Machine '%s' is not currently running%s" % (vm["name"], end)))


# --- machine files ----------------------------------------------------------

PERSISTED_STATES = {"poweroff", "saved", "aborted"}


def export_vbox(vm):
    """Writes the VM's machine file, as VirtualBox keeps it up to date."""
    cfg = dict(vm)
    cfg.pop("run", None)
    if cfg["state"] not in PERSISTED_STATES:
        cfg["state"] = "poweroff"
    root = ET.Element("VirtualBox", {"xmlns": "http://www.virtualbox.org/",
                                     "version": "1.16-linux"})
    attrs = {"uuid": "{%s}" % vm["uuid"], "name": vm["name"],
             "OSType": vm["ostype"], "snapshotFolder": "Snapshots"}
    if vm["current_snapshot"]:
        attrs["currentSnapshot"] = "{%s}" % vm["current_snapshot"]
    mach = ET.SubElement(root, "Machine", attrs)
    if vm["description"]:
        ET.SubElement(mach, "Description").text = vm["description"]
    extra = ET.SubElement(mach, "ExtraData")
    ET.SubElement(extra, "ExtraDataItem", {
        "name": "VBoxDouble/Config", "value": json.dumps(cfg,
                                                         sort_keys=True)})
    if not os.path.isdir(folder(vm)):
        return  # folder deleted: the VM is inaccessible, not recreated
    tmp = vm["cfgfile"] + "-tmp"
    ET.ElementTree(root).write(tmp, encoding="UTF-8", xml_declaration=True)
    os.replace(tmp, vm["cfgfile"])


def import_vbox(path):
    """The VM record kept in a machine file; raises CommandError."""
    try:
        tree = ET.parse(path)
    except FileNotFoundError:
        M.raise_api(
            "Runtime error opening '%s' for reading: -102 (File not found.).\n"
            "/build/src/VBox/Main/src-server/MachineImpl.cpp[754] "
            "(nsresult Machine::i_registeredInit())" % path, M.FAILURE,
            "MachineWrap", "IMachine",
            ("OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 91,
             "VBoxManageMisc.cpp"))
    except (OSError, ET.ParseError) as e:
        M.raise_api("Error in %s -- %s" % (path, e), M.XML_ERROR,
                    "MachineWrap", "IMachine")
    mach = tree.getroot().find("{http://www.virtualbox.org/}Machine")
    if mach is None:
        mach = tree.getroot().find("Machine")
    item = None
    if mach is not None:
        for el in mach.iter():
            if el.tag.endswith("ExtraDataItem") and \
                    el.get("name") == "VBoxDouble/Config":
                item = el.get("value")
    if item is None:
        M.raise_api("Error in %s -- not a machine file of this VirtualBox" %
                    path, M.XML_ERROR, "MachineWrap", "IMachine")
    vm = json.loads(item)
    vm["cfgfile"] = path
    vm["run"] = None
    vm["state_since"] = time.time()
    return vm


# --- snapshots ---------------------------------------------------------------

def snapshot_children(vm, parent):
    kids = [s for s in vm["snapshots"] if s["parent"] == parent]
    return sorted(kids, key=lambda s: s["time"])


def snapshot_walk(vm):
    """(depth, snapshot, node path) in depth-first order; node path is the
    list of child indices used by the machine-readable keys."""
    out = []

    def walk(parent, depth, path):
        for i, s in enumerate(snapshot_children(vm, parent)):
            node = path + ([i + 1] if depth else [])
            out.append((depth, s, node))
            walk(s["uuid"], depth + 1, node)

    walk(None, 0, [])
    return out


def find_snapshot(vm, ref):
    u = ref.strip("{}").lower()
    for s in vm["snapshots"]:
        if s["uuid"] == u:
            return s
    for s in vm["snapshots"]:
        if s["name"] == ref:
            return s
    return None


# --- showvminfo ---------------------------------------------------------------

def _q(value):
    return '"%s"' % str(value).replace("\\", "\\\\").replace('"', '\\"')


def _key(k):
    return k if all(c.isalnum() or c in "_()" for c in k) else _q(k)


def machine_readable(vm, state, version):
    if not accessible(vm):
        return 'name="<inaccessible>"\nUUID="%s"\n' % vm["uuid"]
    lines = []

    def put(k, v, bare=False, bare_key=False):
        lines.append("%s=%s" % (k if bare_key else _key(k),
                                v if bare else _q(v)))

    put("name", vm["name"])
    put("groups", "/")
    put("ostype", vm["ostype"])
    put("UUID", vm["uuid"])
    put("CfgFile", vm["cfgfile"])
    put("SnapFldr", os.path.join(folder(vm), "Snapshots"))
    put("LogFldr", log_dir(vm))
    put("hardwareuuid", vm["uuid"])
    if vm["description"]:
        put("description", vm["description"])
    st = vm["settings"]
    for k in sorted(st):
        put(k, st[k], bare=k in ("memory", "vram", "cpus", "cpuexecutioncap"))
    for i, ctl in enumerate(vm["storage"]):
        put("storagecontrollername%d" % i, ctl["name"])
        put("storagecontrollertype%d" % i, ctl["controller"])
        put("storagecontrollerinstance%d" % i, "0")
        put("storagecontrollermaxportcount%d" % i, str(ctl["maxports"]))
        put("storagecontrollerportcount%d" % i, str(ctl["portcount"]))
        put("storagecontrollerbootable%d" % i, "on")
    for ctl in vm["storage"]:
        for att in sorted(ctl["attachments"],
                          key=lambda a: (a["port"], a["device"])):
            key = "%s-%d-%d" % (ctl["name"], att["port"], att["device"])
            put(key, att["medium"] or "emptydrive")
            entry = state["media"].get(att["medium"])
            if entry:
                put("%s-ImageUUID-%d-%d" % (ctl["name"], att["port"],
                                            att["device"]), entry["uuid"])
    for i, rule in enumerate(vm["natpf"]):
        put("Forwarding(%d)" % i, rule)
    for i, sf in enumerate(vm["sharedfolders"]):
        put("SharedFolderNameMachineMapping%d" % (i + 1), sf["name"])
        put("SharedFolderPathMachineMapping%d" % (i + 1), sf["hostpath"])
    for i, bw in enumerate(vm["bwgroups"]):
        put("BandwidthGroup%d" % i, "%s,%s,%s" % (bw["name"], bw["type"],
                                                  bw["limit_text"]))
    put("VMState", vm["state"])
    put("VMStateChangeTime",
        time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(vm["state_since"])) +
        ".%03d000000" % int((vm["state_since"] % 1) * 1000))
    if vm["state"] == "saved":
        put("VMStateFile", os.path.join(folder(vm), "Snapshots",
                                        "%s.sav" % vm["uuid"]))
    if vm["state"] in ACTIVE and vm.get("run"):
        put("SessionName", vm["run"].get("session", "headless"))
    put("GuestAdditionsRunLevel", "0", bare=True)
    walk = snapshot_walk(vm)
    for depth, s, node in walk:
        # VirtualBox writes the snapshot keys unquoted, dashes and all.
        suffix = "".join("-%d" % n for n in node)
        put("SnapshotName" + suffix, s["name"], bare_key=True)
        put("SnapshotUUID" + suffix, s["uuid"], bare_key=True)
        if s["description"]:
            put("SnapshotDescription" + suffix, s["description"],
                bare_key=True)
        if s["uuid"] == vm["current_snapshot"]:
            put("CurrentSnapshotName", s["name"])
            put("CurrentSnapshotUUID", s["uuid"])
            put("CurrentSnapshotNode", "SnapshotName" + suffix)
    return "\n".join(lines) + "\n"


HUMAN_STATE = {"poweroff": "powered off", "gurumeditation": "guru meditation",
               "livesnapshotting": "live snapshotting",
               "deletingsnapshotlive": "deleting snapshot live",
               "deletingsnapshotlivepaused":
               "deleting snapshot live paused"}


def human_readable(vm, state):
    if not accessible(vm):
        return "%-28s%s\n%-28s%s\n%-28s%s\n" % (
            "Name:", "<inaccessible!>", "UUID:", vm["uuid"], "Config file:",
            vm["cfgfile"])
    since = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(vm["state_since"]))
    rows = [("Name:", vm["name"]), ("Groups:", "/"),
            ("Guest OS:", vm["ostype"]), ("UUID:", vm["uuid"]),
            ("Config file:", vm["cfgfile"]),
            ("Snapshot folder:", os.path.join(folder(vm), "Snapshots")),
            ("Log folder:", log_dir(vm)),
            ("Memory size:", vm["settings"]["memory"] + "MB"),
            ("Number of CPUs:", vm["settings"]["cpus"]),
            ("State:", "%s (since %s.000000000)" % (
                HUMAN_STATE.get(vm["state"], vm["state"]), since))]
    out = "".join("%-28s%s\n" % r for r in rows)
    for ctl in vm["storage"]:
        for att in ctl["attachments"]:
            entry = state["media"].get(att["medium"], {})
            out += "%s (%d, %d): %s (UUID: %s)\n" % (
                ctl["name"], att["port"], att["device"], att["medium"],
                entry.get("uuid", ""))
    for sf in vm["sharedfolders"]:
        out += "Name: '%s', Host path: '%s' (machine mapping), writable\n" % (
            sf["name"], sf["hostpath"])
    return out
